// Another user's rights through a mount of root's with allow_other: a user
// who may write a file but not read it (-w- for others) opens it for writing
// alone, as on the plain directory, whether the file is served or plain; its
// bytes land encrypted in a served file and decrypt right; a read through
// that open fails (EBADF) and no byte of the file ever reaches the user; a
// user without the right to write is still refused.

#include "tests/mount/KlMount.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using mounttest::KlMount;
using mounttest::output;
using mounttest::run;
using testsupport::Bytes;
using testsupport::bytesOf;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

constexpr const char* kOriginal = "kept by root, forty-odd bytes of it: 0123456789\n";
constexpr const char* kWritten = "from_the_other_user";

// Opens argv[1] with the flags named by argv[2] ("write", "append",
// "truncate"), writes argv[3], tries a read through the same open and says
// what each step gave; errors by their names.
constexpr const char* kWriterScript = R"PY(
import errno, os, sys
path, how, text = sys.argv[1], sys.argv[2], sys.argv[3]
flags = {'write': os.O_WRONLY, 'append': os.O_WRONLY | os.O_APPEND, 'truncate': os.O_WRONLY | os.O_TRUNC}[how]
try:
    fd = os.open(path, flags)
except OSError as e:
    print('open', errno.errorcode[e.errno]); sys.exit(0)
print('open ok')
print('wrote', os.write(fd, text.encode()))
for step in ('read', 'pread'):
    try:
        got = os.read(fd, 4096) if step == 'read' else os.pread(fd, 4096, 0)
        print(step, 'gave', len(got), 'bytes')
    except OSError as e:
        print(step, errno.errorcode[e.errno])
os.close(fd)
)PY";

// A user made for these tests and removed after them. useradd and userdel
// fail while another program holds the lock of /etc/passwd (other tests
// make users of their own at the same time): each is tried a few times.
class WriterUser {
public:
    WriterUser() : m_name("kluid" + std::to_string(::getpid() % 100000)) {
        (void)run("userdel " + m_name + " >/dev/null 2>&1");
        m_made = retried("useradd -M -N -g nogroup -s /bin/sh " + m_name);
        if (const passwd* pw = m_made ? ::getpwnam(m_name.c_str()) : nullptr) m_uid = pw->pw_uid;
    }
    ~WriterUser() {
        if (m_made) (void)retried("userdel " + m_name);
    }
    WriterUser(const WriterUser&) = delete;
    WriterUser& operator=(const WriterUser&) = delete;
    bool made() const { return m_made && m_uid != 0; }
    const std::string& name() const { return m_name; }
    // A command line run as this user; its standard output and error.
    std::string runs(const std::string& command) const {
        return output("runuser -u " + m_name + " -- sh -c " + quoted(command) + " 2>&1");
    }

private:
    static bool retried(const std::string& command) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (run(command + " >/dev/null 2>&1") == 0) return true;
            ::usleep(100 * 1000);
        }
        return false;
    }

    std::string m_name;
    bool m_made = false;
    uid_t m_uid = 0;
};

enum class Kind { Served, Plain };
enum class How { Write, Append, Truncate };

struct WriteCase {
    const char* name;
    Kind kind;
    How how;
};

const char* howWord(How how) {
    switch (how) {
        case How::Write:
            return "write";
        case How::Append:
            return "append";
        case How::Truncate:
            return "truncate";
    }
    return "";
}

// What the file holds after kWritten went in as `how` says.
std::string expectedAfter(How how) {
    const std::string original = kOriginal;
    const std::string written = kWritten;
    switch (how) {
        case How::Write:
            return written + original.substr(written.size());
        case How::Append:
            return original + written;
        case How::Truncate:
            return written;
    }
    return {};
}

