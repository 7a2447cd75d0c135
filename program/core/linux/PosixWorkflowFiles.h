#pragma once
// The workflow's file work on POSIX files: open/pread/pwrite, fsync,
// sync_file_range, syncfs, lstat/stat, access, truncate, unlink.

#include "program/core/WorkflowFiles.h"

namespace core {

class PosixWorkflowFiles final : public WorkflowFiles {
public:
    std::unique_ptr<OpenFile> open(const std::string& path, OpenFor how) override;
    NameLookup lookAt(const std::string& path) override;
    std::optional<FileFacts> lookThrough(const std::string& path) override;
    bool mayWrite(const std::string& path) override;
    [[nodiscard]] bool truncate(const std::string& path, std::uint64_t length) override;
    bool remove(const std::string& path) override;
    [[nodiscard]] bool syncDirectory(const std::string& directory) override;
    [[nodiscard]] bool syncFileSystemOf(const std::string& directory) override;
};

}  // namespace core
