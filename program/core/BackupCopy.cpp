#include "program/core/BackupCopy.h"

#include "platform/Secret.h"
#include "program/core/ContentHash.h"
#include "program/core/FileSearch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace core {

namespace {

constexpr std::size_t kCopyChunk = 8192;
constexpr std::size_t kCompareChunk = 256u << 10;

// Makes `out` hold the bytes of `in`, writing only the pieces that differ,
// and cuts it to their length. A pass stopped or failed part-way changed a
// part of the file only; rewriting the whole of a large file would make all
// of it dirty, and the sync of the restore would wait for the disk to take
// it all.
bool overwriteWhatDiffers(OpenFile& in, OpenFile& out) {
    std::vector<std::uint8_t> backup(kCompareChunk);
    std::vector<std::uint8_t> now(kCompareChunk);
    std::uint64_t offset = 0;
    bool copied = true;
    for (;;) {
        const std::optional<std::size_t> got = in.readAt(backup, offset);
        if (!got) {
            copied = false;
            break;
        }
        if (*got > 0) {
            const std::optional<std::size_t> have = out.readAt(std::span<std::uint8_t>(now.data(), *got), offset);
            const bool same = have && *have == *got && std::equal(backup.begin(), backup.begin() + *got, now.begin());
            if (!same && !out.writeAt(std::span<const std::uint8_t>(backup.data(), *got), offset)) {
                copied = false;
                break;
            }
            offset += *got;
        }
        if (*got < backup.size()) break;
    }
    platform::wipeMemory(backup.data(), backup.size());
    platform::wipeMemory(now.data(), now.size());
    return copied && out.truncate(offset);
}

}  // namespace

bool copyContents(OpenFile& in, OpenFile& out, BackupIdentity* written) {
    std::optional<ContentHash> hash;
    if (written != nullptr) hash.emplace();
    std::array<std::uint8_t, kCopyChunk> buffer;
    std::size_t used = 0;  // how much of the buffer ever held file data, to be wiped
    std::uint64_t offset = 0;
    bool copied = true;
    for (;;) {
        const std::optional<std::size_t> got = in.readAt(buffer, offset);
        if (!got) {
            // A failed read may have left part of the file in the buffer.
            used = buffer.size();
            copied = false;
            break;
        }
        used = std::max(used, *got);
        if (*got > 0) {
            if (!out.writeAt(std::span<const std::uint8_t>(buffer.data(), *got), offset)) {
                copied = false;
                break;
            }
            if (hash) hash->add(buffer.data(), *got);
            offset += *got;
        }
        if (*got < buffer.size()) break;
    }
    platform::wipeMemory(buffer.data(), used);
    if (written != nullptr && copied) {
        written->size = offset;
        written->hash = hash->value();
    }
    return copied;
}

std::optional<FileAt> makeBackup(OpenFile& in, const FileAt& file, const std::string& backupPath, CopyTarget target,
                                 BackupIdentity* written) {
    const std::string backupName = leafName(backupPath);
    std::unique_ptr<OpenFile> out = file.directory->open(backupName, OpenFor::kNewFile, nullptr);
    if (!out) return std::nullopt;
    const std::optional<FileFacts> made = out->facts();
    if (!made) {
        // Without its identity the new file cannot be told from another
        // under its name: it is left rather than risk removing that other.
        return std::nullopt;
    }
    FileAt backup{file.directory, backupName, *made, backupPath};
    auto fail = [&]() -> std::optional<FileAt> {
        out.reset();
        backup.remove();
        return std::nullopt;
    };
    // The backup holds the same data as the original: it gets the same owner
    // (when we may set it) and the same permissions, whatever the umask.
    if (!out->takeOwnerAndPermissions(file.facts)) return fail();
    if (!copyContents(in, *out, written)) return fail();
    if (written != nullptr) {
        written->device = made->device;
        written->inode = made->inode;
    }
    const bool sync = target == CopyTarget::kNewFile;
    if (sync && !out->sync()) return fail();
    if (!out->close()) return fail();
    if (sync && !file.directory->sync()) return fail();
    return backup;
}

bool restoreFromBackup(const FileAt& backup, const FileAt& file, OpenFile* into) {
    const std::unique_ptr<OpenFile> in = backup.open(OpenFor::kReading);
    if (!in) return false;
    if (into != nullptr) return overwriteWhatDiffers(*in, *into) && into->sync();
    const std::unique_ptr<OpenFile> out = file.open(OpenFor::kOverwrite);
    if (!out) return false;
    return copyContents(*in, *out) && out->sync() && out->close();
}

bool syncAll(const std::vector<SyncItem>& files, const std::vector<std::shared_ptr<PinnedDirectory>>& directories) {
    bool allSynced = true;
    if (files.size() >= kFileSystemSyncFrom) {
        // Many files: one sync of each file system they lie on commits them
        // all at once, far cheaper than one journal commit per file (it also
        // flushes what others wrote there, which costs time, never safety).
        std::set<std::uint64_t> devices;
        for (const SyncItem& item : files) {
            if (!devices.insert(item.file.directory->device()).second) continue;
            if (!item.file.directory->syncFileSystem()) allSynced = false;
        }
        return allSynced;
    }
    // A few files: start the write-back of each, then wait for each, and
    // make the new directory entries durable.
    std::vector<std::shared_ptr<OpenFile>> open;
    for (const SyncItem& item : files) {
        std::shared_ptr<OpenFile> handle = item.open ? item.open : item.file.open(OpenFor::kReading);
        if (!handle) {
            allSynced = false;
            continue;
        }
        handle->startWriteBack();
        open.push_back(std::move(handle));
    }
    for (const std::shared_ptr<OpenFile>& handle : open)
        if (!handle->sync()) allSynced = false;
    for (const std::shared_ptr<PinnedDirectory>& directory : directories)
        if (!directory->sync()) allSynced = false;
    return allSynced;
}

std::string recordedPath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    const std::string cwd = currentDirectory();
    return cwd.empty() ? std::string() : cwd + "/" + path;
}

std::string parentDirectory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string leafName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace core
