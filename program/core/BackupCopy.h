#pragma once
// The backup copy of a file, its restore, and the syncs that make the
// workflow's changes durable, over the workflow's file interface.

#include "program/core/ChangeJournal.h"
#include "program/core/WorkflowFiles.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace core {

// A file of a run: its pinned directory, its name there, and the very file
// that was found under the name. Every open goes through the directory and
// is taken only while the name still leads to that file.
struct FileAt {
    std::shared_ptr<PinnedDirectory> directory;
    std::string name;  // the last component, in the directory
    FileFacts facts;
    std::string path;  // the whole name, as the run was given it

    std::unique_ptr<OpenFile> open(OpenFor how) const { return directory->open(name, how, &facts); }
    bool remove() const { return directory->remove(name, facts); }
};

enum class CopyTarget {
    // The backup is on disk, with its directory entry, before the copy
    // reports success.
    kNewFile,
    // The caller makes the backup durable (one sync for a group of them).
    kNewFileUnsynced,
};

// Copies all of `in` to `out` in chunks of 8192 bytes; the buffer is wiped.
// False when a read or a write failed.
// With `written`, the size and hash of what was copied are given there.
bool copyContents(OpenFile& in, OpenFile& out, BackupIdentity* written = nullptr);

// Makes `backupPath`, a new file beside `file`, a copy of `in` (the file,
// open for reading) with the file's owner and permissions. Nothing, and no
// backup left, when it could not be made whole (or, for kNewFile, synced).
// With `written`, the backup's inode and the size and hash of its contents
// are given there (for the record of changes under way).
std::optional<FileAt> makeBackup(OpenFile& in, const FileAt& file, const std::string& backupPath, CopyTarget target,
                                 BackupIdentity* written = nullptr);

// The full path a record names `path` by (relative to the current
// directory); empty when the current directory cannot be had.
std::string recordedPath(const std::string& path);

// Copies the backup back over the file, in place (the file keeps its own
// identity), and syncs it; false when any of it failed. `into` is the file
// open for update where the caller holds it (only the pieces that differ
// from the backup are written then), else it is opened by name.
bool restoreFromBackup(const FileAt& backup, const FileAt& file, OpenFile* into = nullptr);

// From this many files on, a group is made durable by syncing whole file
// systems rather than file by file.
constexpr std::size_t kFileSystemSyncFrom = 16;

// A file to make durable: through its descriptor where it is held open,
// else opened by name (and then only while the name still leads to it).
struct SyncItem {
    FileAt file;
    std::shared_ptr<OpenFile> open;
};

// Makes the files and the directories' entries durable; false when any sync
// failed.
bool syncAll(const std::vector<SyncItem>& files, const std::vector<std::shared_ptr<PinnedDirectory>>& directories);

// The directory part of a path ("." for a bare name) and the last component.
std::string parentDirectory(const std::string& path);
std::string leafName(const std::string& path);

}  // namespace core
