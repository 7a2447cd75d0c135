#include "program/core/linux/PosixRecovery.h"

#include "platform/Secret.h"
#include "platform/linux/UniqueFd.h"
#include "program/core/ContentHash.h"
#include "program/core/MessageCatalogue.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

namespace {

using platform::linux_backing::UniqueFd;

// A record larger than this is not one of ours (a group of files writes a
// few hundred bytes per file).
constexpr off_t kLargestRecord = 64 << 20;

struct Place {
    std::string directory;
    std::string base;
};

std::optional<Place> placeOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == std::string::npos) return std::nullopt;
    Place place{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
    if (place.base.empty() || place.base == "." || place.base == "..") return std::nullopt;
    return place;
}

// The names of an entry must be what a run gives them: the backup is the
// file's name with the direction's extension. Anything else is not acted on,
// whatever the record says.
bool namesAreOurs(const ChangeEntry& entry) {
    const std::string_view ext = entry.direction == ChangeDirection::kEncrypt ? ".dec" : ".enc";
    return entry.backup == changeFileExt(entry.file, ext) && entry.backup != entry.file;
}

// The inode alone, looked up in the file's own directory, which is on the
// file system the backup was written to. The device number is not compared:
// it changes when the same file system comes back on another device (a
// disk image on another loop device, a USB disk after a reboot).
bool isWrittenInode(const struct stat& st, const BackupIdentity& identity) {
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_ino) == identity.inode;
}

// Whether the bytes of `copy` are the first bytes of `original`.
bool isBeginningOf(int copy, int original) {
    struct stat copyStat {};
    struct stat originalStat {};
    if (::fstat(copy, &copyStat) != 0 || ::fstat(original, &originalStat) != 0 || !S_ISREG(copyStat.st_mode) ||
        !S_ISREG(originalStat.st_mode) || copyStat.st_size > originalStat.st_size)
        return false;
    std::array<unsigned char, 1u << 16> left;
    std::array<unsigned char, 1u << 16> right;
    bool same = true;
    for (std::uint64_t offset = 0; same;) {
        const auto a = platform::linux_backing::readFullAt(copy, left.data(), left.size(), offset);
        if (!a.ok()) {
            same = false;
            break;
        }
        if (a.bytes == 0) break;
        const auto b = platform::linux_backing::readFullAt(original, right.data(), a.bytes, offset);
        same = b.ok() && b.bytes == a.bytes && std::memcmp(left.data(), right.data(), a.bytes) == 0;
        offset += a.bytes;
        if (a.bytes < left.size()) break;
    }
    platform::wipeMemory(left.data(), left.size());
    platform::wipeMemory(right.data(), right.size());
    return same;
}

enum class Outcome {
    kSettled,     // nothing more to do for this entry
    kRestorable,  // listing: would be restored
    kRestored,
    kChanged,      // backup no longer matches: left alone, reported
    kUnreachable,  // try again at a later start
};

struct FileDigest {
    bool ok = false;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
};

// The hash of a whole file read from `fd`, and its length.
FileDigest digestOfFile(int fd) {
    FileDigest digest;
    ContentHash hash;
    std::array<unsigned char, 1u << 16> buffer;
    for (;;) {
        const auto got = platform::linux_backing::readFullAt(fd, buffer.data(), buffer.size(), digest.size);
        if (!got.ok()) {
            platform::wipeMemory(buffer.data(), buffer.size());
            return FileDigest{};
        }
        hash.add(buffer.data(), got.bytes);
        digest.size += got.bytes;
        if (got.bytes < buffer.size()) break;
    }
    // The backup of a file being encrypted is plain text.
    platform::wipeMemory(buffer.data(), buffer.size());
    digest.ok = true;
    digest.hash = hash.value();
    return digest;
}


