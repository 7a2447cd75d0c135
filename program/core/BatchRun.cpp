#include "program/core/BatchRun.h"

namespace core {

std::size_t cryptFileList(FileWorkflow& workflow, const std::vector<std::string>& files, std::string_view keyName,
                          EncryptMode mode) {
    const std::string padded = padKeyName(keyName);
    std::size_t failures = 0;
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        if (workflow.CryptOneFile(*it, padded, mode) != FileWorkflow::kSucceeded) ++failures;
    return failures;
}

}  // namespace core
