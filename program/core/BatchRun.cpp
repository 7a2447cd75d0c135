/*
 * Hands the workflow the selected files in reverse list order under the padded key name and
 * returns its count.
 */
#include "program/core/BatchRun.h"

namespace core {

std::size_t cryptFileList(FileWorkflow& workflow, const std::vector<std::string>& files, std::string_view keyName,
                          EncryptMode mode) {
    const std::vector<std::string> lastFirst(files.rbegin(), files.rend());
    return workflow.cryptFiles(lastFirst, padKeyName(keyName), mode);
}

}  // namespace core
