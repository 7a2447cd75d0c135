#include "program/core/FileWorkflow.h"

#include "library/include/korveld.h"
#include "platform/linux/UniqueFd.h"
#include "program/core/KeyScheduleWipe.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <system_error>
#include <map>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

namespace {

using platform::linux_backing::UniqueFd;

constexpr std::size_t kCopyChunk = 8192;
constexpr std::size_t kEncryptedHeaderSize = 40;
constexpr std::size_t kHeaderKeyNameSize = 16;
constexpr std::size_t kFileKeyNameSize = 8;
constexpr char kWordCipherMark[] = "000";
constexpr char kBlowfishMark[] = "111";
// The two-character line break that starts every message about a file.
constexpr std::string_view kPrefixBreak = "\n\r";

constexpr int16_t kMarkWordCipher = 20;
constexpr int16_t kMarkBlowfish = 40;
constexpr int16_t kMarkPlain = 21;

std::string upperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return upperAscii(text.substr(0, prefix.size())) == upperAscii(prefix);
}

std::string parentDirectory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes a new directory entry durable; a file system that cannot sync a
// directory (EINVAL) has nothing more to offer.
bool syncDirectory(const std::string& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    return ::fsync(fd.get()) == 0 || errno == EINVAL;
}

// The library closes files without syncing them; before the backup copy is
// removed, the changed file itself must be on disk.
bool syncFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    return ::fsync(fd.get()) == 0;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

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

constexpr std::string_view kBackupBeforeEncrypting = ".dec";
constexpr std::string_view kBackupBeforeDecrypting = ".enc";

// The backup extensions a file of a run may get; toggling, which one depends
// on the file.
std::vector<std::string_view> backupExtensions(EncryptMode mode) {
    switch (mode) {
    case EncryptMode::kEncrypt: return {kBackupBeforeEncrypting};
    case EncryptMode::kDecrypt: return {kBackupBeforeDecrypting};
    case EncryptMode::kToggle: break;
    }
    return {kBackupBeforeEncrypting, kBackupBeforeDecrypting};
}

// Read-only: no write permission in the mode (even root is refused such a
// file), or no write access for this user.
bool isReadOnly(const std::string& path, const struct stat& st) {
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
    return ::access(path.c_str(), W_OK) != 0;
}

bool isHiddenName(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return start < path.size() && path[start] == '.';
}

}  // namespace

CopyResult CopyWholeFile(const std::string& source, const std::string& dest, CopyTarget target) {
    if (source == dest) return CopyResult::kSameName;
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return CopyResult::kSourceError;
    struct stat sourceStat {};
    if (::fstat(in.get(), &sourceStat) != 0) return CopyResult::kSourceError;

    const bool newFile = target != CopyTarget::kOverwrite;
    const bool sync = target != CopyTarget::kNewFileUnsynced;
    // O_EXCL: an existing file under the backup name is never overwritten.
    const int flags = newFile ? (O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC)
                              : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    UniqueFd out(::open(dest.c_str(), flags, 0600));
    if (!out) return CopyResult::kDestinationError;

    auto fail = [&](CopyResult result) {
        out.reset();
        if (newFile) removeFile(dest);
        return result;
    };
    if (newFile) {
        // The backup holds the same data as the original: it gets the same
        // owner (when we may set it) and the same permissions, whatever the
        // umask. The owner first: chown clears set-id bits.
        if (::geteuid() == 0) (void)::fchown(out.get(), sourceStat.st_uid, sourceStat.st_gid);
        if (::fchmod(out.get(), sourceStat.st_mode & 07777) != 0) return fail(CopyResult::kDestinationError);
    }

    std::array<unsigned char, kCopyChunk> buffer;
    std::size_t used = 0;  // how much of the buffer ever held file data, to be wiped
    std::uint64_t offset = 0;
    CopyResult failure = CopyResult::kCopied;
    for (;;) {
        const auto got = platform::linux_backing::readFullAt(in.get(), buffer.data(), buffer.size(), offset);
        used = std::max(used, got.bytes);
        if (!got.ok()) {
            failure = CopyResult::kSourceError;
            break;
        }
        if (got.bytes > 0) {
            const auto put = platform::linux_backing::writeFullAt(out.get(), buffer.data(), got.bytes, offset);
            if (!put.ok()) {
                failure = CopyResult::kDestinationError;
                break;
            }
            offset += got.bytes;
        }
        if (got.bytes < buffer.size()) break;
    }
    platform::wipeMemory(buffer.data(), used);
    if (failure != CopyResult::kCopied) return fail(failure);
    if (sync && ::fsync(out.get()) != 0) return fail(CopyResult::kDestinationError);
    if (!out.close()) {
        if (newFile) removeFile(dest);
        return CopyResult::kDestinationError;
    }
    if (newFile && sync && !syncDirectory(parentDirectory(dest))) {
        removeFile(dest);
        return CopyResult::kDestinationError;
    }
    return CopyResult::kCopied;
}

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

