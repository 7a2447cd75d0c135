#pragma once
// The program's arguments, copied out of argv before the password arguments
// there are wiped. The copies are wiped when the list goes.

#include "platform/Secret.h"

#include <string>
#include <string_view>
#include <vector>

namespace core {

class ArgumentList {
public:
    // argv[1] .. argv[argc - 1].
    ArgumentList(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) m_arguments.emplace_back(argv[i]);
        for (const std::string& argument : m_arguments) m_views.emplace_back(argument);
    }
    ~ArgumentList() {
        for (std::string& argument : m_arguments) platform::wipeMemory(argument.data(), argument.capacity());
    }
    ArgumentList(const ArgumentList&) = delete;
    ArgumentList& operator=(const ArgumentList&) = delete;

    const std::vector<std::string_view>& views() const { return m_views; }
    bool empty() const { return m_arguments.empty(); }

private:
    std::vector<std::string> m_arguments;
    std::vector<std::string_view> m_views;
};

}  // namespace core
