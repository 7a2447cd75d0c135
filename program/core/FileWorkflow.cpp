#include "program/core/FileWorkflow.h"

#include "platform/AsciiText.h"

#include "library/include/korveld.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <utility>

namespace core {

namespace {

constexpr std::size_t kHeaderKeyNameSize = 16;
constexpr std::size_t kFileKeyNameSize = 8;
constexpr char kWordCipherMark[] = "000";
constexpr char kBlowfishMark[] = "111";
// The two-character line break that starts every message about a file.
constexpr std::string_view kPrefixBreak = "\n\r";

using platform::upperAscii;

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return upperAscii(text.substr(0, prefix.size())) == upperAscii(prefix);
}

bool isHiddenName(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return start < path.size() && path[start] == '.';
}

}  // namespace

std::string monitorKeyText(std::uint16_t keyWord) {
    const int value = static_cast<int16_t>(keyWord);
    const int quotient = value / 256;   // truncates toward zero
    const int remainder = value % 256;  // takes the sign of the value
    const char first = static_cast<char>(quotient & 0xFF);
    const char second = static_cast<char>(remainder & 0xFF);
    if (first == '\0') return {};
    if (second == '\0') return std::string(1, first);
    return std::string{first, second};
}

std::string padKeyName(std::string_view name) {
    std::string out(name);
    if (!out.empty() && out.size() < kFileKeyNameSize) out.resize(kFileKeyNameSize, ' ');
    return out;
}

// ---- the checks before a file is changed ----------------------------------

bool FileWorkflow::isKeyFile(const std::string& name, const FileFacts& facts) const {
    const std::string& keyFile = m_state.KeyFilePath;
    // An unset key-file path protects nothing rather than everything.
    if (keyFile.empty()) return false;
    if (startsWithIgnoringCase(name, keyFile)) return true;
    // The same file under another spelling (a link, "./", a second hard
    // link) is the key file too.
    const std::optional<FileFacts> keyFacts = m_files.lookThrough(keyFile);
    return keyFacts && keyFacts->sameFileAs(facts);
}

// Read-only: no write permission in the mode (even root is refused such a
// file), or no write access for this user.
bool FileWorkflow::isReadOnly(PinnedDirectory& directory, const std::string& name, const FileFacts& facts) const {
    if ((facts.permissions & 0222) == 0) return true;
    return !directory.mayWrite(name);
}

std::shared_ptr<PinnedDirectory> FileWorkflow::pinDirectory(const std::string& directory, bool& nameTooLong) {
    nameTooLong = false;
    if (m_runDirectories != nullptr) {
        const auto known = m_runDirectories->find(directory);
        if (known != m_runDirectories->end()) return known->second;
    }
    std::shared_ptr<PinnedDirectory> pinned = m_files.pin(directory, nameTooLong);
    if (pinned && m_runDirectories != nullptr) m_runDirectories->emplace(directory, pinned);
    return pinned;
}

int16_t FileWorkflow::CryptOneFile(std::string_view fileName, std::string_view keyName, EncryptMode mode) {
    // A recorded change takes the grouped road, whose sync covers the record.
    if (m_journal != nullptr)
        return cryptFiles({std::string(fileName)}, keyName, mode) == 0 ? kSucceeded : kFailed;
    std::optional<PendingFile> pending = prepareFile(fileName, keyName, mode, CopyTarget::kNewFile, nullptr);
    if (!pending) return kFailed;
    return finishFile(*pending, keyName, nullptr);
}

