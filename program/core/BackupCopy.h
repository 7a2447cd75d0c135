#pragma once
// The backup copy of a file and the syncs that make the workflow's changes
// durable, over the workflow's file interface.

#include "program/core/ChangeJournal.h"
#include "program/core/WorkflowFiles.h"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace core {

enum class CopyTarget {
    // The destination must not exist yet; it gets the source's owner and
    // permissions and is on disk before the copy reports success.
    kNewFile,
    // The destination is overwritten in place (the restore of a file from
    // its backup), keeping the destination's own identity.
    kOverwrite,
    // As kNewFile, but the caller makes the copy durable (one sync of the
    // whole file system for a group of backups).
    kNewFileUnsynced,
};

enum class [[nodiscard]] CopyResult {
    kCopied,
    kSameName,          // source and destination are the same text: nothing done
    kSourceError,       // the source could not be opened or read
    kDestinationError,  // the destination exists (kNewFile), or could not be
                        // created, written or synced; a new file is removed
};

// Copies `source` to `dest` in chunks of 8192 bytes; the buffer is wiped.
// With `written`, a new destination's inode and the size and hash of what
// was written to it are given there.
CopyResult CopyWholeFile(WorkflowFiles& files, const std::string& source, const std::string& dest,
                         CopyTarget target, BackupIdentity* written = nullptr);

// The full path a record names `path` by (relative to the current
// directory); empty when the current directory cannot be had.
std::string recordedPath(const std::string& path);

// The directory part of a path ("." for a bare name).
std::string parentDirectory(const std::string& path);

// The library closes files without syncing them; before the backup copy is
// removed, the changed file itself must be on disk.
bool syncFile(WorkflowFiles& files, const std::string& path);

// From this many files on, a group is made durable by syncing whole file
// systems rather than file by file.
constexpr std::size_t kFileSystemSyncFrom = 16;

// Makes the files and directories durable; false when any sync failed.
// `records` (of changes under way) are synced one by one with their
// directory, whatever the count.
bool syncAll(WorkflowFiles& files, const std::vector<std::string>& paths, const std::set<std::string>& directories,
             const std::vector<std::string>& records = {});

}  // namespace core