// The contents of `base` in `dir` against the record; false also when it
// cannot be read.
bool contentsMatch(int dir, const std::string& base, const BackupIdentity& identity, bool sameInodeRequired) {
    UniqueFd fd(::openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (sameInodeRequired && !isWrittenInode(st, identity)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != identity.size) return false;
    const FileDigest digest = digestOfFile(fd.get());
    return digest.ok && digest.size == identity.size && digest.hash == identity.hash;
}

// A backup the run may have begun for `intent` but never named in a C line
// (it was cut off while writing the group's backups). The file itself was
// never changed. The backup is the run's, and goes, only when it was created
// after the I line and holds nothing but a beginning of the file's bytes; a
// user's own "X.dec" or "X.enc" from before the run stays whatever it holds.
void removeUnnamedBackups(const changerecord::Intent& intent) {
    const auto file = placeOf(intent.file);
    if (!file) return;
    UniqueFd dir(::open(file->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    bool removed = false;
    for (const std::string_view ext : {std::string_view(".dec"), std::string_view(".enc")}) {
        const auto backup = placeOf(changeFileExt(intent.file, ext));
        if (!backup || backup->base == file->base || backup->directory != file->directory) continue;
        struct statx made {};
        if (::statx(dir.get(), backup->base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &made) != 0 ||
            !S_ISREG(made.stx_mode))
            continue;
        const std::int64_t created = (made.stx_mask & STATX_BTIME) != 0 ? made.stx_btime.tv_sec : made.stx_ctime.tv_sec;
        if (created < intent.seconds) continue;
        UniqueFd copy(::openat(dir.get(), backup->base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        UniqueFd original(::openat(dir.get(), file->base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!copy || !original || !isBeginningOf(copy.get(), original.get())) continue;
        if (::unlinkat(dir.get(), backup->base.c_str(), 0) == 0) removed = true;
    }
    if (removed) (void)::fsync(dir.get());
}

Outcome settleEntry(const ChangeEntry& entry, bool act) {
    const auto file = placeOf(entry.file);
    const auto backup = placeOf(entry.backup);
    if (!file || !backup || backup->directory != file->directory || !namesAreOurs(entry)) return Outcome::kSettled;

    UniqueFd dir(::open(file->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that is not there now (an unplugged disk, a network file
    // system away) may come back: the entry waits.
    if (!dir) return Outcome::kUnreachable;
    auto statOf = [&](const std::string& base, struct stat& st) {
        return ::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    bool removed = false;
    auto removeAt = [&](const std::string& base) {
        if (::unlinkat(dir.get(), base.c_str(), 0) == 0) removed = true;
    };
    // A removal is made durable before the record forgets the entry.
    auto settled = [&] {
        if (removed) (void)::fsync(dir.get());
        return Outcome::kSettled;
    };

    struct stat st {};
    const bool backupThere = statOf(backup->base, st);
    const bool backupIsWritten = backupThere && isWrittenInode(st, entry.written);
    if (entry.finished) {
        // The file holds its new contents, on disk; only the backup's
        // removal may have been cut off.
        if (act && backupIsWritten && !entry.keep) removeAt(backup->base);
        return act ? settled() : Outcome::kSettled;
    }
    if (!backupThere) return Outcome::kSettled;
    // The file still holds exactly what was backed up: it was never changed
    // (the run was cut off before its change, perhaps by a power cut that
    // took part of the backup with it). It stays as it is, with its own
    // inode; a backup of the run's goes.
    if (contentsMatch(dir.get(), file->base, entry.written, false)) {
        if (act && backupIsWritten) removeAt(backup->base);
        return act ? settled() : Outcome::kSettled;
    }
    if (!backupIsWritten) {
        // Not the file the run wrote. When it nevertheless holds exactly
        // what the run wrote, the file system may have renumbered it (some
        // network and FUSE file systems do): say so rather than guess.
        if (S_ISREG(st.st_mode) && contentsMatch(dir.get(), backup->base, entry.written, false))
            return Outcome::kChanged;
        return Outcome::kSettled;
    }
    if (!contentsMatch(dir.get(), backup->base, entry.written, true)) return Outcome::kChanged;
    if (!act) return Outcome::kRestorable;
    if (::renameat(dir.get(), backup->base.c_str(), dir.get(), file->base.c_str()) != 0)
        return Outcome::kUnreachable;
    (void)::fsync(dir.get());
    return Outcome::kRestored;
}

}  // namespace

std::vector<InterruptedChange> PosixRecovery::recover(const Filter& filter) { return walk(filter, true); }

std::vector<InterruptedChange> PosixRecovery::waiting(const Filter& filter) const { return walk(filter, false); }

std::vector<InterruptedChange> PosixRecovery::walk(const Filter& filter, bool act) const {
    std::vector<InterruptedChange> told;
    const uid_t self = ::geteuid();
    // Only a directory that is the user's own is read: a record elsewhere
    // could name any file.
    if (!m_journal.prepare()) return told;

    if (act) {
        // Records whose creation was cut off hold no entries yet.
        for (const std::string& path : m_journal.unfinishedPaths()) {
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (fd && ::fstat(fd.get(), &st) == 0 && st.st_uid == self &&
                ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
                ::unlink(path.c_str());
        }
    }

    for (const std::string& path : m_journal.recordPaths()) {
        UniqueFd fd(::open(path.c_str(), (act ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != self || st.st_size > kLargestRecord)
            continue;
        // A run that lives holds its record locked; so does a recovery
        // running beside this one.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat nameStat {};
        if (::lstat(path.c_str(), &nameStat) != 0 || nameStat.st_ino != st.st_ino || nameStat.st_dev != st.st_dev)
            continue;

        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        const auto got = platform::linux_backing::readFullAt(fd.get(), text.data(), text.size(), 0);
        if (!got.ok()) continue;
        text.resize(got.bytes);
        const auto contents = changerecord::parse(text);
        if (!contents) continue;
        const std::vector<ChangeEntry>* entries = &contents->entries;

        PosixChangeRecord record(std::move(fd), path, text.size());
        bool allSettled = true;
        if (act) {
            for (const changerecord::Intent& intent : contents->intents) {
                const bool named = std::any_of(entries->begin(), entries->end(),
                                               [&](const ChangeEntry& entry) { return entry.file == intent.file; });
                if (named) continue;
                if (filter && !filter(intent.file))
                    allSettled = false;
                else
                    removeUnnamedBackups(intent);
            }
        }
        std::string resolvedLines;
        for (const ChangeEntry& entry : *entries) {
            if (entry.resolved) continue;
            if (filter && !filter(entry.file)) {
                allSettled = false;
                continue;
            }
            const Outcome outcome = settleEntry(entry, act);
            InterruptedChange change{InterruptedChange::State::kRestorable, entry.direction, entry.file,
                                     entry.backup};
            switch (outcome) {
            case Outcome::kSettled:
                resolvedLines += changerecord::resolvedLine(entry.index);
                continue;
            case Outcome::kRestored:
                resolvedLines += changerecord::resolvedLine(entry.index);
                change.state = InterruptedChange::State::kRestored;
                break;
            case Outcome::kRestorable:
                change.state = InterruptedChange::State::kRestorable;
                allSettled = false;
                break;
            case Outcome::kChanged:
                change.state = InterruptedChange::State::kBackupChanged;
                allSettled = false;
                break;
            case Outcome::kUnreachable:
                change.state = InterruptedChange::State::kUnreachable;
                allSettled = false;
                break;
            }
            told.push_back(std::move(change));
        }
        if (!act) continue;
        if (allSettled) {
            record.discard();
        } else if (!resolvedLines.empty()) {
            (void)record.append(resolvedLines);
        }
    }
    return told;
}

}  // namespace core
