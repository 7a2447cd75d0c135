#pragma once
// The workflow's file work on POSIX files: a directory descriptor per pinned
// directory, openat/fstatat/faccessat/unlinkat relative to it with
// O_NOFOLLOW/AT_SYMLINK_NOFOLLOW, fstat to compare identities, positional
// reads and writes, fsync, sync_file_range and syncfs.

#include "program/core/WorkflowFiles.h"

namespace core {

class PosixWorkflowFiles final : public WorkflowFiles {
public:
    std::shared_ptr<PinnedDirectory> pin(const std::string& directory, bool& nameTooLong) override;
    std::optional<FileFacts> lookThrough(const std::string& path) override;
};

}  // namespace core
