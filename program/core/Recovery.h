#pragma once
// Undoing interrupted changes: what a run left in its records (ChangeJournal.h)
// when it was killed, crashed or lost power before it finished.
//
// What a recovery tells about each change, and how the program words it;
// the rules it follows are on core::PosixRecovery (linux/PosixRecovery.h).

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

// Finding and undoing interrupted changes; backed by core::PosixRecovery
// (linux/PosixRecovery.h).
class ChangeRecovery {
public:
    // Takes the file names (as recorded: full paths) of the changes to look
    // at; an empty filter takes every one.
    using Filter = std::function<bool(const std::string& file)>;

    virtual ~ChangeRecovery() = default;

    // Undoes the interrupted changes that pass `filter` and clears what the
    // runs left behind. Returns the restored files and those whose backups
    // no longer match (left alone), in record order.
    virtual std::vector<InterruptedChange> recover(const Filter& filter = {}) = 0;

    // What recover() would restore or leave alone, without changing anything.
    virtual std::vector<InterruptedChange> waiting(const Filter& filter = {}) const = 0;
};

}  // namespace core