std::optional<FileWorkflow::PendingFile> FileWorkflow::prepareFile(std::string_view fileName, std::string_view keyName,
                                                                   EncryptMode mode, CopyTarget backupTarget,
                                                                   std::string* refusal, ChangeRecord* record) {
    const std::string name(fileName);
    const std::string prefix = escapedName(name) + std::string(kPrefixBreak);
    auto say = [&](const std::string& message) {
        if (refusal != nullptr)
            *refusal = message;
        else
            m_reporter.MessageRep(message);
    };
    auto report = [&](std::string_view text) -> std::optional<PendingFile> {
        say(prefix + tr(text));
        return std::nullopt;
    };

    // Paths are never cut (a cut path can name another file); one the
    // platform cannot take is refused before anything is touched.
    if (name.size() >= PATH_MAX) return report("Path Too Long !");
    if (name.empty()) return report("File Not Found !");
    // From here on the file is the one found now under its name in this
    // directory, whatever the name or the directory's path lead to later.
    bool nameTooLong = false;
    const std::shared_ptr<PinnedDirectory> directory = pinDirectory(parentDirectory(name), nameTooLong);
    if (!directory) return report(nameTooLong ? "Path Too Long !" : "File Not Found !");
    const std::string leaf = leafName(name);
    const NameLookup lookup = leaf.empty() ? NameLookup{} : directory->lookAt(leaf);
    if (!lookup.facts) return report(lookup.nameTooLong ? "Path Too Long !" : "File Not Found !");
    const FileAt file{directory, leaf, *lookup.facts, name};

    const bool readOnly = isReadOnly(*directory, leaf, file.facts);
    const bool hidden = isHiddenName(name);
    const bool system = !file.facts.regular;  // links, directories, devices
    if (readOnly || hidden || system) {
        std::string message = prefix + tr("Cannot Change !");
        if (readOnly) message += "\r" + tr("Read-Only File");
        if (hidden) message += "\r" + tr("Hidden File");
        if (system) message += "\r" + tr("System File");
        say(message);
        return std::nullopt;
    }

    if (isKeyFile(name, file.facts)) return report("Protected File !");

    // Not open: the name leads elsewhere now, or the file cannot be read.
    const std::unique_ptr<OpenFile> reading = file.open(OpenFor::kReading);
    const int16_t mark = reading ? m_cipher.checkMark(*reading) : int16_t{1};
    if (mark != KORVELD_MARK_WORD_CIPHER && mark != KORVELD_MARK_BLOWFISH && mark != KORVELD_MARK_NONE)
        return report("Enc/Dec Error !");

    bool encrypting = false;
    switch (mode) {
    case EncryptMode::kEncrypt:
        if (mark != KORVELD_MARK_NONE) return report("File Already Enc !");
        encrypting = true;
        break;
    case EncryptMode::kDecrypt:
        if (mark == KORVELD_MARK_NONE) return report("File Already Dec !");
        break;
    case EncryptMode::kToggle:
        encrypting = mark == KORVELD_MARK_NONE;
        break;
    }

    if (encrypting && keyName.empty()) {
        say(tr("Empty Key !"));
        return std::nullopt;
    }
    const std::string backupPath =
        changeFileExt(name, encrypting ? kBackupBeforeEncrypting : kBackupBeforeDecrypting);
    if (upperAscii(backupPath) == upperAscii(name)) return report("Backup Error !");

    if (mode == EncryptMode::kToggle && m_state.VerifyToggle) {
        const std::string question =
            tr(encrypting ? "Verify Encrypt" : "Verify Decrypt") + "\r" + tr("Are You Sure ?");
        if (m_prompts == nullptr || !m_prompts->confirm(question)) return std::nullopt;
    }

    // A recorded backup: the file's I line is in the record, and the backup
    // is named there (with the group's others) before the group's sync.
    std::optional<ChangeEntry> recorded;
    if (m_journal != nullptr) {
        if (record == nullptr) return report("File Create Error !");
        recorded.emplace();
        recorded->index = record->nextEntry();
        recorded->direction = encrypting ? ChangeDirection::kEncrypt : ChangeDirection::kDecrypt;
        recorded->originalSize = file.facts.size;
        recorded->file = recordedPath(name);
        recorded->backup = recordedPath(backupPath);
        if (recorded->file.empty() || recorded->backup.empty()) return report("File Create Error !");
    }
    busy(true);
    std::optional<FileAt> backup =
        makeBackup(*reading, file, backupPath, backupTarget, recorded ? &recorded->written : nullptr);
    busy(false);
    if (!backup) return report("File Create Error !");

    return PendingFile{file, std::move(*backup), prefix, encrypting, mark, std::move(recorded)};
}

int16_t FileWorkflow::finishFile(const PendingFile& file, std::string_view keyName, std::vector<Disposal>* deferred) {
    const std::size_t before = deferred != nullptr ? deferred->size() : 0;
    const int16_t result = file.encrypting ? encrypt(file, keyName, deferred) : decrypt(file, deferred);
    if (deferred != nullptr && deferred->size() > before && file.recorded) deferred->back().entry = file.recorded->index;
    return result;
}

// ---- the end of a change, or its undoing -------------------------------------

