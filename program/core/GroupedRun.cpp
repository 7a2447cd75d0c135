#include "program/core/GroupedRun.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

namespace core {

namespace {

// A run's view of the key book: each key is looked up once (the book is read
// and deciphered for every lookup), and what was found is wiped when the run
// ends.
class RememberedKeys final : public KeySource {
public:
    explicit RememberedKeys(KeySource& book) : m_book(book) {}
    platform::Secret findKey(std::string_view name) override {
        const std::string key(name);
        auto known = m_found.find(key);
        if (known == m_found.end()) known = m_found.emplace(key, m_book.findKey(name)).first;
        return known->second;
    }

private:
    KeySource& m_book;
    std::map<std::string, platform::Secret> m_found;
};

// Runs `work` on a thread of its own; where no thread can be had, here and
// now. Its result comes with the future.
template <typename Work>
auto runAside(Work work) -> std::future<decltype(work())> {
    try {
        return std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        task();
        return task.get_future();
    }
}

}  // namespace

std::size_t FileWorkflow::cryptFiles(const std::vector<std::string>& files, std::string_view keyName,
                                     EncryptMode mode, BatchObserver* observer) {
    RememberedKeys runKeys(*m_keys);
    // The run's Blowfish passes keep the key's schedule in this thread from
    // file to file; it is wiped when the run ends, however it ends.
    const struct KeysForgotten {
        bool& inRun;
        FileCipher& cipher;
        ~KeysForgotten() {
            inRun = false;
            cipher.forgetKeySchedule();
        }
    } keysForgotten{m_inRun = true, m_cipher};
    struct BookBack {
        KeySource*& slot;
        KeySource* book;
        ~BookBack() { slot = book; }
    } bookBack{m_keys, std::exchange(m_keys, &runKeys)};
    // Each directory is held once for the whole run.
    std::map<std::string, std::shared_ptr<PinnedDirectory>> directories;
    struct DirectoriesBack {
        std::map<std::string, std::shared_ptr<PinnedDirectory>>*& slot;
        ~DirectoriesBack() { slot = nullptr; }
    } directoriesBack{m_runDirectories = &directories};
    struct StopFlagBack {
        const std::atomic<bool>*& slot;
        ~StopFlagBack() { slot = nullptr; }
    } stopFlagBack{m_stopFlag = observer != nullptr ? observer->stopFlag() : nullptr};
    return GroupedRun(*this, files, keyName, mode, observer).run();
}

std::size_t GroupedRun::run() {
    // While one sync waits for the disk, the next group's backups are made;
    // its files are changed only after a later sync.
    std::unique_ptr<ChangeRecord> currentRecord;
    Group current = prepareGroup(currentRecord);
    std::future<bool> sync = syncGroup(current, currentRecord.get());
    while (!current.empty() || (m_next < m_files.size() && !stopRequested())) {
        std::unique_ptr<ChangeRecord> followingRecord;
        Group following = prepareGroup(followingRecord);
        const bool synced = sync.get();
        settle(synced);
        finishGroup(current, synced);
        m_changedRecord = std::move(currentRecord);
        sync = syncGroup(following, followingRecord.get());
        current = std::move(following);
        currentRecord = std::move(followingRecord);
    }
    settle(sync.get());
    removalsDone();
    if (currentRecord) currentRecord->discard();
    return m_failures;
}

bool GroupedRun::backupInUse(const std::string& file) const {
    // Toggling, which extension a file gets depends on the file.
    const bool mayEncrypt = m_mode != EncryptMode::kDecrypt;
    const bool mayDecrypt = m_mode != EncryptMode::kEncrypt;
    return (mayEncrypt && m_backupsInUse.count(changeFileExt(file, FileWorkflow::kBackupBeforeEncrypting)) != 0) ||
           (mayDecrypt && m_backupsInUse.count(changeFileExt(file, FileWorkflow::kBackupBeforeDecrypting)) != 0);
}

bool GroupedRun::intend(ChangeRecord* record, std::size_t index) {
    if (record == nullptr) return false;
    if (record == m_intendedIn && index < m_intendedUpTo) return true;
    const std::size_t end = std::min(m_files.size(), index + kIntentsAtOnce);
    std::vector<std::string> names;
    for (std::size_t i = index; i < end; ++i) names.push_back(recordedPath(m_files[i]));
    if (!record->intend(names)) {
        m_intendedIn = nullptr;
        return false;
    }
    m_intendedIn = record;
    m_intendedUpTo = end;
    return true;
}

void GroupedRun::recordBackups(Group& group, ChangeRecord* record) {
    std::vector<ChangeEntry> written;
    for (const GroupFile& file : group)
        if (file.pending && file.pending->recorded) written.push_back(*file.pending->recorded);
    if (written.empty() || (record != nullptr && record->written(written))) return;
    for (GroupFile& file : group) {
        if (!file.pending || !file.pending->recorded) continue;
        (void)file.pending->backup.remove();
        m_backupsInUse.erase(file.pending->backup.path);
        file.refusal = file.pending->prefix + m_workflow.tr("File Create Error !");
        file.pending.reset();
        step();
    }
}

GroupedRun::Group GroupedRun::prepareGroup(std::unique_ptr<ChangeRecord>& record) {
    Group group;
    std::uint64_t groupBytes = 0;
    while (m_next < m_files.size() && group.size() < FileWorkflow::kGroupFiles &&
           groupBytes < FileWorkflow::kGroupBytes) {
        if (stopRequested()) break;
        if (backupInUse(m_files[m_next])) break;
        if (m_observer != nullptr) m_observer->fileStarted(m_next);
        GroupFile file;
        file.index = m_next;
        ChangeRecord* named = nullptr;
        if (m_workflow.m_journal != nullptr) {
            if (!record) record = m_workflow.m_journal->openRecord();
            if (intend(record.get(), m_next)) named = record.get();
        }
        file.pending = m_workflow.prepareFile(m_files[m_next], m_keyName, m_mode, CopyTarget::kNewFileUnsynced,
                                              &file.refusal, named);
        ++m_next;
        step();
        if (file.pending) {
            groupBytes += file.pending->file.facts.size;
            m_backupsInUse.insert(file.pending->backup.path);
        } else {
            step();
        }
        group.push_back(std::move(file));
    }
    recordBackups(group, record.get());
    return group;
}

std::future<bool> GroupedRun::syncGroup(const Group& group, ChangeRecord* record) {
    std::vector<SyncItem> files;
    std::vector<std::shared_ptr<PinnedDirectory>> directories;
    for (const Disposal& disposal : m_changed) files.push_back({disposal.file, disposal.changed});
    for (const GroupFile& file : group) {
        if (!file.pending) continue;
        files.push_back({file.pending->backup, nullptr});
        const auto& directory = file.pending->backup.directory;
        if (std::find(directories.begin(), directories.end(), directory) == directories.end())
            directories.push_back(directory);
    }
    // The record (on the user's state file system, wherever that is) beside
    // the group's files.
    return runAside([files = std::move(files), directories = std::move(directories), record] {
        const bool recordSynced = record == nullptr || record->sync();
        return syncAll(files, directories) && recordSynced;
    });
}

void GroupedRun::removalsDone() {
    if (m_removing.valid()) {
        // The backups that stayed, in file order.
        for (std::size_t index : m_removing.get()) {
            m_workflow.reportBackupLeft(m_beingRemoved[index].prefix);
            ++m_failures;
        }
    }
    for (const Disposal& disposal : m_beingRemoved) m_backupsInUse.erase(disposal.backup.path);
    m_beingRemoved.clear();
}

void GroupedRun::settle(bool synced) {
    removalsDone();
    // The changed file's descriptor is closed once its sync is done; a close
    // that reports a failure leaves the change unsure.
    std::vector<bool> sure(m_changed.size(), synced);
    for (std::size_t i = 0; i < m_changed.size(); ++i) {
        Disposal& disposal = m_changed[i];
        if (synced && disposal.changed != nullptr) {
            sure[i] = disposal.changed->close();
            disposal.changed.reset();
        }
    }
    // The record says which changes are done before any backup goes.
    if (m_changedRecord) {
        std::vector<std::pair<std::uint32_t, bool>> finished;
        for (std::size_t i = 0; i < m_changed.size(); ++i)
            if (sure[i] && m_changed[i].entry) finished.emplace_back(*m_changed[i].entry, m_changed[i].keep);
        (void)m_changedRecord->finished(finished);
    }
    for (std::size_t i = 0; i < m_changed.size(); ++i) {
        Disposal& disposal = m_changed[i];
        if (disposal.changed != nullptr) {
            // Not synced: restored through the descriptor it was changed by.
            m_workflow.restoreAndReport(disposal.file, disposal.backup, disposal.failure, disposal.changed.get());
            ++m_failures;
            (void)disposal.changed->close();
            disposal.changed.reset();
            m_backupsInUse.erase(disposal.backup.path);
            continue;
        }
        if (sure[i] && !disposal.keep && !disposal.wipe) {
            m_beingRemoved.push_back(std::move(disposal));
            continue;
        }
        if (sure[i]) {
            if (!m_workflow.dispose(disposal)) ++m_failures;
        } else {
            m_workflow.restoreAndReport(disposal.file, disposal.backup, disposal.failure);
            ++m_failures;
        }
        m_backupsInUse.erase(disposal.backup.path);
    }
    m_changed.clear();
    if (!m_beingRemoved.empty()) {
        std::vector<FileAt> backups;
        for (const Disposal& disposal : m_beingRemoved) backups.push_back(disposal.backup);
        m_removing = runAside([backups = std::move(backups), record = std::move(m_changedRecord)] {
            std::vector<std::size_t> left;
            for (std::size_t i = 0; i < backups.size(); ++i)
                if (!backups[i].remove()) left.push_back(i);
            // A backup that stayed keeps its record: the next start removes it.
            if (record && left.empty()) record->discard();
            return left;
        });
    } else if (m_changedRecord) {
        m_changedRecord->discard();
        m_changedRecord.reset();
    }
}

void GroupedRun::finishGroup(Group& group, bool backupsSynced) {
    for (GroupFile& file : group) {
        if (!file.pending) {
            if (!file.refusal.empty()) m_workflow.m_reporter.MessageRep(file.refusal);
            ++m_failures;
            continue;
        }
        if (stopRequested()) {
            // Stopped before its change began: the file stays as it is, and
            // so do all the files after it.
            (void)file.pending->backup.remove();
            m_backupsInUse.erase(file.pending->backup.path);
            if (m_observer != nullptr) m_observer->fileLeft(file.index);
            step();
            continue;
        }
        if (m_observer != nullptr) m_observer->changeStarted(file.index);
        const std::size_t before = m_changed.size();
        if (!backupsSynced) {
            file.pending->backup.remove();
            m_workflow.m_reporter.MessageRep(file.pending->prefix + m_workflow.tr("File Create Error !"));
            ++m_failures;
        } else if (const int16_t result = m_workflow.finishFile(*file.pending, m_keyName, &m_changed);
                   result == FileWorkflow::kStopped) {
            // Stopped part-way and restored: as a file left before its change.
            if (m_observer != nullptr) m_observer->fileLeft(file.index);
        } else if (result != FileWorkflow::kSucceeded) {
            ++m_failures;
        }
        // A file that failed has been restored and its backup removed.
        if (m_changed.size() == before) m_backupsInUse.erase(file.pending->backup.path);
        step();
    }
}

}  // namespace core
