// Names deeper than PATH_MAX through the mount. A program reaches them by
// steps (openat of one name at a time, chdir), and the kernel hands the
// daemon the whole path from the mount's root: every operation on such a
// name must do there what it does in a plain directory, in a plain folder
// and in one whose new files are encrypted.

#include "library/include/korveld.h"
#include "tests/mount/KlMount.h"
#include "tests/support/CaseName.h"
#include "tests/support/DeepTree.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <ostream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Bytes;

// A directory fd's name for the calls that take no directory (truncate,
// the extended attributes): the kernel resolves it to the directory itself
// and sends the mount the name below it.
std::string inDirectory(int dirFd, const char* name) { return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name; }

// What each operation did, in words: the same list from the mount and from
// a plain directory means the mount behaved as the plain directory.
class Outcomes {
public:
    void call(const std::string& what, long rc) {
        m_lines.push_back(what + (rc < 0 ? std::string(": ") + std::strerror(errno) : ": ok"));
    }
    void note(const std::string& what, const std::string& value) { m_lines.push_back(what + " = " + value); }
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    std::vector<std::string> m_lines;
};

std::string statOf(int dirFd, const char* name) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::strerror(errno);
    return "mode " + std::to_string(st.st_mode) + " size " + std::to_string(st.st_size) + " links " +
           std::to_string(st.st_nlink) + " owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

std::string listing(int dirFd) {
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    DIR* dir = ::fdopendir(fd);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += name + " ";
    return text;
}

// The operations on names in `deep` (a directory deeper than PATH_MAX) and
// in `other` (another one, for the calls of two names).
std::vector<std::string> exercise(int deep, int other, const Bytes& content) {
    Outcomes out;
    const int fd = ::openat(deep, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    out.call("create", fd);
    out.call("write", ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) ? 0 : -1);
    out.call("close", ::close(fd));
    {
        Bytes back(content.size() + 10);
        const int reader = ::openat(deep, "f", O_RDONLY | O_CLOEXEC);
        out.call("open to read", reader);
        const ssize_t got = ::read(reader, back.data(), back.size());
        back.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        out.note("read back the same", back == content ? "yes" : "no");
        ::close(reader);
    }
    out.note("stat", statOf(deep, "f"));
    out.call("access", ::faccessat(deep, "f", R_OK | W_OK, 0));
    out.call("access missing", ::faccessat(deep, "missing", F_OK, 0));
    out.call("mkdir", ::mkdirat(deep, "sub", 0750));
    out.note("stat sub", statOf(deep, "sub"));
    out.call("rmdir", ::unlinkat(deep, "sub", AT_REMOVEDIR));
    out.call("symlink", ::symlinkat("f", deep, "link"));
    char target[64] = {};
    out.call("readlink", ::readlinkat(deep, "link", target, sizeof target - 1));
    out.note("link target", target);
    out.call("mknod fifo", ::mknodat(deep, "fifo", S_IFIFO | 0600, 0));
    out.note("stat fifo", statOf(deep, "fifo"));
    out.call("chmod", ::fchmodat(deep, "f", 0640, 0));
    out.call("chown", ::fchownat(deep, "f", 1, 2, AT_SYMLINK_NOFOLLOW));
    const struct timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
    out.call("utimens", ::utimensat(deep, "f", times, AT_SYMLINK_NOFOLLOW));
    {
        struct stat st {};
        ::fstatat(deep, "f", &st, AT_SYMLINK_NOFOLLOW);
        out.note("times", std::to_string(st.st_atim.tv_sec) + " " + std::to_string(st.st_mtim.tv_sec));
    }
    out.note("stat after changes", statOf(deep, "f"));
    out.call("chown back", ::fchownat(deep, "f", 0, 0, AT_SYMLINK_NOFOLLOW));
    out.call("truncate by name", ::truncate(inDirectory(deep, "f").c_str(), 100));
    out.note("stat truncated", statOf(deep, "f"));
    out.call("setxattr", ::setxattr(inDirectory(deep, "f").c_str(), "user.deep", "value", 5, 0));
    char value[16] = {};
    out.call("getxattr", ::getxattr(inDirectory(deep, "f").c_str(), "user.deep", value, sizeof value));
    out.note("xattr", value);
    char names[256] = {};
    const ssize_t listed = ::listxattr(inDirectory(deep, "f").c_str(), names, sizeof names);
    out.call("listxattr", listed);
    out.note("has user.deep",
             listed > 0 && std::string(names, static_cast<std::size_t>(listed)).find("user.deep") != std::string::npos
                 ? "yes"
                 : "no");
    // The link's own attributes, never its target's.
    out.call("lgetxattr on the link", ::lgetxattr(inDirectory(deep, "link").c_str(), "user.deep", value, sizeof value));
    out.call("removexattr", ::removexattr(inDirectory(deep, "f").c_str(), "user.deep"));
    out.note("listing", listing(deep));
    struct statfs fs {};
    out.call("statfs", ::fstatfs(deep, &fs));
    out.call("rename within", ::renameat(deep, "f", deep, "g"));
    out.call("rename between", ::renameat(deep, "g", other, "f"));
    out.call("link between", ::linkat(other, "f", deep, "h", 0));
    out.note("stat linked", statOf(deep, "h"));
    out.call("exchange", ::renameat2(deep, "h", other, "f", RENAME_EXCHANGE));
    out.call("unlink", ::unlinkat(other, "f", 0));
    out.note("stat after unlink", statOf(deep, "h"));
    {
        // Removed while open: still read through its open, gone once closed.
        const int open = ::openat(deep, "h", O_RDONLY | O_CLOEXEC);
        out.call("unlink while open", ::unlinkat(deep, "h", 0));
        char first = 0;
        out.call("read after unlink", ::read(open, &first, 1));
        out.call("close after unlink", ::close(open));
    }
    out.call("unlink fifo", ::unlinkat(deep, "fifo", 0));
    out.call("unlink link", ::unlinkat(deep, "link", 0));
    out.note("listing at the end", listing(deep));
    return out.lines();
}