class OtherUserAccess : public testing::Test {
protected:
    void SetUp() override {
        const std::string reason = mounttest::mountUnavailableReason();
        if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
        if (run("command -v runuser >/dev/null && command -v useradd >/dev/null && command -v python3 >/dev/null") != 0)
            GTEST_SKIP() << "runuser, useradd or python3 is missing";
        ASSERT_TRUE(m_user.made()) << "useradd " << m_user.name() << " failed";
        ASSERT_EQ(::chmod(m_mount.source("..").c_str(), 0755), 0);
        ASSERT_EQ(::chmod(m_mount.source().c_str(), 0777), 0);
        ASSERT_EQ(::mkdir(m_mount.source("SECRET").c_str(), 0777), 0);
        ASSERT_EQ(::chmod(m_mount.source("SECRET").c_str(), 0777), 0);
        ASSERT_TRUE(m_mount.start({"-o", "allow_other,default_permissions"})) << m_mount.log();
        ASSERT_TRUE(m_mount.loadStandard());
        m_script = m_mount.source("../writer.py");
        testsupport::writeFile(m_script, bytesOf(kWriterScript));
        ASSERT_EQ(::chmod(m_script.c_str(), 0644), 0);
    }

    // A file of root's through the mount (encrypted where the rules say so)
    // with `mode`; its name below the mount.
    std::string rootFile(Kind kind, const std::string& name, mode_t mode) {
        const std::string relative = (kind == Kind::Served ? "SECRET/" : "") + name;
        testsupport::writeFile(m_mount.mounted(relative), bytesOf(kOriginal));
        EXPECT_EQ(::chmod(m_mount.mounted(relative).c_str(), mode), 0);
        const Bytes stored = testsupport::readFile(m_mount.source(relative));
        EXPECT_EQ(stored.size(), std::string(kOriginal).size() + (kind == Kind::Served ? 40U : 0U)) << relative;
        return relative;
    }

    std::string writes(const std::string& relative, How how) const {
        return m_user.runs("python3 " + quoted(m_script) + " " + quoted(m_mount.mounted(relative)) + " " +
                           howWord(how) + " " + kWritten);
    }

    // What SOURCE holds of `relative`, as the program sees it: decrypted
    // with the library where it is served.
    std::string storedPlain(Kind kind, const std::string& relative) const {
        const Bytes stored = testsupport::readFile(m_mount.source(relative));
        if (kind == Kind::Plain) return std::string(stored.begin(), stored.end());
        const Bytes plain =
            mounttest::decryptWithLibrary(m_mount.source(relative), mounttest::kKeyText, m_mount.source("../copy"));
        return std::string(plain.begin(), plain.end());
    }

    WriterUser m_user;
    KlMount m_mount;
    std::string m_script;
};

class WriteOnlyOpen : public OtherUserAccess, public testing::WithParamInterface<WriteCase> {};

