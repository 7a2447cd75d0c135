#pragma once
// Undoing interrupted changes found in the records of a PosixChangeJournal.
//
// For each file of a record that the run had not finished:
// - its backup is there, is the very file the run wrote (same inode) and
//   still holds what the record says (size and hash): the backup is renamed
//   over the file, which then holds its bytes from before the run again;
// - its backup is there but no longer matches: nothing is touched, and it is
//   reported; the entry stays in the record (every start reports it again)
//   until the backup matches again or is gone;
// - its backup is gone: the run had already restored the file or finished
//   it, or refused it before changing it; there is nothing to do.
// A file the run had finished keeps its new contents; its backup, when the
// run was to remove it, goes now. A file that was only named (I line) was
// never changed; a backup of it goes only when the run made it (created
// after the I line, holding a beginning of the file).
//
// A file named "X.dec" or "X.enc" that a record does not name as the backup
// it wrote is never touched. Every step is a rename or a removal, made
// durable before the record forgets it, so a recovery killed at any moment
// is finished by the next. Records of runs that still live are skipped.

#include "program/core/Recovery.h"
#include "program/core/linux/PosixChangeJournal.h"

namespace core {

class PosixRecovery final : public ChangeRecovery {
public:
    explicit PosixRecovery(const PosixChangeJournal& journal) : m_journal(journal) {}

    std::vector<InterruptedChange> recover(const Filter& filter = {}) override;
    std::vector<InterruptedChange> waiting(const Filter& filter = {}) const override;

private:
    std::vector<InterruptedChange> walk(const Filter& filter, bool act) const;
    const PosixChangeJournal& m_journal;
};

}  // namespace core
