#pragma once
// A grouped run of the workflow (FileWorkflow::cryptFiles): files are
// checked and backed up a group at a time, one sync makes a group's backups
// durable together with the files changed in the group before, and while
// one sync waits for the disk the next group's backups are made.

#include "program/core/FileWorkflow.h"

#include <cstddef>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class GroupedRun {
public:
    GroupedRun(FileWorkflow& workflow, const std::vector<std::string>& files, std::string_view keyName,
               EncryptMode mode, BatchObserver* observer)
        : m_workflow(workflow), m_files(files), m_keyName(keyName), m_mode(mode), m_observer(observer) {}

    // The number of files that failed.
    std::size_t run();

private:
    using PendingFile = FileWorkflow::PendingFile;
    using Disposal = FileWorkflow::Disposal;

    // A file of a group: backed up, or refused with its message (empty when
    // the user declined), which is reported in file order with the others.
    struct GroupFile {
        std::size_t index = 0;  // in the run's list of files
        std::optional<PendingFile> pending;
        std::string refusal;
    };
    using Group = std::vector<GroupFile>;

    bool stopRequested() const { return m_observer != nullptr && m_observer->stopRequested(); }
    void step() { if (m_observer != nullptr) m_observer->stepDone(); }
    // Whether a backup name the file may get is still in use.
    bool backupInUse(const std::string& file) const;
    // Checks and backs up the next files, up to a group's size; with a
    // journal, names them in `record` (opened here) first.
    Group prepareGroup(std::unique_ptr<ChangeRecord>& record);
    // Names the next files in `record` (I lines) before any is backed up,
    // a few dozen at a time; false when that failed.
    bool intend(ChangeRecord* record, std::size_t index);
    // Names a group's backups in its record (C lines, one write); where
    // that fails, the group's files are refused.
    void recordBackups(Group& group, ChangeRecord* record);
    // Starts the sync that makes durable a group's backups, with their
    // directory entries and record, and the files changed before.
    std::future<bool> syncGroup(const Group& group, ChangeRecord* record);
    // Waits for the backups being removed aside, reports those that stay,
    // and frees their names.
    void removalsDone();
    // The changed files' backups go, or where their changes could not be
    // made sure, each file is brought back from its backup.
    void settle(bool synced);
    // The files of a group, in order, once its backups are on disk (or could
    // not be made so).
    void finishGroup(Group& group, bool backupsSynced);

    FileWorkflow& m_workflow;
    const std::vector<std::string>& m_files;
    const std::string_view m_keyName;
    const EncryptMode m_mode;
    BatchObserver* const m_observer;

    std::size_t m_failures = 0;
    // The index of the next file to look at.
    std::size_t m_next = 0;
    // Files changed in the group before, whose backups go once the changes
    // are known to be on disk: the sync that makes a group's backups durable
    // does that too, so each group costs one sync rather than two.
    std::vector<Disposal> m_changed;
    // The names of the backups that exist for this run. Two files can share
    // a backup name ("a.txt" and "a.doc" both have "a.dec"): the second waits
    // for a later group, after the first's backup is gone, as it would if the
    // files went one by one.
    std::set<std::string> m_backupsInUse;
    // Backups that are only to be removed go on a thread of their own while
    // the next files are worked; their names stay in use until they are gone.
    // The future answers the indexes of the backups that could not be removed.
    std::future<std::vector<std::size_t>> m_removing;
    std::vector<Disposal> m_beingRemoved;
    // The record of the files in m_changed: it says first that they are
    // done, and goes once their backups are gone.
    std::unique_ptr<ChangeRecord> m_changedRecord;
    // The record whose I lines name the files up to m_intendedUpTo.
    const ChangeRecord* m_intendedIn = nullptr;
    std::size_t m_intendedUpTo = 0;
    static constexpr std::size_t kIntentsAtOnce = 64;
};

}  // namespace core