bool FileWorkflow::isKeyFile(const std::string& name, const struct stat& fileStat) const {
    const std::string& keyFile = m_state.KeyFilePath;
    // An unset key-file path protects nothing rather than everything.
    if (keyFile.empty()) return false;
    if (startsWithIgnoringCase(name, keyFile)) return true;
    // The same file under another spelling (a link, "./", a second hard
    // link) is the key file too.
    struct stat keyStat {};
    return ::stat(keyFile.c_str(), &keyStat) == 0 && keyStat.st_dev == fileStat.st_dev &&
           keyStat.st_ino == fileStat.st_ino;
}

int16_t FileWorkflow::CryptOneFile(std::string_view fileName, std::string_view keyName, EncryptMode mode) {
    std::optional<PendingFile> pending = prepareFile(fileName, keyName, mode, CopyTarget::kNewFile, nullptr);
    if (!pending) return kFailed;
    return finishFile(*pending, keyName, nullptr);
}

std::optional<FileWorkflow::PendingFile> FileWorkflow::prepareFile(std::string_view fileName, std::string_view keyName,
                                                                   EncryptMode mode, CopyTarget backupTarget,
                                                                   std::string* refusal) {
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
    struct stat st {};
    if (name.empty() || ::lstat(name.c_str(), &st) != 0) {
        if (errno == ENAMETOOLONG) return report("Path Too Long !");
        return report("File Not Found !");
    }

    const bool readOnly = isReadOnly(name, st);
    const bool hidden = isHiddenName(name);
    const bool system = !S_ISREG(st.st_mode);  // links, directories, devices
    if (readOnly || hidden || system) {
        std::string message = prefix + tr("Cannot Change !");
        if (readOnly) message += "\r" + tr("Read-Only File");
        if (hidden) message += "\r" + tr("Hidden File");
        if (system) message += "\r" + tr("System File");
        say(message);
        return std::nullopt;
    }

    if (isKeyFile(name, st)) return report("Protected File !");

    const int16_t mark = CHECKMARK(name.c_str());
    if (mark != kMarkWordCipher && mark != kMarkBlowfish && mark != kMarkPlain) return report("Enc/Dec Error !");

    bool encrypting = false;
    switch (mode) {
    case EncryptMode::kEncrypt:
        if (mark != kMarkPlain) return report("File Already Enc !");
        encrypting = true;
        break;
    case EncryptMode::kDecrypt:
        if (mark == kMarkPlain) return report("File Already Dec !");
        break;
    case EncryptMode::kToggle:
        encrypting = mark == kMarkPlain;
        break;
    }

    if (encrypting && keyName.empty()) {
        say(tr("Empty Key !"));
        return std::nullopt;
    }
    const std::string backup = changeFileExt(name, encrypting ? kBackupBeforeEncrypting : kBackupBeforeDecrypting);
    if (upperAscii(backup) == upperAscii(name)) return report("Backup Error !");

    if (mode == EncryptMode::kToggle && m_state.VerifyToggle) {
        const std::string question =
            tr(encrypting ? "Verify Encrypt" : "Verify Decrypt") + "\r" + tr("Are You Sure ?");
        if (m_prompts == nullptr || !m_prompts->confirm(question)) return std::nullopt;
    }

    busy(true);
    const CopyResult copied = CopyWholeFile(name, backup, backupTarget);
    busy(false);
    if (copied != CopyResult::kCopied) return report("File Create Error !");

    return PendingFile{name, backup, prefix, encrypting, mark, static_cast<std::uint64_t>(st.st_size)};
}

