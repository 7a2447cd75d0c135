#pragma once
// CryptOneFile: the one place where the program encrypts or decrypts a file.
// It decides the direction from the file's header, refuses files it must not
// touch, makes a backup copy, checks the key, runs a cipher pass of the
// library in place, adds or removes the header and disposes of the backup.
//
// Contract: every failure ends in exactly one message through MessageRep
// (except a declined confirmation, which is silent) and in the result -1.
// After a failure the file holds the bytes it held before the call: either it
// was never changed, or it was restored from the backup copy. Only when the
// restore itself fails does the backup copy stay on disk. One failure leaves
// the change in place: a backup copy that cannot be deleted once the changed
// file is on disk (after encrypting, a plain copy of the file) stays, is
// reported as "Backup Not Deleted !" and makes the call count as failed.
//
// The file worked on is the one found under its name at the first check,
// from then to the last step: its directory is held open, no step goes
// through a symbolic link at the file's or the backup's name, and every open
// is taken only while the name still leads to that same file; the cipher
// library is handed the file's own descriptor. A name that another party
// swaps during the run makes the file fail at that step with the step's
// message, and nothing outside the file and its backup is touched.

#include "platform/Secret.h"
#include "program/core/BackupCopy.h"
#include "program/core/FileCipher.h"
#include "program/core/MessageCatalogue.h"
#include "program/core/MessageReporter.h"
#include "program/core/ProgramState.h"
#include "program/core/WorkflowFiles.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace core {

enum class EncryptMode : int {
    kEncrypt = 0,
    kDecrypt = 1,
    kToggle = 2,  // decrypt an encrypted file, encrypt any other
};

// Where the workflow finds the key text of a book key.
class KeySource {
public:
    virtual ~KeySource() = default;
    // The value of the key record named by the first 8 characters of `name`
    // (up to its first zero byte), or an empty secret when there is none.
    virtual platform::Secret findKey(std::string_view name) = 0;
};

// What the workflow asks of the window it runs in.
class WorkflowPrompts {
public:
    virtual ~WorkflowPrompts() = default;
    // A warning box with Yes and No; true only for Yes.
    virtual bool confirm(std::string_view text) = 0;
    // The busy cursor during the backup copy, the cipher passes and the wipe.
    virtual void setBusy(bool busy) = 0;
};

// The two-byte key text that stands for a monitor key word in the Blowfish
// method: the quotient and remainder of the word taken as a signed 16-bit
// value divided by 256, ending at the first zero byte.
std::string monitorKeyText(std::uint16_t keyWord);

// A key name blank-padded to 8 characters; an empty name stays empty.
std::string padKeyName(std::string_view name);

// What a grouped run tells its caller, in file order.
class BatchObserver {
public:
    virtual ~BatchObserver() = default;
    // File `index` of the list is being looked at.
    virtual void fileStarted(std::size_t index) = 0;
    // One of the two steps of a file is done (checks and backup; the change
    // itself). Every file gets both, also when it fails.
    virtual void stepDone() = 0;
    // Asked between files. After a stop, the file being changed is finished
    // (or restored from its backup), and files that only have their backups
    // yet are left as they are (fileLeft), their backups removed.
    virtual bool stopRequested() = 0;
    // The change of file `index` itself begins: its backup is on disk. In a
    // grouped run this comes after later files were started (their checks
    // and backups go on while the disk syncs).
    virtual void changeStarted(std::size_t index) { (void)index; }
    // File `index` was started but is left untouched because of a stop.
    virtual void fileLeft(std::size_t index) { (void)index; }
    // A flag the cipher pass of the file at hand looks at between its chunks
    // (a few MB each), set together with stopRequested(): once it is set the
    // pass stops part-way, the file is restored from its backup as after any
    // failed pass and counts as left (fileLeft), with no message of its own.
    // None (the default): the file at hand is always finished.
    virtual const std::atomic<bool>* stopFlag() const { return nullptr; }
};

class FileWorkflow {
public:
    static constexpr int16_t kSucceeded = 0;
    static constexpr int16_t kFailed = -1;
    // Inside a grouped run: the pass was stopped by the run's stop flag and
    // the file restored from its backup (BatchObserver::stopFlag).
    static constexpr int16_t kStopped = -2;

    // `files` is what the workflow works the files with (the POSIX backing
    // in the programs). `prompts` may be null where no question can be
    // asked (a command-line run never toggles): a confirmation then counts
    // as declined. `cipher` null means the cipher library itself.
    FileWorkflow(const ProgramState& state, const MessageCatalogue& catalogue, MessageReporter& reporter,
                 KeySource& keys, WorkflowFiles& files, WorkflowPrompts* prompts = nullptr,
                 FileCipher* cipher = nullptr)
        : m_state(state), m_catalogue(catalogue), m_reporter(reporter), m_keys(&keys), m_files(files),
          m_prompts(prompts), m_cipher(cipher != nullptr ? *cipher : LibraryCipher::instance()) {}

    // With a journal, every file is named in a record of changes under way
    // before it (or its backup) is first touched, and the record goes once
    // the change is settled; a file for which no record can be written is
    // refused ("File Create Error !"). Without one (tests of the workflow
    // alone) nothing is recorded.
    void setJournal(const ChangeJournal* journal) { m_journal = journal; }

