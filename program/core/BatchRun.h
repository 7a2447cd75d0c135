#pragma once
// The batch walk behind the Encrypt and Decrypt commands: CryptOneFile for
// every selected file, from the last to the first. A failing file never stops
// the walk; each failure has been reported by the workflow.

#include "program/core/FileWorkflow.h"

#include <cstddef>
#include <string>
#include <vector>

namespace core {

// `files` are full paths in list order; `keyName` is the key name as the
// caller chose it (padded to 8 here). Returns the number of files that
// failed.
std::size_t cryptFileList(FileWorkflow& workflow, const std::vector<std::string>& files, std::string_view keyName,
                          EncryptMode mode);

}  // namespace core