int16_t FileWorkflow::finishFile(const PendingFile& file, std::string_view keyName, std::vector<Disposal>* deferred) {
    return file.encrypting ? encrypt(file.name, file.backup, keyName, file.prefix, deferred)
                           : decrypt(file.name, file.backup, file.mark, file.prefix, deferred);
}

void FileWorkflow::dispose(const Disposal& disposal) {
    if (disposal.keep) return;
    if (disposal.wipe) {
        busy(true);
        const std::uint8_t zeroLevel = 0;
        (void)ENCRYPTION(disposal.backup.c_str(), disposal.wipeKey.c_str(), &zeroLevel);
        busy(false);
    }
    removeFile(disposal.backup);
}

int16_t FileWorkflow::restoreAndReport(const std::string& name, const std::string& backup,
                                       const std::string& message) {
    // The backup copy goes only once the file holds its old bytes again.
    if (CopyWholeFile(backup, name, CopyTarget::kOverwrite) == CopyResult::kCopied) removeFile(backup);
    m_reporter.MessageRep(message);
    return kFailed;
}

int16_t FileWorkflow::decrypt(const std::string& name, const std::string& backup, int16_t mark,
                              const std::string& prefix, std::vector<Disposal>* deferred) {
    const char* cname = name.c_str();
    std::array<char, 17> keyField{};
    (void)GETFILEKEY(cname, keyField.data());
    const std::string fileKeyName(keyField.data(), ::strnlen(keyField.data(), kFileKeyNameSize));
    int16_t storedWord = 0;
    (void)GET_FILE_KEY_VALUE(cname, &storedWord);
    const auto fileKeyWord = static_cast<std::uint16_t>(storedWord);

    const keys::MonitorFields& monitor = m_state.monitor;
    const bool atName = !fileKeyName.empty() && fileKeyName.front() == '@';
    const bool monitorKey = monitor.tgdPresent && atName;
    // The body is deciphered at the level the header names. Files encrypted
    // with a book key by this program carry level 0; another library caller's
    // file with a book key at another level would otherwise come out as
    // garbage and be reported as decrypted.
    std::uint8_t fileLevel = 0;
    (void)GET_FILE_SUBKEY(cname, &fileLevel);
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
    if (!refusal.empty()) {
        m_reporter.MessageRep(prefix + refusal);
        removeFile(backup);
        return kFailed;
    }

    const std::string failure = prefix + tr("Decryption Error !");
    // A word-cipher file created or emptied through the driver is its header
    // alone: its body is empty, so there is nothing to decipher. The header
    // cannot be removed the usual way (that needs a body), so the file is cut
    // to 0. A Blowfish body is never empty (padding and count byte), so a
    // Blowfish header alone is a damaged file and fails below.
    struct stat st {};
    if (::stat(cname, &st) != 0) return restoreAndReport(name, backup, failure);
    const bool headerOnly =
        mark == kMarkWordCipher && st.st_size == static_cast<off_t>(kEncryptedHeaderSize);
    if (headerOnly) {
        if (::truncate(cname, 0) != 0) return restoreAndReport(name, backup, failure);
    } else if (REMOVEHEADER(cname) != 0) {
        return restoreAndReport(name, backup, failure);
    }

    busy(true);
    int16_t result = 0;
    if (headerOnly) {
        // Nothing to decipher.
    } else if (mark == kMarkWordCipher) {
        result = ENCRYPTION_BY_WORD(cname, static_cast<int16_t>(fileKeyWord), &fileLevel);
    } else {
        const platform::Secret text = monitorKey ? platform::Secret(monitorKeyText(fileKeyWord)) : keyText;
        result = BF_ENCRYPTION(cname, text.c_str(), fileLevel, 0);
    }
    busy(false);
    if (result != 0) return restoreAndReport(name, backup, failure);

    Disposal disposal{name, backup, failure, false, false, {}};
    if (deferred != nullptr) {
        deferred->push_back(std::move(disposal));
        return kSucceeded;
    }
    if (!syncFile(name)) return restoreAndReport(name, backup, failure);
    dispose(disposal);
    return kSucceeded;
}

