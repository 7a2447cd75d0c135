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
//   tessaro-changes 1                                  first line
//   I <n> <E|D> <size> <file> <backup> <temporary>     about to back up file n
//   C <n> <device> <inode> <size> <xxh3>               its backup, as written
//   F <n> <keep 0|1>                                   file n is changed and synced
//   R <n>                                              nothing more to do for n
//
// Paths are absolute and percent-encoded (bytes up to the blank, "%" and
// DEL). The backup is first written under the temporary name, a hidden name
// of random letters beside the file, and then renamed to its own name without
// replacing anything. So at every moment each file that exists because of a
// run is named in a record before it exists: the next start never has to
// guess whether an "X.dec" is a backup of an interrupted change or the user's
// own file (the record names the backup's inode, which the user's file does
// not have).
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

#include "platform/linux/UniqueFd.h"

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

// What identifies a backup as written: the inode it was written to (it keeps
// it through the rename) and its contents.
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
    std::string temporary;
    std::uint64_t originalSize = 0;
    std::optional<BackupIdentity> written;  // the C line
    bool finished = false;                  // the F line
    bool keep = false;                      // the backup stays after the change
    bool resolved = false;                  // the R line
};

// The text of records: pure functions, no I/O.
namespace changerecord {

inline constexpr std::string_view kFirstLine = "tessaro-changes 1";

std::string headerLine();
std::string intentLine(std::uint32_t index, ChangeDirection direction, std::uint64_t originalSize,
                       std::string_view file, std::string_view backup, std::string_view temporary);
std::string writtenLine(std::uint32_t index, const BackupIdentity& identity);
std::string finishedLine(std::uint32_t index, bool keep);
std::string resolvedLine(std::uint32_t index);

// The entries a record's text describes, in the order of their I lines; a
// line that fails its check, or names an entry without an I line, is
// ignored. nullopt when the first line is not a record's.
std::optional<std::vector<ChangeEntry>> parse(std::string_view text);

// A hidden name beside `backup` for the backup while it is written:
// ".tessaro-" and 16 random hexadecimal digits.
std::string temporaryNameBeside(std::string_view backup);
inline constexpr std::string_view kTemporaryPrefix = ".tessaro-";

}  // namespace changerecord

// A record being written by a run: open, locked, and appended to. Writes go
// to the page cache; the caller makes the record durable (syncPath() with the
// group's sync). The destructor closes it and leaves the file; discard()
// removes it.
class ChangeRecord {
public:
    ChangeRecord(platform::linux_backing::UniqueFd fd, std::string path, std::uint64_t length)
        : m_fd(std::move(fd)), m_path(std::move(path)), m_length(length) {}
    ChangeRecord(const ChangeRecord&) = delete;
    ChangeRecord& operator=(const ChangeRecord&) = delete;

    // Appends an I line; the new entry's number, or nullopt when the record
    // could not be written (the file must then not be backed up).
    std::optional<std::uint32_t> intend(ChangeDirection direction, std::uint64_t originalSize,
                                        std::string_view file, std::string_view backup,
                                        std::string_view temporary);
    [[nodiscard]] bool written(std::uint32_t index, const BackupIdentity& identity);
    // F lines for a group of changed files, in one write: (entry, keep).
    [[nodiscard]] bool finished(const std::vector<std::pair<std::uint32_t, bool>>& entries);
    [[nodiscard]] bool resolved(std::uint32_t index);
    // Appends finished text; the lines are written in one call.
    [[nodiscard]] bool append(std::string_view lines);

    const std::string& path() const { return m_path; }
    int fd() const { return m_fd.get(); }
    // Removes the record (its changes are all settled) and closes it.
    void discard();

private:
    platform::linux_backing::UniqueFd m_fd;
    std::string m_path;
    std::uint64_t m_length;
    std::uint32_t m_next = 0;
};

class ChangeJournal {
public:
    static constexpr std::string_view kRecordSuffix = ".rec";
    static constexpr std::string_view kNewSuffix = ".new";

    explicit ChangeJournal(std::string directory) : m_directory(std::move(directory)) {}

    // $XDG_STATE_HOME/tessaro/changes when XDG_STATE_HOME is an absolute
    // path, else $HOME/.local/state/tessaro/changes, else the same below the
    // home directory of the password database.
    static std::string defaultDirectory();

    const std::string& directory() const { return m_directory; }

    // Creates the directory (mode 0700) where it is missing and checks that
    // it belongs to this user and no one else may enter it. False when it
    // cannot be used; nothing is recorded then, and runs refuse to change
    // files.
    bool prepare() const;

    // A new record, locked for as long as it lives; nullptr when the
    // directory cannot be used or the record cannot be created.
    std::unique_ptr<ChangeRecord> openRecord() const;

    // The full paths of the records present, in name order (records being
    // created, "*.new", are left out).
    std::vector<std::string> recordPaths() const;
    // The full paths of "*.new" files: records whose creation was cut off.
    std::vector<std::string> unfinishedPaths() const;

private:
    std::string m_directory;
};

}  // namespace core
