/*
 * Answers who is behind a process or thread id by reading /proc afresh: the executable's path, its
 * contents, its start time and the process a thread belongs to. Failures come back as an empty
 * optional, a null pointer or, for threads, the id that was asked about. The thread lookup has a
 * cache in front of it, whose entries are checked against /proc before they are used.
 */
#include "platform/linux/ProcFsIdentity.h"

#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::linux_backing {

namespace {

// Owns the open descriptor, so reads keep reaching the same file whatever happens to its path. The
// size is the one found at opening.
class FdProgramImage final : public ProgramImage {
public:
    FdProgramImage(UniqueFd fd, std::int64_t size) : m_fd(std::move(fd)), m_size(size) {}
    std::int64_t size() const override { return m_size; }
    bool readAt(std::int64_t position, std::uint8_t* out, std::size_t count, std::size_t& done) override {
        done = 0;
        // Refused before the cast, which would turn a negative position into a huge offset. A read
        // that meets the end of the file still returns true, with `done` below `count`.
        if (position < 0) return false;
        const IoResult result = readFullAt(m_fd.get(), out, count, static_cast<std::uint64_t>(position));
        done = result.bytes;
        return result.ok();
    }

private:
    UniqueFd m_fd;
    std::int64_t m_size;
};

std::string procPath(std::uint32_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

std::optional<std::string> ProcFsIdentity::executablePath(std::uint32_t pid) {
    const std::string link = procPath(pid, "exe");
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    // readlink adds no terminating null, so the length must come from its result.
    std::string path(target, static_cast<std::size_t>(n));
    // A replaced or removed executable reads as "/usr/bin/x (deleted)"; its
    // name is still the program's.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

std::optional<std::uint64_t> ProcFsIdentity::startTime(std::uint32_t pid) {
    UniqueFd fd(::open(procPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char text[1024];
    const IoResult read = readFullAt(fd.get(), reinterpret_cast<std::uint8_t*>(text), sizeof text - 1, 0);
    if (!read.ok() || read.bytes == 0) return std::nullopt;
    text[read.bytes] = '\0';
    // "pid (name) state ppid ...": the name may hold spaces and ')', so the
    // fields are counted from the last ')'. The start time is field 22, the
    // 20th after the name.
    const char* at = std::strrchr(text, ')');
    if (!at) return std::nullopt;
    ++at;
    // `at` starts on the blank before field 3, the state. Each round moves it to the blank before
    // the next field, so 19 rounds end before field 22.
    for (int field = 0; field < 19; ++field) {
        at = std::strchr(at + 1, ' ');
        if (!at) return std::nullopt;
    }
    char* end = nullptr;
    // strtoull reports overflow through errno and never clears it, so an older error would look
    // like a failure here.
    errno = 0;
    const unsigned long long ticks = std::strtoull(at + 1, &end, 10);
    if (errno != 0 || end == at + 1) return std::nullopt;
    return static_cast<std::uint64_t>(ticks);
}

std::unique_ptr<ProgramImage> ProcFsIdentity::openExecutable(std::uint32_t pid) {
    UniqueFd fd(::open(procPath(pid, "exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return nullptr;
    struct stat st {};
    // The size is taken from the descriptor itself, so it belongs to the file that will be read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return std::make_unique<FdProgramImage>(std::move(fd), static_cast<std::int64_t>(st.st_size));
}

std::uint32_t processOfThread(std::uint32_t tid) {
    UniqueFd fd(::open(procPath(tid, "status").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return tid;
    char buffer[1024];
    const IoResult result = readFullAt(fd.get(), buffer, sizeof buffer - 1, 0);
    buffer[result.bytes] = '\0';
    // The leading line feed ties the match to the start of a line. With it the pattern is 6
    // characters long, hence the `at + 6` below; a failed read leaves an empty string and falls
    // back to `tid`.
    const char* at = std::strstr(buffer, "\nTgid:");
    if (!at) return tid;
    char* end = nullptr;
    const unsigned long tgid = std::strtoul(at + 6, &end, 10);
    return end != at + 6 && tgid > 0 && tgid <= UINT32_MAX ? static_cast<std::uint32_t>(tgid) : tid;
}

std::uint32_t ThreadProcesses::processOf(std::uint32_t tid) {
    // Zero stands for "not remembered".
    std::uint32_t remembered = 0;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_known.find(tid);
        if (it != m_known.end()) remembered = it->second;
    }
    if (remembered != 0) {
        struct stat st {};
        const std::string task = "/proc/" + std::to_string(remembered) + "/task/" + std::to_string(tid);
        // Done without the lock, so a slow /proc does not hold up other callers. Two threads may
        // then look up the same id at once, and the later store wins.
        if (::stat(task.c_str(), &st) == 0) return remembered;
    }
    const std::uint32_t process = processOfThread(tid);
    std::lock_guard lock(m_mutex);
    // Bounds the memory by dropping everything at 4096 entries; the cost is a fresh lookup for
    // each id seen again.
    if (m_known.size() >= kMaxRemembered) m_known.clear();
    m_known[tid] = process;
    return process;
}

}  // namespace platform::linux_backing