int16_t FileWorkflow::encrypt(const std::string& name, const std::string& backup, std::string_view keyName,
                              const std::string& prefix, std::vector<Disposal>* deferred) {
    const char* cname = name.c_str();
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
        if (keyText.empty()) {
            m_reporter.MessageRep(tr("Key Not Found !"));
            removeFile(backup);
            return kFailed;
        }
        keyWord = static_cast<std::uint16_t>(CONVERT_TO_WORD(keyText.c_str()));
    }

    const std::string failure = prefix + tr("Encryption Error !");
    busy(true);
    int16_t result = 0;
    const char* methodMark = nullptr;
    switch (static_cast<Method>(m_state.MethodCmb)) {
    case Method::kWordCipher:
        result = ENCRYPTION_BY_WORD(cname, static_cast<int16_t>(keyWord), &level);
        methodMark = kWordCipherMark;
        break;
    case Method::kBlowfish:
        if (monitorKey) keyText.assign(monitorKeyText(keyWord));
        result = BF_ENCRYPTION(cname, keyText.c_str(), level, 1);
        methodMark = kBlowfishMark;
        break;
    default:
        result = -1;
        break;
    }
    busy(false);
    if (result != 0) return restoreAndReport(name, backup, failure);

    std::array<std::uint8_t, kHeaderKeyNameSize> keyField{};
    std::memcpy(keyField.data(), keyName.data(), std::min(keyName.size(), keyField.size()));
    if (ADDHEADER(cname, keyField.data(), &level, reinterpret_cast<const std::uint8_t*>(methodMark),
                  static_cast<int16_t>(keyWord)) != 0)
        return restoreAndReport(name, backup, failure);

    Disposal disposal{name, backup, failure, m_state.KeepPlainBackup, m_state.WipeBackup, keyText};
    if (deferred != nullptr) {
        deferred->push_back(std::move(disposal));
        return kSucceeded;
    }
    if (!syncFile(name)) return restoreAndReport(name, backup, failure);
    dispose(disposal);
    return kSucceeded;
}

std::size_t FileWorkflow::cryptFiles(const std::vector<std::string>& files, std::string_view keyName,
                                     EncryptMode mode, BatchObserver* observer) {
    RememberedKeys runKeys(*m_keys);
    // No key of the run stays in the library's memory of this thread.
    const struct KeyWipe {
        ~KeyWipe() { (void)wipeKeptBlowfishKey(); }
    } keyWipe;
    struct BookBack {
        KeySource*& slot;
        KeySource* book;
        ~BookBack() { slot = book; }
    } bookBack{m_keys, std::exchange(m_keys, &runKeys)};
    return cryptGroups(files, keyName, mode, observer);
}

