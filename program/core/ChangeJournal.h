#pragma once
// The records of changes under way. Before the workflow changes a file, a
// record in the user's state directory says which file, which backup, which
// direction and what identifies the backup as written; the record goes once
// the changed file is on disk and the backup is gone. After a crash, a kill
// or a power cut, the next start finds what was interrupted (Recovery.h).
//
// Layout: one record file per group of files (a grouped run writes its
// backups a group at a time and makes them durable with one sync; the
// group's record is synced with them, so a record costs no sync of its own).
// A record is an append-only text of lines, each with its own check so that a
// line torn by a power cut is ignored:
//
//   tessaro-changes 1                 first line
//   I <seconds> <file>                a backup of file may be made from this
//                                     time on (the file system's clock)
//   C <n> <E|D> <size> <file> <backup> <device> <inode> <size> <xxh3>
//                                     backup n is written, with this inode
//                                     and these contents
//   F <n> <keep 0|1>                  file n is changed and synced
//   R <n>                             nothing more to do for n
//
// Paths are absolute and percent-encoded (bytes up to the blank, "%" and
// DEL). The order of a group: I lines for the files it may take (a few
// writes for the group), the backups created (never over an existing file),
// the C lines (one write), one sync of backups and record together, and only
// then the changes. So:
// - a file with a C line may have been changed; its backup is the inode the
//   line names, which no file of the user's has;
// - a file with only an I line was never changed; a backup of it that
//   exists was made by the run only if it was created at or after the I
//   line's time and holds a beginning of the file's bytes. A user's own
//   "X.dec" made before the run is never taken for one.
// The I lines cost a write per 64 files and the C lines one per group, so a
// record costs no sync and no system call per file of its own.
//
// Where records live: $XDG_STATE_HOME/tessaro/changes (by default
// ~/.local/state/tessaro/changes), a directory of mode 0700 that must belong
// to the user; records have mode 0600. A directory owned by anyone else is
// never used, so no other user can plant a record that makes this user's run
// touch a file, nor read which files this user changes.
//
// Every live record is held locked (flock) by the run that writes it; a
// recovery skips locked records, so a second tessaro started beside a
// running one leaves its changes alone.
//
// The text of records is here; where they are kept is behind ChangeJournal,
// backed by core::PosixChangeJournal (linux/PosixChangeJournal.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

enum class ChangeDirection : char {
    kEncrypt = 'E',  // the backup (.dec) holds the plain file
    kDecrypt = 'D',  // the backup (.enc) holds the encrypted file
};

// What identifies a backup as written: the inode it was written to and its
// contents. The device is kept for whoever reads a record; a recovery does
// not go by it (the same file system may come back on another device).
struct BackupIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
};

// One file of a record, as its lines tell.
struct ChangeEntry {
    std::uint32_t index = 0;
    ChangeDirection direction = ChangeDirection::kEncrypt;
    std::string file;
    std::string backup;
    std::uint64_t originalSize = 0;
    BackupIdentity written;
    bool finished = false;                  // the F line
    bool keep = false;                      // the backup stays after the change
    bool resolved = false;                  // the R line
};

// The text of records: pure functions, no I/O.
namespace changerecord {

inline constexpr std::string_view kFirstLine = "tessaro-changes 1";

// A file a run may back up, from `seconds` (of the file system's clock) on.
struct Intent {
    std::int64_t seconds = 0;
    std::string file;
};

std::string headerLine();
std::string intentLine(std::int64_t seconds, std::string_view file);
std::string writtenLine(const ChangeEntry& entry);
std::string finishedLine(std::uint32_t index, bool keep);
std::string resolvedLine(std::uint32_t index);

struct RecordContents {
    std::vector<Intent> intents;       // the I lines
    std::vector<ChangeEntry> entries;  // the C lines, with F and R applied
};

// What a record's text says; a line that fails its check, or that names an
// entry without a C line, is ignored (the first C line of a number counts).
// nullopt when the first line is not a record's.
std::optional<RecordContents> parse(std::string_view text);

}  // namespace changerecord

// A record being written by a run: open, locked, and appended to. Writes go
// to the page cache; the caller makes the record durable (its path is synced
// with the group's sync). Dropping it closes it and leaves the file, as a
// kill would; discard() removes it.
class ChangeRecord {
public:
    virtual ~ChangeRecord() = default;

    // Appends whole lines in one write; false when they could not be
    // written (the record then ends with its last whole line).
    [[nodiscard]] virtual bool append(std::string_view lines) = 0;
    virtual const std::string& path() const = 0;
    // Makes the record and its name durable (with the group's sync).
    [[nodiscard]] virtual bool sync() = 0;
    // Removes the record (its changes are all settled) and closes it.
    virtual void discard() = 0;

    // I lines for files that may be backed up from now on, in one write
    // (full paths); false when the record could not be written, and none of
    // them may be backed up.
    [[nodiscard]] bool intend(const std::vector<std::string>& files);
    // The number of the next entry.
    std::uint32_t nextEntry() { return m_next++; }
    // C lines for backups written, in one write.
    [[nodiscard]] bool written(const std::vector<ChangeEntry>& entries);
    // F lines for a group of changed files, in one write: (entry, keep).
    [[nodiscard]] bool finished(const std::vector<std::pair<std::uint32_t, bool>>& entries);
    [[nodiscard]] bool resolved(const std::vector<std::uint32_t>& entries);

private:
    std::uint32_t m_next = 0;
};

// Where a run keeps its records.
class ChangeJournal {
public:
    virtual ~ChangeJournal() = default;
    // A new record, locked for as long as it lives; nullptr when no record
    // can be made (the run then refuses to change files).
    virtual std::unique_ptr<ChangeRecord> openRecord() const = 0;
};

}  // namespace core
