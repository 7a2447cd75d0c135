#include "program/core/linux/PosixChangeJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

namespace {

using platform::linux_backing::UniqueFd;

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex64(std::uint64_t value, int digits = 16) {
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kHexDigits[value & 0xF];
    return out;
}

// Creates `path` as a directory of mode 0700 where it is missing, with its
// missing parents.
bool makeDirectories(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::vector<std::string> namesEndingWith(const std::string& directory, std::string_view suffix) {
    std::vector<std::string> found;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() > suffix.size() && name.front() != '.' && name.substr(name.size() - suffix.size()) == suffix)
            found.push_back(directory + "/" + std::string(name));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

std::string randomHex(int digits) {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        // Without the kernel's generator, the time and the process still make
        // a name no one else uses at this moment (O_EXCL checks it).
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        value = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_sec);
    }
    return hex64(value, digits);
}

}  // namespace

bool PosixChangeRecord::append(std::string_view lines) {
    if (!m_fd) return false;
    const auto put = platform::linux_backing::writeFullAt(m_fd.get(), lines.data(), lines.size(), m_length);
    if (!put.ok()) {
        // A line cut short must not be followed by another: the record ends
        // where its last whole line ends.
        (void)::ftruncate(m_fd.get(), static_cast<off_t>(m_length));
        return false;
    }
    m_length += lines.size();
    return true;
}

bool PosixChangeRecord::sync() {
    if (!m_fd || ::fsync(m_fd.get()) != 0) return false;
    // Its name is new with its group: the directory entry too.
    const auto slash = m_path.rfind('/');
    UniqueFd dir(::open(slash == std::string::npos ? "." : m_path.substr(0, slash).c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && (::fsync(dir.get()) == 0 || errno == EINVAL);
}

void PosixChangeRecord::discard() {
    if (!m_fd) return;
    // Unlinked while still locked: a recovery that opened it meanwhile finds
    // the name gone once it has the lock, and leaves it.
    ::unlink(m_path.c_str());
    m_fd.reset();
}

std::string PosixChangeJournal::defaultDirectory() {
    // A setting that leads into another user's directory (sudo keeps the
    // caller's HOME, for one) is passed over: records there would be that
    // user's to plant and read. Where a directory does not exist yet, it
    // will be this user's.
    const auto ours = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid();
    };
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/' && ours(state)) return std::string(state) + "/tessaro/changes";
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr && home[0] == '/' && ours(home) ? home : "";
    if (base.empty()) {
        if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr)
            base = entry->pw_dir;
    }
    if (base.empty()) return {};
    return base + "/.local/state/tessaro/changes";
}

bool PosixChangeJournal::prepare() const {
    if (m_directory.empty() || m_directory.front() != '/') return false;
    if (!makeDirectories(m_directory)) return false;
    UniqueFd dir(::open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return false;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return false;
    return true;
}

std::unique_ptr<ChangeRecord> PosixChangeJournal::openRecord() const {
    if (!prepare()) return nullptr;
    const std::string base = m_directory + "/" + std::to_string(std::time(nullptr)) + "-" +
                             std::to_string(::getpid()) + "-" + randomHex(8);
    const std::string creating = base + std::string(kNewSuffix);
    const std::string path = base + std::string(kRecordSuffix);
    UniqueFd fd(::open(creating.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return nullptr;
    // Locked before it takes its name: a recovery never sees it unlocked
    // while this run lives.
    const std::string header = changerecord::headerLine();
    if (::flock(fd.get(), LOCK_EX) != 0 ||
        !platform::linux_backing::writeFullAt(fd.get(), header.data(), header.size(), 0).ok() ||
        ::rename(creating.c_str(), path.c_str()) != 0) {
        ::unlink(creating.c_str());
        return nullptr;
    }
    return std::make_unique<PosixChangeRecord>(std::move(fd), path, header.size());
}

std::vector<std::string> PosixChangeJournal::recordPaths() const { return namesEndingWith(m_directory, kRecordSuffix); }

std::vector<std::string> PosixChangeJournal::unfinishedPaths() const { return namesEndingWith(m_directory, kNewSuffix); }

}  // namespace core
