#pragma once
// Undoing interrupted changes: what a run left in its records (ChangeJournal.h)
// when it was killed, crashed or lost power before it finished.
//
// For each file of a record that the run had not finished:
// - its backup was never put in place (only the temporary copy exists, or
//   nothing): the file itself was never changed; the temporary copy goes;
// - its backup is there, is the very file the run wrote (same inode) and
//   still holds what the record says (size and hash): the backup is renamed
//   over the file, which then holds its bytes from before the run again;
// - its backup is there but no longer matches: nothing is touched, and it is
//   reported; the entry stays in the record (every start reports it again)
//   until the backup matches again or is gone;
// - its backup is gone: the run had already restored the file or finished
//   it, or refused it before changing it; there is nothing to do.
// A file the run had finished keeps its new contents; its backup, when the
// run was to remove it, goes now.
//
// A file named "X.dec" or "X.enc" that a record does not name as the backup
// it wrote (another inode) is never touched. Every step is a rename or a
// removal, made durable before the record forgets it, so a recovery killed at
// any moment is finished by the next.

#include "program/core/ChangeJournal.h"
#include "program/core/MessageCatalogue.h"

#include <functional>
#include <string>
#include <vector>

namespace core {

struct InterruptedChange {
    enum class State {
        kRestorable,     // the backup matches: a recovery restores the file
        kRestored,       // the file was restored from its backup
        kBackupChanged,  // the backup no longer matches its record: left alone
        kUnreachable,    // its directory cannot be reached now: left for later
    };
    State state = State::kRestorable;
    ChangeDirection direction = ChangeDirection::kEncrypt;
    std::string file;
    std::string backup;
};

// The report entry about a restored file or a backup left alone: the file's
// path, a line break and "Restored after an interrupted run", or
// "Backup Changed !" and the backup's path.
std::string recoveryMessage(const InterruptedChange& change, const MessageCatalogue& catalogue);

// One line of a listing of waiting changes (tessaro /R /N).
std::string waitingLine(const InterruptedChange& change, const MessageCatalogue& catalogue);

// The text of the one box the window shows after its start-up recovery:
// the restored files, then the backups left alone; empty when there were
// none.
std::string recoveryBoxText(const std::vector<InterruptedChange>& changes, const MessageCatalogue& catalogue);

class Recovery {
public:
    // Takes the file names (as recorded: full paths) of the changes to look
    // at; an empty filter takes every one.
    using Filter = std::function<bool(const std::string& file)>;

    explicit Recovery(const ChangeJournal& journal) : m_journal(journal) {}

    // Undoes the interrupted changes that pass `filter` and clears what the
    // runs left behind. Returns the restored files and those whose backups
    // no longer match (left alone), in record order.
    std::vector<InterruptedChange> recover(const Filter& filter = {});

    // What recover() would restore or leave alone, without changing anything.
    std::vector<InterruptedChange> waiting(const Filter& filter = {}) const;

private:
    std::vector<InterruptedChange> walk(const Filter& filter, bool act) const;
    const ChangeJournal& m_journal;
};

}  // namespace core