int16_t FileWorkflow::deferOrSettle(Disposal disposal, std::unique_ptr<OpenFile> changed,
                                    std::vector<Disposal>* deferred) {
    if (deferred != nullptr) {
        // The descriptor stays open for the group's sync (and a restore),
        // which so reach this very file whatever its name leads to by then.
        // Past the first few files of a group the sync is one of the whole
        // file system, which needs no descriptor: those are closed now, so a
        // group holds few descriptors open.
        if (deferred->size() < kFileSystemSyncFrom) {
            disposal.changed = std::move(changed);
        } else if (!changed->close()) {
            return restoreAndReport(disposal.file, disposal.backup, disposal.failure);
        }
        deferred->push_back(std::move(disposal));
        return kSucceeded;
    }
    // The library closes files without syncing them; before the backup copy
    // is removed, the changed file itself must be on disk.
    if (!changed->sync()) return restoreAndReport(disposal.file, disposal.backup, disposal.failure, changed.get());
    if (!changed->close()) return restoreAndReport(disposal.file, disposal.backup, disposal.failure);
    return dispose(disposal) ? kSucceeded : kFailed;
}

bool FileWorkflow::dispose(const Disposal& disposal) {
    if (disposal.keep) return true;
    if (disposal.wipe) {
        busy(true);
        if (const std::unique_ptr<OpenFile> backup = disposal.backup.open(OpenFor::kUpdate))
            (void)m_cipher.wipe(*backup, disposal.wipeKey.c_str());
        busy(false);
    }
    if (disposal.backup.remove()) return true;
    reportBackupLeft(disposal.prefix);
    return false;
}

void FileWorkflow::reportBackupLeft(const std::string& prefix) {
    m_reporter.MessageRep(prefix + tr("Backup Not Deleted !"));
}

int16_t FileWorkflow::refuseAndReport(const FileAt& backup, const std::string& message) {
    m_reporter.MessageRep(message);
    backup.remove();
    return kFailed;
}

int16_t FileWorkflow::restoreAndReport(const FileAt& file, const FileAt& backup, const std::string& message,
                                       OpenFile* changed) {
    // The backup copy goes only once the file holds its old bytes again.
    if (restoreFromBackup(backup, file, changed)) backup.remove();
    m_reporter.MessageRep(message);
    return kFailed;
}

int16_t FileWorkflow::undoPass(int16_t result, const FileAt& file, const FileAt& backup, const std::string& failure,
                               OpenFile& changed) {
    if (result != FileCipher::kStopped || m_stopFlag == nullptr)
        return restoreAndReport(file, backup, failure, &changed);
    // Stopped part-way: the file holds its old bytes again once the restore
    // is done, and only then does the backup copy go; a restore that fails
    // is a failure like any other and keeps the backup.
    if (!restoreFromBackup(backup, file, &changed)) return restoreAndReport(file, backup, failure, &changed);
    backup.remove();
    return kStopped;
}

// ---- decrypt and encrypt -----------------------------------------------------

int16_t FileWorkflow::decrypt(const PendingFile& pending, std::vector<Disposal>* deferred) {
    const FileAt& file = pending.file;
    const std::string failure = pending.prefix + tr("Decryption Error !");
    // One descriptor of the very file checked serves every step of the change.
    std::unique_ptr<OpenFile> open = file.open(OpenFor::kUpdate);
    if (!open) return refuseAndReport(pending.backup, failure);

    std::array<char, 17> keyField{};
    (void)m_cipher.headerKeyName(*open, keyField);
    const std::string fileKeyName(keyField.data(), ::strnlen(keyField.data(), kFileKeyNameSize));
    int16_t storedWord = 0;
    (void)m_cipher.headerKeyWord(*open, storedWord);
    const auto fileKeyWord = static_cast<std::uint16_t>(storedWord);

    const keys::MonitorFields& monitor = m_state.monitor;
    const bool atName = !fileKeyName.empty() && fileKeyName.front() == '@';
    const bool monitorKey = monitor.tgdPresent && atName;
    // The body is deciphered at the level the header names. Files encrypted
    // with a book key by this program carry level 0; another library caller's
    // file with a book key at another level would otherwise come out as
    // garbage and be reported as decrypted.
    std::uint8_t fileLevel = 0;
    (void)m_cipher.headerLevel(*open, fileLevel);
    platform::Secret keyText;
    std::uint16_t expectedWord = 0;
    if (monitorKey) {
        expectedWord = monitor.tgdKeyWord;
    } else {
        keyText = m_keys->findKey(fileKeyName);
        expectedWord = static_cast<std::uint16_t>(CONVERT_TO_WORD(keyText.c_str()));
    }

    const std::string quotedName = " \"" + fileKeyName + "\" ...";
    std::string refusal;
    if (!monitorKey && keyText.empty())
        refusal = atName ? tr("Missing Tollgard !") : tr("Missing Key !") + quotedName;
    else if (fileKeyWord != expectedWord)
        refusal = monitorKey ? tr("Invalid TGD Key !") : tr("Invalid Key !") + quotedName;
    else if (monitorKey && !monitor.tgdPrivileged && fileLevel != monitor.tgdGroup)
        refusal = tr("Invalid Level !");
    if (!refusal.empty()) return refuseAndReport(pending.backup, pending.prefix + refusal);

    // A word-cipher file created or emptied through the driver is its header
    // alone: its body is empty, so there is nothing to decipher. The header
    // cannot be removed the usual way (that needs a body), so the file is cut
    // to 0. A Blowfish body is never empty (padding and count byte), so a
    // Blowfish header alone is a damaged file and fails below.
    const std::optional<FileFacts> now = open->facts();
    if (!now) return restoreAndReport(file, pending.backup, failure, open.get());
    const bool headerOnly = pending.mark == KORVELD_MARK_WORD_CIPHER && now->size == KORVELD_HEADER_SIZE;

    // The header goes and the body is deciphered in one pass over the file.
    busy(true);
    int16_t result = 0;
    if (headerOnly) {
        result = open->truncate(0) ? 0 : -1;
    } else if (pending.mark == KORVELD_MARK_WORD_CIPHER) {
        result = m_cipher.wordDecryptRemovingHeader(*open, static_cast<int16_t>(fileKeyWord), fileLevel, m_stopFlag);
    } else {
        const platform::Secret text = monitorKey ? platform::Secret(monitorKeyText(fileKeyWord)) : keyText;
        result = keyedPass(
            [&] { return m_cipher.blowfishDecryptRemovingHeader(*open, text.c_str(), fileLevel, m_stopFlag); });
    }
    busy(false);
    if (result != 0) return undoPass(result, file, pending.backup, failure, *open);

    return deferOrSettle(Disposal{file, pending.backup, pending.prefix, failure, false, false, {}, nullptr, {}},
                         std::move(open), deferred);
}