std::size_t FileWorkflow::cryptGroups(const std::vector<std::string>& files, std::string_view keyName,
                                      EncryptMode mode, BatchObserver* observer) {
    auto stopRequested = [&] { return observer != nullptr && observer->stopRequested(); };
    auto step = [&] { if (observer != nullptr) observer->stepDone(); };
    std::size_t failures = 0;

    // A file of a group: backed up, or refused with its message (empty when
    // the user declined), which is reported in file order with the others.
    struct GroupFile {
        std::optional<PendingFile> pending;
        std::string refusal;
    };
    using Group = std::vector<GroupFile>;

    // Files changed in the group before, whose backups go once the changes
    // are known to be on disk: the sync that makes a group's backups durable
    // does that too, so each group costs one sync rather than two.
    std::vector<Disposal> changed;
    // The names of the backups that exist for this run. Two files can share
    // a backup name ("a.txt" and "a.doc" both have "a.dec"): the second waits
    // for a later group, after the first's backup is gone, as it would if the
    // files went one by one.
    std::set<std::string> backupsInUse;
    auto backupInUse = [&](const std::string& file) {
        for (std::string_view ext : backupExtensions(mode))
            if (backupsInUse.count(changeFileExt(file, ext)) != 0) return true;
        return false;
    };

    std::size_t next = 0;
    auto prepareGroup = [&] {
        Group group;
        std::uint64_t groupBytes = 0;
        while (next < files.size() && group.size() < kGroupFiles && groupBytes < kGroupBytes) {
            if (stopRequested()) break;
            if (backupInUse(files[next])) break;
            if (observer != nullptr) observer->fileStarted(next);
            GroupFile file;
            file.pending = prepareFile(files[next], keyName, mode, CopyTarget::kNewFileUnsynced, &file.refusal);
            ++next;
            step();
            if (file.pending) {
                groupBytes += file.pending->size;
                backupsInUse.insert(file.pending->backup);
            } else {
                step();
            }
            group.push_back(std::move(file));
        }
        return group;
    };
    // One sync makes durable a group's backups, with their directory
    // entries, and the files changed before.
    auto syncGroup = [&](const Group& group) {
        std::vector<std::string> paths;
        std::set<std::string> directories;
        for (const Disposal& disposal : changed) paths.push_back(disposal.name);
        for (const GroupFile& file : group) {
            if (!file.pending) continue;
            paths.push_back(file.pending->backup);
            directories.insert(parentDirectory(file.pending->backup));
        }
        return runAside([paths = std::move(paths), directories = std::move(directories)] {
            return syncAll(paths, directories);
        });
    };
    // Backups that are only to be removed go on a thread of their own while
    // the next files are worked; their names stay in use until they are gone.
    std::future<void> removing;
    std::vector<std::string> beingRemoved;
    auto removalsDone = [&] {
        if (removing.valid()) removing.get();
        for (const std::string& backup : beingRemoved) backupsInUse.erase(backup);
        beingRemoved.clear();
    };
    // The changed files' backups go, or where their changes could not be
    // made sure, each file is brought back from its backup.
    auto settle = [&](bool synced) {
        removalsDone();
        for (const Disposal& disposal : changed) {
            if (synced && !disposal.keep && !disposal.wipe) {
                beingRemoved.push_back(disposal.backup);
                continue;
            }
            if (synced) {
                dispose(disposal);
            } else {
                restoreAndReport(disposal.name, disposal.backup, disposal.failure);
                ++failures;
            }
            backupsInUse.erase(disposal.backup);
        }
        changed.clear();
        if (!beingRemoved.empty())
            removing = runAside([paths = beingRemoved] {
                for (const std::string& path : paths) removeFile(path);
            });
    };
    // The files of a group, in order, once its backups are on disk (or
    // could not be made so).
    auto finishGroup = [&](Group& group, bool backupsSynced) {
        for (GroupFile& file : group) {
            if (!file.pending) {
                if (!file.refusal.empty()) m_reporter.MessageRep(file.refusal);
                ++failures;
                continue;
            }
            const std::size_t before = changed.size();
            if (!backupsSynced) {
                removeFile(file.pending->backup);
                m_reporter.MessageRep(file.pending->prefix + tr("File Create Error !"));
                ++failures;
            } else if (finishFile(*file.pending, keyName, &changed) != kSucceeded) {
                ++failures;
            }
            // A file that failed has been restored and its backup removed.
            if (changed.size() == before) backupsInUse.erase(file.pending->backup);
            step();
        }
    };

    // While one sync waits for the disk, the next group's backups are made;
    // its files are changed only after a later sync.
    Group current = prepareGroup();
    std::future<bool> sync = syncGroup(current);
    while (!current.empty() || (next < files.size() && !stopRequested())) {
        Group following = prepareGroup();
        const bool synced = sync.get();
        settle(synced);
        finishGroup(current, synced);
        sync = syncGroup(following);
        current = std::move(following);
    }
    settle(sync.get());
    removalsDone();
    return failures;
}

bool FileWorkflow::syncAll(const std::vector<std::string>& paths, const std::set<std::string>& directories) {
    bool allSynced = true;
    if (paths.size() >= kFileSystemSyncFrom) {
        // Many files: one sync of each file system they lie on commits them
        // all at once, far cheaper than one journal commit per file (it also
        // flushes what others wrote there, which costs time, never safety).
        std::set<std::string> seenDirectories;
        std::set<dev_t> devices;
        for (const std::string& path : paths) {
            const std::string directory = parentDirectory(path);
            if (!seenDirectories.insert(directory).second) continue;
            struct stat st {};
            if (::stat(directory.c_str(), &st) != 0) return false;
            if (!devices.insert(st.st_dev).second) continue;
            UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!fd || ::syncfs(fd.get()) != 0) allSynced = false;
        }
        return allSynced;
    }
    // A few files: start the write-back of each, then wait for each, and
    // make the new directory entries durable.
    std::vector<UniqueFd> open;
    for (const std::string& path : paths) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            allSynced = false;
            continue;
        }
        (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        open.push_back(std::move(fd));
    }
    for (UniqueFd& fd : open)
        if (::fsync(fd.get()) != 0) allSynced = false;
    for (const std::string& directory : directories)
        if (!syncDirectory(directory)) allSynced = false;
    return allSynced;
}

}  // namespace core