struct Place {
    const char* name;
    const char* folder;  // at the mount's root
    bool encrypted;
};

void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

const Place kPlaces[] = {
    {"PlainFolder", "PLAIN", false},
    {"EncryptedFolder", "SECRET", true},
};

// A mount under the standard settings (new files in C:\SECRET encrypted),
// the same deep directories below it and below a plain directory.
class LongPaths : public testing::TestWithParam<Place> {
protected:
    virtual std::vector<std::string> mountOptions() const { return {}; }

    void SetUp() override {
        const std::string reason = mounttest::mountUnavailableReason();
        if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
        ASSERT_TRUE(m_mount.start(mountOptions())) << m_mount.log();
        ASSERT_TRUE(m_mount.loadStandard());
        m_mountFd = ::open(m_mount.mounted().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        m_sourceFd = ::open(m_mount.source().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        m_plainFd = ::open(m_reference.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_mountFd, 0);
        ASSERT_GE(m_sourceFd, 0);
        ASSERT_GE(m_plainFd, 0);
        m_components.push_back(GetParam().folder);
        const std::vector<std::string> deeper = testsupport::componentsOfLength(PATH_MAX + 500);
        m_components.insert(m_components.end(), deeper.begin(), deeper.end());
    }
    void TearDown() override {
        if (m_sourceFd >= 0) {
            EXPECT_TRUE(testsupport::removeTree(m_sourceFd, GetParam().folder));
        }
        if (m_plainFd >= 0) {
            EXPECT_TRUE(testsupport::removeTree(m_plainFd, GetParam().folder));
        }
        for (const int fd : {m_mountFd, m_sourceFd, m_plainFd}) {
            if (fd >= 0) ::close(fd);
        }
    }

    // The deep directory and its sibling "other" (as deep) below `root`.
    std::pair<int, int> makeDeep(int root) {
        const int deep = testsupport::makeDirectories(root, m_components);
        EXPECT_GE(deep, 0) << std::strerror(errno);
        std::vector<std::string> other(m_components.begin(), m_components.end() - 1);
        other.push_back("other");
        const int second = testsupport::makeDirectories(root, other);
        EXPECT_GE(second, 0) << std::strerror(errno);
        return {deep, second};
    }

    mounttest::KlMount m_mount;
    testsupport::TempDir m_reference;
    int m_mountFd = -1;
    int m_sourceFd = -1;
    int m_plainFd = -1;
    std::vector<std::string> m_components;
};

TEST_P(LongPaths, EveryOperationDoesWhatItDoesInAPlainDirectory) {
    const Bytes content = testsupport::patternBytes(5000, 11);
    const auto [plainDeep, plainOther] = makeDeep(m_plainFd);
    const auto [mountDeep, mountOther] = makeDeep(m_mountFd);
    ASSERT_GE(plainDeep, 0);
    ASSERT_GE(mountDeep, 0);
    const std::vector<std::string> expected = exercise(plainDeep, plainOther, content);
    const std::vector<std::string> got = exercise(mountDeep, mountOther, content);
    EXPECT_EQ(got, expected);
    for (const int fd : {plainDeep, plainOther, mountDeep, mountOther}) ::close(fd);
    // Nothing hidden is left behind in SOURCE once the last open is gone.
    const int sourceDeep = testsupport::openDirectories(m_sourceFd, m_components);
    ASSERT_GE(sourceDeep, 0) << std::strerror(errno);
    EXPECT_TRUE(testsupport::waitFor([&] { return listing(sourceDeep) == ". .. "; })) << listing(sourceDeep);
    ::close(sourceDeep);
}

TEST_P(LongPaths, ServedFileAtDepthIsStoredAsTheRulesSay) {
    const Bytes content = testsupport::patternBytes(30000, 5);
    const auto [mountDeep, mountOther] = makeDeep(m_mountFd);
    ASSERT_GE(mountDeep, 0);
    ::close(mountOther);
    {
        const int fd = ::openat(mountDeep, "doc.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ASSERT_EQ(::close(fd), 0);
    }
    // Read back through the mount as written, at the size the program wrote.
    {
        const int fd = ::openat(mountDeep, "doc.txt", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Bytes back(content.size() + 100);
        back.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fd, back.data(), back.size()))));
        ::close(fd);
        EXPECT_EQ(back, content);
        struct stat st {};
        ASSERT_EQ(::fstatat(mountDeep, "doc.txt", &st, 0), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
    }
    ::close(mountDeep);
    // As stored in SOURCE: encrypted under the rules' key, or the bytes as
    // written.
    const int sourceDeep = testsupport::openDirectories(m_sourceFd, m_components);
    ASSERT_GE(sourceDeep, 0);
    const int stored = ::openat(sourceDeep, "doc.txt", O_RDONLY | O_CLOEXEC);
    ::close(sourceDeep);
    ASSERT_GE(stored, 0);
    Bytes bytes(content.size() + 100);
    bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(stored, bytes.data(), bytes.size()))));
    ::close(stored);
    if (!GetParam().encrypted) {
        EXPECT_EQ(bytes, content);
        return;
    }
    ASSERT_EQ(bytes.size(), content.size() + KORVELD_HEADER_SIZE);
    EXPECT_FALSE(std::equal(content.begin(), content.end(), bytes.begin() + KORVELD_HEADER_SIZE));
    // The library decrypts a copy of it (its own calls take a path).
    const std::string copy = m_reference.file("stored.copy");
    testsupport::writeFile(copy, bytes);
    EXPECT_EQ(mounttest::decryptWithLibrary(copy, mounttest::kKeyText, m_reference.file("scratch")), content);
}