int16_t FileWorkflow::encrypt(const PendingFile& pending, std::string_view keyName, std::vector<Disposal>* deferred) {
    const FileAt& file = pending.file;
    platform::Secret keyText;
    std::uint8_t level = 0;
    std::uint16_t keyWord = 0;
    const bool monitorKey = m_state.TgdKeyRad;
    if (monitorKey) {
        keyText.assign("@");
        level = static_cast<std::uint8_t>(m_state.TgdLevelSpn);
        keyWord = m_state.monitor.tgdKeyWord;
    } else {
        keyText = m_keys->findKey(keyName);
        if (keyText.empty()) return refuseAndReport(pending.backup, tr("Key Not Found !"));
        keyWord = static_cast<std::uint16_t>(CONVERT_TO_WORD(keyText.c_str()));
    }

    const std::string failure = pending.prefix + tr("Encryption Error !");
    // One descriptor of the very file checked serves every step of the change.
    std::unique_ptr<OpenFile> open = file.open(OpenFor::kUpdate);
    if (!open) return refuseAndReport(pending.backup, failure);
    // The body is enciphered and moved behind its header in one pass over
    // the file: a file far larger than the page cache is written once, not
    // once for the pass and again for the header.
    std::array<std::uint8_t, kHeaderKeyNameSize> keyField{};
    std::memcpy(keyField.data(), keyName.data(), std::min(keyName.size(), keyField.size()));
    busy(true);
    int16_t result = 0;
    switch (static_cast<Method>(m_state.MethodCmb)) {
    case Method::kWordCipher:
        result = m_cipher.wordEncryptAddingHeader(*open, static_cast<int16_t>(keyWord), level, keyField,
                                                  kWordCipherMark, m_stopFlag);
        break;
    case Method::kBlowfish:
        if (monitorKey) keyText.assign(monitorKeyText(keyWord));
        result = keyedPass([&] {
            return m_cipher.blowfishEncryptAddingHeader(*open, keyText.c_str(), level, keyField, kBlowfishMark,
                                                        static_cast<int16_t>(keyWord), m_stopFlag);
        });
        break;
    default:
        result = -1;
        break;
    }
    busy(false);
    if (result != 0) return undoPass(result, file, pending.backup, failure, *open);

    return deferOrSettle(
        Disposal{file, pending.backup, pending.prefix, failure, m_state.KeepPlainBackup, m_state.WipeBackup, keyText,
                 nullptr, {}},
        std::move(open), deferred);
}

std::int16_t FileWorkflow::keyedPass(const std::function<std::int16_t()>& pass) {
    const std::int16_t result = pass();
    // Outside a run nothing of the key stays for a next file.
    if (!m_inRun) m_cipher.forgetKeySchedule();
    return result;
}

}  // namespace core