TEST_P(WriteOnlyOpen, OfAFileTheUserMayWriteButNotReadSucceedsAndNeverReads) {
    const WriteCase& c = GetParam();
    const std::string relative = rootFile(c.kind, "for-others.txt", 0602);

    const std::string seen = writes(relative, c.how);
    EXPECT_EQ(seen, "open ok\nwrote " + std::to_string(std::string(kWritten).size()) + "\nread EBADF\npread EBADF\n");
    EXPECT_EQ(m_user.runs("cat " + quoted(m_mount.mounted(relative)) + " >/dev/null; echo $?"),
              "cat: " + m_mount.mounted(relative) + ": Permission denied\n1\n");

    const std::string expected = expectedAfter(c.how);
    EXPECT_EQ(storedPlain(c.kind, relative), expected);
    if (c.kind == Kind::Served) {
        const Bytes stored = testsupport::readFile(m_mount.source(relative));
        ASSERT_EQ(stored.size(), expected.size() + 40);
        EXPECT_EQ(std::string(stored.begin() + 40, stored.end()).find(kWritten), std::string::npos)
            << "the user's bytes are stored encrypted";
    }
    EXPECT_EQ(testsupport::readFile(m_mount.mounted(relative)), bytesOf(expected)) << "root reads them back";
    // The size the user sees is the one root sees, without the header.
    EXPECT_EQ(m_user.runs("stat -c %s " + quoted(m_mount.mounted(relative))), std::to_string(expected.size()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(m_mount.source(relative).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0602U) << "the mode stays";
}

const WriteCase kWriteCases[] = {
    {"ServedAtTheStart", Kind::Served, How::Write},
    {"ServedAppended", Kind::Served, How::Append},
    {"ServedTruncated", Kind::Served, How::Truncate},
    {"PlainAtTheStart", Kind::Plain, How::Write},
    {"PlainAppended", Kind::Plain, How::Append},
    {"PlainTruncated", Kind::Plain, How::Truncate},
};
INSTANTIATE_TEST_SUITE_P(OtherUser, WriteOnlyOpen, testing::ValuesIn(kWriteCases), testsupport::caseName);

// truncate(2) by name asks the right to write alone.
TEST_F(OtherUserAccess, TruncateByNameNeedsOnlyTheRightToWrite) {
    for (const Kind kind : {Kind::Served, Kind::Plain}) {
        const std::string relative = rootFile(kind, "cut.txt", 0602);
        EXPECT_EQ(m_user.runs("truncate -s 7 " + quoted(m_mount.mounted(relative)) + "; echo $?"), "0\n") << relative;
        EXPECT_EQ(storedPlain(kind, relative), std::string(kOriginal).substr(0, 7)) << relative;
    }
}

// Without the right to write the user is refused as on the plain
// directory, and the file stays as it was.
TEST_F(OtherUserAccess, UserWithoutTheRightToWriteIsRefused) {
    for (const Kind kind : {Kind::Served, Kind::Plain}) {
        for (const mode_t mode : {mode_t{0604}, mode_t{0600}}) {
            const std::string relative = rootFile(kind, "kept-" + std::to_string(mode) + ".txt", mode);
            const Bytes before = testsupport::readFile(m_mount.source(relative));
            for (const How how : {How::Write, How::Append, How::Truncate})
                EXPECT_EQ(writes(relative, how), "open EACCES\n") << relative << " " << howWord(how);
            EXPECT_EQ(m_user.runs("truncate -s 0 " + quoted(m_mount.mounted(relative)) + " >/dev/null 2>&1; echo $?"),
                      "1\n")
                << relative;
            EXPECT_EQ(testsupport::readFile(m_mount.source(relative)), before) << relative;
        }
    }
}

// The size stat shows of a served file is the same whoever asks, also a
// user who may not read the file: the mount reads the header with its own
// rights, and none of its bytes reach the user.
TEST_F(OtherUserAccess, StatShowsTheSameSizeToAUserWhoMayNotRead) {
    for (const mode_t mode : {mode_t{0600}, mode_t{0602}, mode_t{0}}) {
        // Encrypted beside the mount, so that the mount holds nothing of it.
        const std::string relative = "SECRET/beside-" + std::to_string(mode) + ".txt";
        testsupport::writeFile(m_mount.source(relative), bytesOf(kOriginal));
        mounttest::encryptWithLibrary(m_mount.source(relative), mounttest::kKeyText, mounttest::kKeyName);
        ASSERT_EQ(::chmod(m_mount.source(relative).c_str(), mode), 0);
        const std::string plainSize = std::to_string(std::string(kOriginal).size()) + "\n";
        EXPECT_EQ(m_user.runs("stat -c %s " + quoted(m_mount.mounted(relative))), plainSize) << relative;
        EXPECT_EQ(m_user.runs("cat " + quoted(m_mount.mounted(relative)) + " >/dev/null 2>&1; echo $?"), "1\n");
        EXPECT_EQ(output("stat -c %s " + quoted(m_mount.mounted(relative))), plainSize) << relative;
    }
    // Nor does a name that is no regular file get opened on the mount's
    // account: a FIFO's stat answers at once.
    ASSERT_EQ(::mkfifo(m_mount.source("SECRET/fifo").c_str(), 0600), 0);
    EXPECT_EQ(m_user.runs("timeout 10 stat -c %F " + quoted(m_mount.mounted("SECRET/fifo"))), "fifo\n");
}

// An open of access mode 3 (neither reading nor writing, for ioctls) opens
// an existing file as on the plain directory; no byte moves through it.
TEST_F(OtherUserAccess, OpenOfAccessModeThreeSucceedsAndMovesNoBytes) {
    constexpr const char* kScript = R"PY(
import errno, os, sys
fd = os.open(sys.argv[1], 3)
for step in ('read', 'write'):
    try:
        os.read(fd, 10) if step == 'read' else os.write(fd, b'x')
        print(step, 'ok')
    except OSError as e:
        print(step, errno.errorcode[e.errno])
os.close(fd)
)PY";
    const std::string script = m_mount.source("../mode3.py");
    testsupport::writeFile(script, bytesOf(kScript));
    for (const Kind kind : {Kind::Served, Kind::Plain}) {
        const std::string relative = rootFile(kind, "mode3.txt", 0644);
        const Bytes before = testsupport::readFile(m_mount.source(relative));
        EXPECT_EQ(output("python3 " + quoted(script) + " " + quoted(m_mount.mounted(relative)) + " 2>&1"),
                  "read EBADF\nwrite EBADF\n")
            << relative;
        EXPECT_EQ(testsupport::readFile(m_mount.source(relative)), before) << relative;
    }
}

// The kernel keeps each name of a file apart; a change through one name
// shows at once through the others, as on the plain directory where they
// are one file.
TEST_F(OtherUserAccess, HardLinksShowOneFileThroughEveryName) {
    const auto attributes = [&](const std::string& relative) {
        return output("stat -c '%h %a %U' " + quoted(m_mount.mounted(relative)) + " 2>&1");
    };
    for (const Kind kind : {Kind::Served, Kind::Plain}) {
        const std::string first = rootFile(kind, "first.txt", 0644);
        const std::string second = first.substr(0, first.size() - 9) + "second.txt";
        const std::string third = first.substr(0, first.size() - 9) + "third.txt";
        // Each name's attributes are in the kernel's cache before each change.
        EXPECT_EQ(attributes(first), "1 644 root\n");
        ASSERT_EQ(::link(m_mount.mounted(first).c_str(), m_mount.mounted(second).c_str()), 0) << first;
        EXPECT_EQ(attributes(first), "2 644 root\n") << first;
        EXPECT_EQ(attributes(second), "2 644 root\n") << second;
        ASSERT_EQ(::link(m_mount.mounted(first).c_str(), m_mount.mounted(third).c_str()), 0);
        EXPECT_EQ(attributes(second), "3 644 root\n") << second;
        ASSERT_EQ(::chmod(m_mount.mounted(second).c_str(), 0640), 0);
        EXPECT_EQ(attributes(first), "3 640 root\n") << first;
        ASSERT_EQ(::chown(m_mount.mounted(third).c_str(), ::getpwnam(m_user.name().c_str())->pw_uid, -1), 0);
        EXPECT_EQ(attributes(first), "3 640 " + m_user.name() + "\n") << first;
        ASSERT_EQ(::unlink(m_mount.mounted(first).c_str()), 0);
        EXPECT_EQ(attributes(second), "2 640 " + m_user.name() + "\n") << second;
        // Another file put in the place of one of the names.
        const std::string other = rootFile(kind, "other.txt", 0600);
        EXPECT_EQ(attributes(third), "2 640 " + m_user.name() + "\n") << third;
        ASSERT_EQ(::rename(m_mount.mounted(other).c_str(), m_mount.mounted(second).c_str()), 0);
        EXPECT_EQ(attributes(third), "1 640 " + m_user.name() + "\n") << third;
        EXPECT_EQ(attributes(second), "1 600 root\n") << second;
        EXPECT_EQ(testsupport::readFile(m_mount.mounted(third)), bytesOf(kOriginal)) << third;
        ASSERT_EQ(::unlink(m_mount.mounted(second).c_str()), 0);
        ASSERT_EQ(::unlink(m_mount.mounted(third).c_str()), 0);
    }
}

}  // namespace