    // `fileName` is the file's full path; `keyName` a book key's name padded
    // to 8, "@" for the monitor key, or empty (decrypting).
    int16_t CryptOneFile(std::string_view fileName, std::string_view keyName, EncryptMode mode);

    // The same workflow for each of `files` in order, with the same messages
    // and the same guarantees, done a group of files at a time so that the
    // disk is flushed once per group rather than three times per file.
    // Returns the number of files that failed; files after a stop request
    // are not looked at (the observer's fileStarted and fileLeft tell how far
    // it came).
    std::size_t cryptFiles(const std::vector<std::string>& files, std::string_view keyName, EncryptMode mode,
                           BatchObserver* observer = nullptr);

    // A group holds at most this many files or bytes of backups.
    static constexpr std::size_t kGroupFiles = 256;
    static constexpr std::uint64_t kGroupBytes = 64u << 20;

private:
    friend class GroupedRun;

    // The backup's extension: before encrypting, before decrypting.
    static constexpr std::string_view kBackupBeforeEncrypting = ".dec";
    static constexpr std::string_view kBackupBeforeDecrypting = ".enc";

    // A file that passed the checks and has its backup copy.
    struct PendingFile {
        FileAt file;
        FileAt backup;
        std::string prefix;  // the start of every message about the file
        bool encrypting;
        int16_t mark;
        // Its backup as named in the group's record.
        std::optional<ChangeEntry> recorded;
    };
    // What is left to do with a backup once the changed file is on disk.
    struct Disposal {
        FileAt file;
        FileAt backup;
        std::string prefix;
        std::string failure;  // the message should the file have to be restored
        bool keep;
        bool wipe;
        platform::Secret wipeKey;
        // The changed file's descriptor while its sync is pending.
        std::shared_ptr<OpenFile> changed;
        std::optional<std::uint32_t> entry;  // in the group's record
    };

    // A refused file's message goes to `refusal` where it is given, else it
    // is reported at once.
    // With a journal, `record` is the group's record, which already names
    // the file (I line); null refuses the file.
    std::optional<PendingFile> prepareFile(std::string_view fileName, std::string_view keyName, EncryptMode mode,
                                           CopyTarget backupTarget, std::string* refusal,
                                           ChangeRecord* record = nullptr);
    // With `deferred` null the file is synced and its backup disposed of at
    // once; otherwise the disposal is left to the caller.
    int16_t finishFile(const PendingFile& file, std::string_view keyName, std::vector<Disposal>* deferred);
    int16_t encrypt(const PendingFile& file, std::string_view keyName, std::vector<Disposal>* deferred);
    int16_t decrypt(const PendingFile& file, std::vector<Disposal>* deferred);
    // The end of a change that went through, `changed` the file's open
    // descriptor: the disposal is left in `deferred` where it is given, or
    // the file is synced and its backup disposed of now (restored and
    // reported, should the sync or the close fail).
    int16_t deferOrSettle(Disposal disposal, std::unique_ptr<OpenFile> changed, std::vector<Disposal>* deferred);
    // False, reported, when the backup copy could not be deleted.
    bool dispose(const Disposal& disposal);
    void reportBackupLeft(const std::string& prefix);
    // Nothing was changed: the message, and the backup goes.
    int16_t refuseAndReport(const FileAt& backup, const std::string& message);
    // `changed`, where given, is the file's own open descriptor: the restore
    // goes into it rather than to whatever the name leads to now.
    int16_t restoreAndReport(const FileAt& file, const FileAt& backup, const std::string& message,
                             OpenFile* changed = nullptr);
    // After a pass that `result` says ended part-way: a stopped pass is
    // restored in silence (kStopped), unless the restore fails, which is
    // then reported as the failure it is; any other is restored and reported.
    int16_t undoPass(int16_t result, const FileAt& file, const FileAt& backup, const std::string& failure,
                     OpenFile& changed);
    bool isKeyFile(const std::string& name, const FileFacts& facts) const;
    bool isReadOnly(PinnedDirectory& directory, const std::string& name, const FileFacts& facts) const;
    // The directory held for a file's checks and steps; during a grouped
    // run, each directory is held once for the whole run.
    std::shared_ptr<PinnedDirectory> pinDirectory(const std::string& directory, bool& nameTooLong);
    std::string tr(std::string_view text) const { return m_catalogue.TranslateText(text); }
    // A Blowfish pass. The library keeps the last key's schedule in the
    // thread for the next file; it is wiped after the pass outside a run and
    // when a run ends, so that no key outlives its use.
    std::int16_t keyedPass(const std::function<std::int16_t()>& pass);
    void busy(bool on) { if (m_prompts != nullptr) m_prompts->setBusy(on); }

    const ProgramState& m_state;
    const MessageCatalogue& m_catalogue;
    MessageReporter& m_reporter;
    // The key source in use: during a grouped run, one that remembers each
    // key it was asked for until the run ends.
    KeySource* m_keys;
    WorkflowFiles& m_files;
    // The directories held during a grouped run, by their path as named.
    std::map<std::string, std::shared_ptr<PinnedDirectory>>* m_runDirectories = nullptr;
    bool m_inRun = false;  // while cryptFiles runs
    const std::atomic<bool>* m_stopFlag = nullptr;  // while cryptFiles runs
    WorkflowPrompts* m_prompts;
    FileCipher& m_cipher;
    const ChangeJournal* m_journal = nullptr;
};

}  // namespace core
