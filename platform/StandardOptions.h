#pragma once
// --help, -h and --version, answered alike by every program of the system:
// the usage or "NAME VERSION" on standard output, exit code 0. The version is
// the project's one version (ProjectVersion.h, generated from the top
// CMakeLists.txt).

#include "ProjectVersion.h"

#include <cstdio>
#include <optional>
#include <string_view>

namespace platform {

enum class StandardOption { Help, Version };

// The standard option `argument` names, if any.
inline std::optional<StandardOption> standardOption(std::string_view argument) {
    if (argument == "--help" || argument == "-h") return StandardOption::Help;
    if (argument == "--version") return StandardOption::Version;
    return std::nullopt;
}

// Prints what `option` asks for; the caller then exits with 0.
inline int answerStandardOption(StandardOption option, std::string_view program, std::string_view usage) {
    if (option == StandardOption::Version) {
        std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(), TESSARO_VERSION);
    } else {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        if (!usage.empty() && usage.back() != '\n') std::fputc('\n', stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace platform
