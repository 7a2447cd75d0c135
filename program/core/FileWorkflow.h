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

class FileWorkflow {
public:
    static constexpr int16_t kSucceeded = 0;
    static constexpr int16_t kFailed = -1;

    // `prompts` may be null where no question can be asked (a command-line
    // run never toggles): a confirmation then counts as declined.
    FileWorkflow(const ProgramState& state, const MessageCatalogue& catalogue, MessageReporter& reporter,
                 KeySource& keys, WorkflowPrompts* prompts = nullptr)
        : m_state(state), m_catalogue(catalogue), m_reporter(reporter), m_keys(keys), m_prompts(prompts) {}

    // `fileName` is the file's full path; `keyName` a book key's name padded
    // to 8, "@" for the monitor key, or empty (decrypting).
    int16_t CryptOneFile(std::string_view fileName, std::string_view keyName, EncryptMode mode);

private:
    int16_t encrypt(const std::string& name, const std::string& backup, std::string_view keyName,
                    const std::string& prefix);
    int16_t decrypt(const std::string& name, const std::string& backup, int16_t mark,
                    const std::string& prefix);
    int16_t restoreAndReport(const std::string& name, const std::string& backup, const std::string& message);
    bool isKeyFile(const std::string& name, const struct stat& fileStat) const;
    std::string tr(std::string_view text) const { return m_catalogue.TranslateText(text); }
    void busy(bool on) { if (m_prompts != nullptr) m_prompts->setBusy(on); }

    const ProgramState& m_state;
    const MessageCatalogue& m_catalogue;
    MessageReporter& m_reporter;
    KeySource& m_keys;
    WorkflowPrompts* m_prompts;
};

}  // namespace core