INSTANTIATE_TEST_SUITE_P(Places, LongPaths, testing::ValuesIn(kPlaces), testsupport::caseName);

// Another user's requests through a mount of root's that lets others in:
// performed with that user's rights, the steps to a deep directory ask that
// user's search rights, and files get that user as their owner.
class LongPathsOfAnotherUser : public LongPaths {
protected:
    static constexpr uid_t kUser = 65534;  // nobody, in every passwd
    static constexpr gid_t kGroup = 65534;

    std::vector<std::string> mountOptions() const override { return {"-o", "allow_other,default_permissions"}; }

    // `work` in a child process of the user's, its lines back through a pipe.
    template <typename Work>
    static std::vector<std::string> asUser(Work work) {
        int out[2];
        if (::pipe(out) != 0) return {"pipe failed"};
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0)
                ::_exit(2);
            // /proc/self/fd is the process's own again (a change of user
            // makes it root's).
            (void)::prctl(PR_SET_DUMPABLE, 1);
            std::string text;
            for (const std::string& line : work()) text += line + "\n";
            const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::_exit(written ? 0 : 3);
        }
        ::close(out[1]);
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"the user's process failed"};
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
};

TEST_P(LongPathsOfAnotherUser, EveryOperationDoesWhatItDoesInAPlainDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const Bytes content = testsupport::patternBytes(7000, 13);
    const auto [plainDeep, plainOther] = makeDeep(m_plainFd);
    const auto [mountDeep, mountOther] = makeDeep(m_mountFd);
    ASSERT_GE(plainDeep, 0);
    ASSERT_GE(mountDeep, 0);
    for (const int fd : {plainDeep, plainOther, mountDeep, mountOther}) {
        ASSERT_EQ(::fchown(fd, kUser, kGroup), 0) << std::strerror(errno);
    }
    const std::vector<std::string> expected = asUser([&] { return exercise(plainDeep, plainOther, content); });
    const std::vector<std::string> got = asUser([&] { return exercise(mountDeep, mountOther, content); });
    EXPECT_EQ(got, expected);
    ASSERT_GT(expected.size(), 1U) << expected.front();
    for (const int fd : {plainDeep, plainOther, mountDeep, mountOther}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Places, LongPathsOfAnotherUser, testing::ValuesIn(kPlaces), testsupport::caseName);

}  // namespace
