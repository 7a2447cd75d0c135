#pragma once
// The key book as the workflow's key source.

#include "program/core/FileWorkflow.h"
#include "program/keys/KeyFile.h"

namespace core {

class BookKeys final : public KeySource {
public:
    explicit BookKeys(keys::KeyFile& keyFile) : m_keyFile(keyFile) {}
    platform::Secret findKey(std::string_view name) override { return m_keyFile.findKey(name); }

private:
    keys::KeyFile& m_keyFile;
};

}  // namespace core
