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
// restore itself fails does the backup copy stay on disk.

#include "platform/Secret.h"
#include "program/core/MessageCatalogue.h"
#include "program/core/MessageReporter.h"
#include "program/core/ProgramState.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>
#include <sys/stat.h>
#include <string>
#include <string_view>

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

enum class CopyTarget {
    // The destination must not exist yet; it gets the source's owner and
    // permissions and is on disk before the copy reports success.
    kNewFile,
    // The destination is overwritten in place (the restore of a file from
    // its backup), keeping the destination's own identity.
    kOverwrite,
    // As kNewFile, but the caller makes the copy durable (one sync of the
    // whole file system for a group of backups).
    kNewFileUnsynced,
};

enum class [[nodiscard]] CopyResult {
    kCopied,
    kSameName,          // source and destination are the same text: nothing done
    kSourceError,       // the source could not be opened or read
    kDestinationError,  // the destination exists (kNewFile), or could not be
                        // created, written or synced; a new file is removed
};

// Copies `source` to `dest` in chunks of 8192 bytes.
CopyResult CopyWholeFile(const std::string& source, const std::string& dest, CopyTarget target);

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
    // Asked between files; files whose backups exist are finished first.
    virtual bool stopRequested() = 0;
};

class FileWorkflow {
public:
    static constexpr int16_t kSucceeded = 0;
    static constexpr int16_t kFailed = -1;

    // `prompts` may be null where no question can be asked (a command-line
    // run never toggles): a confirmation then counts as declined.
    FileWorkflow(const ProgramState& state, const MessageCatalogue& catalogue, MessageReporter& reporter,
                 KeySource& keys, WorkflowPrompts* prompts = nullptr)
        : m_state(state), m_catalogue(catalogue), m_reporter(reporter), m_keys(&keys), m_prompts(prompts) {}

    // `fileName` is the file's full path; `keyName` a book key's name padded
    // to 8, "@" for the monitor key, or empty (decrypting).
    int16_t CryptOneFile(std::string_view fileName, std::string_view keyName, EncryptMode mode);

    // The same workflow for each of `files` in order, with the same messages
    // and the same guarantees, done a group of files at a time so that the
    // disk is flushed once per group rather than three times per file.
    // Returns the number of files that failed; files after a stop request
    // are not looked at (the observer's fileStarted tells how far it came).
    std::size_t cryptFiles(const std::vector<std::string>& files, std::string_view keyName, EncryptMode mode,
                           BatchObserver* observer = nullptr);

    // A group holds at most this many files or bytes of backups.
    static constexpr std::size_t kGroupFiles = 256;
    static constexpr std::uint64_t kGroupBytes = 64u << 20;

private:
    // A file that passed the checks and has its backup copy.
    struct PendingFile {
        std::string name;
        std::string backup;
        std::string prefix;
        bool encrypting;
        int16_t mark;
        std::uint64_t size;
    };
    // What is left to do with a backup once the changed file is on disk.
    struct Disposal {
        std::string name;
        std::string backup;
        std::string failure;  // the message should the file have to be restored
        bool keep;
        bool wipe;
        platform::Secret wipeKey;
    };

    std::size_t cryptGroups(const std::vector<std::string>& files, std::string_view keyName, EncryptMode mode,
                            BatchObserver* observer);
    // A refused file's message goes to `refusal` where it is given, else it
    // is reported at once.
    std::optional<PendingFile> prepareFile(std::string_view fileName, std::string_view keyName, EncryptMode mode,
                                           CopyTarget backupTarget, std::string* refusal);
    // With `deferred` null the file is synced and its backup disposed of at
    // once; otherwise the disposal is left to the caller.
    int16_t finishFile(const PendingFile& file, std::string_view keyName, std::vector<Disposal>* deferred);
    void dispose(const Disposal& disposal);
    // Makes the files and directories durable; false when any sync failed.
    static bool syncAll(const std::vector<std::string>& paths, const std::set<std::string>& directories);
    // From this many files on, a group is made durable by syncing whole file
    // systems rather than file by file.
    static constexpr std::size_t kFileSystemSyncFrom = 16;
    int16_t encrypt(const std::string& name, const std::string& backup, std::string_view keyName,
                    const std::string& prefix, std::vector<Disposal>* deferred);
    int16_t decrypt(const std::string& name, const std::string& backup, int16_t mark,
                    const std::string& prefix, std::vector<Disposal>* deferred);
    int16_t restoreAndReport(const std::string& name, const std::string& backup, const std::string& message);
    bool isKeyFile(const std::string& name, const struct stat& fileStat) const;
    std::string tr(std::string_view text) const { return m_catalogue.TranslateText(text); }
    void busy(bool on) { if (m_prompts != nullptr) m_prompts->setBusy(on); }

    const ProgramState& m_state;
    const MessageCatalogue& m_catalogue;
    MessageReporter& m_reporter;
    // The key source in use: during a grouped run, one that remembers each
    // key it was asked for until the run ends.
    KeySource* m_keys;
    WorkflowPrompts* m_prompts;
};

}  // namespace core
