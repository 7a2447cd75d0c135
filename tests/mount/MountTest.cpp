// The driver's decisions seen through a real mount: served, plain and refused
// files, the header of new files, sizes, truncation, links, the service off
// and the program's marker opens.

#include "library/include/korveld.h"
#include "platform/linux/MountMarkerSignal.h"
#include "tests/mount/KlMount.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Bytes;
using testsupport::patternBytes;
using testsupport::readFile;
using testsupport::writeFile;

class Mount : public mounttest::StandardMountTest {
protected:
    void SetUp() override {
        StandardMountTest::SetUp();
        if (setUpStopped()) return;
        ::mkdir(m_mount.source("SECRET").c_str(), 0755);
    }

    // A file the library encrypted with the driver's key, in SOURCE.
    Bytes libraryFile(const std::string& name, std::size_t size, std::uint32_t randomStart) {
        const Bytes plain = patternBytes(size, randomStart);
        writeFile(m_mount.source(name), plain);
        mounttest::encryptWithLibrary(m_mount.source(name), mounttest::kKeyText, mounttest::kKeyName);
        return plain;
    }

};

struct Reader {
    const char* name;
    const char* command;  // %s: the mounted file, %o: a file outside the mount
};

class MountReaders : public Mount, public testing::WithParamInterface<Reader> {};

TEST_P(MountReaders, ReadLibraryEncryptedFileAsPlain) {
    const Bytes plain = libraryFile("report.txt", 100000, 7);
    std::string command = GetParam().command;
    const std::string outside = m_mount.source("../copy.out");
    command.replace(command.find("%s"), 2, "'" + m_mount.mounted("report.txt") + "'");
    command.replace(command.find("%o"), 2, "'" + outside + "'");
    ASSERT_EQ(mounttest::run(command), 0) << command;
    EXPECT_EQ(readFile(outside), plain);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, MountReaders,
    testing::Values(Reader{"Cat", "cat %s > %o"}, Reader{"Cp", "cp %s %o"},
                    Reader{"Python", "python3 -c 'import sys; open(sys.argv[2],\"wb\").write(open(sys.argv[1],\"rb\").read())' %s %o"},
                    // A private mapping: the copy-on-write pages are the
                    // process's own and never reach the file.
                    Reader{"PythonPrivateMmap", "python3 -c 'import mmap,sys; f=open(sys.argv[1],\"rb\"); m=mmap.mmap(f.fileno(),0,access=mmap.ACCESS_COPY); open(sys.argv[2],\"wb\").write(m[:])' %s %o"},
                    Reader{"DdSmallBlocks", "dd if=%s of=%o bs=512 status=none"}),
    testsupport::caseName);

TEST_F(Mount, ServedFileShowsItsLogicalSizeAndNeverItsHeader) {
    const Bytes plain = libraryFile("served.bin", 5000, 3);
    EXPECT_EQ(sizeOf(m_mount.mounted("served.bin")), 5000);
    EXPECT_EQ(sizeOf(m_mount.source("served.bin")), 5040);
    const int fd = ::open(m_mount.mounted("served.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 5000);
    std::vector<std::uint8_t> tail(100);
    EXPECT_EQ(::pread(fd, tail.data(), tail.size(), 4990), 10) << "bytes past the logical end";
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 10, plain.end() - 10));
    ::close(fd);
}

TEST_F(Mount, NewFileInAMarkedPlaceIsStoredAsTheLibraryEncryptsIt) {
    const Bytes plain = patternBytes(30000, 11);
    writeFile(m_mount.mounted("SECRET/new.txt"), plain);
    EXPECT_EQ(sizeOf(m_mount.mounted("SECRET/new.txt")), 30000);

    const std::string stored = m_mount.source("SECRET/new.txt");
    ASSERT_EQ(sizeOf(stored), 30040);
    EXPECT_EQ(CHECKMARK(stored.c_str()), 20);
    char name[17] = {};
    ASSERT_EQ(GETFILEKEY(stored.c_str(), name), 0);
    EXPECT_EQ(std::string(name, 8), "PROJ    ");
    std::int16_t keyValue = 0;
    ASSERT_EQ(GET_FILE_KEY_VALUE(stored.c_str(), &keyValue), 0);
    EXPECT_EQ(keyValue, CONVERT_TO_WORD(mounttest::kKeyText));

    // The body equals what ENCRYPTION_BY_WORD makes of the plain data.
    const std::string expected = m_mount.source("../expected.bin");
    writeFile(expected, plain);
    const std::uint8_t level = 0;
    ASSERT_EQ(ENCRYPTION_BY_WORD(expected.c_str(), CONVERT_TO_WORD(mounttest::kKeyText), &level), 0);
    const Bytes storedBytes = readFile(stored);
    EXPECT_EQ(Bytes(storedBytes.begin() + 40, storedBytes.end()), readFile(expected));
    EXPECT_EQ(mounttest::decryptWithLibrary(stored, mounttest::kKeyText, m_mount.source("../scratch")), plain);
}

TEST_F(Mount, NewFileElsewhereIsStoredPlainAndAnEmptyMarkedOneHoldsJustTheHeader) {
    writeFile(m_mount.mounted("notes.txt"), testsupport::bytesOf("plain text"));
    EXPECT_EQ(readFile(m_mount.source("notes.txt")), testsupport::bytesOf("plain text"));

    const int fd = ::open(m_mount.mounted("SECRET/empty").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(sizeOf(m_mount.source("SECRET/empty")), 40);
    EXPECT_EQ(sizeOf(m_mount.mounted("SECRET/empty")), 0);
    EXPECT_TRUE(readFile(m_mount.mounted("SECRET/empty")).empty());
}

TEST_F(Mount, FileOfAnotherKeyIsRefusedAndLeftAsItWas) {
    writeFile(m_mount.source("theirs.txt"), patternBytes(2000, 5));
    mounttest::encryptWithLibrary(m_mount.source("theirs.txt"), mounttest::kOtherKeyText, "OTHER");
    const Bytes stored = readFile(m_mount.source("theirs.txt"));

    for (int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_TRUNC}) {
        errno = 0;
        const int fd = ::open(m_mount.mounted("theirs.txt").c_str(), flags);
        EXPECT_EQ(fd, -1) << "flags " << flags;
        EXPECT_EQ(errno, EACCES) << "flags " << flags;
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(readFile(m_mount.source("theirs.txt")), stored);
    EXPECT_NE(m_mount.log().find("encrypted with a different KEY"), std::string::npos) << m_mount.log();
}

TEST_F(Mount, BlowfishFilesProgramFilesAndCutHeadersAreSeenAsStored) {
    writeFile(m_mount.source("fish.dat"), patternBytes(3000, 9));
    ASSERT_EQ(BF_ENCRYPTION(m_mount.source("fish.dat").c_str(), "open sesame", 0, 1), 0);
    std::uint8_t name[16] = {'P', 'R', 'O', 'J', ' ', ' ', ' ', ' '};
    const std::uint8_t level = 0;
    ASSERT_EQ(ADDHEADER(m_mount.source("fish.dat").c_str(), name, &level, reinterpret_cast<const std::uint8_t*>("111"),
                        CONVERT_TO_WORD(mounttest::kKeyText)),
              0);
    libraryFile("tool.exe", 3000, 10);
    // A header cut short: too little to be one, so the file is plain.
    libraryFile("cut.txt", 3000, 11);
    const Bytes whole = readFile(m_mount.source("cut.txt"));
    writeFile(m_mount.source("cut.txt"), Bytes(whole.begin(), whole.begin() + 30));
    EXPECT_EQ(readFile(m_mount.mounted("cut.txt")), readFile(m_mount.source("cut.txt")));
    EXPECT_EQ(sizeOf(m_mount.mounted("cut.txt")), 30);
    for (const char* file : {"fish.dat", "tool.exe"}) {
        EXPECT_EQ(readFile(m_mount.mounted(file)), readFile(m_mount.source(file))) << file;
        EXPECT_EQ(sizeOf(m_mount.mounted(file)), sizeOf(m_mount.source(file))) << file;
    }
}

TEST_F(Mount, SizeFollowsWritesAndTruncationKeepsTheHeader) {
    const std::string file = m_mount.mounted("SECRET/grow.bin");
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    const Bytes data = patternBytes(1000, 2);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), 1000);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 1000);
    EXPECT_EQ(sizeOf(file), 1000);

    ASSERT_EQ(::ftruncate(fd, 10), 0);
    EXPECT_EQ(sizeOf(file), 10);
    EXPECT_EQ(sizeOf(m_mount.source("SECRET/grow.bin")), 50);
    ASSERT_EQ(::ftruncate(fd, 300), 0);  // lengthened: the gap reads as zeros
    Bytes back(400);
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), 300);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 10, data.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 10, back.begin() + 300, [](std::uint8_t b) { return b == 0; }));
    ::close(fd);

    ASSERT_EQ(::truncate(file.c_str(), 5), 0);
    EXPECT_EQ(sizeOf(file), 5);
    const int again = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(again, 0);
    ::close(again);
    EXPECT_EQ(sizeOf(file), 0);
    EXPECT_EQ(sizeOf(m_mount.source("SECRET/grow.bin")), 40);
    EXPECT_EQ(CHECKMARK(m_mount.source("SECRET/grow.bin").c_str()), 20);
}

TEST_F(Mount, ServedFileOfManyGigabytesIsReadAndWrittenAtItsFarEnd) {
    // A sparse stored file of 5 GiB: header and a short body from the
    // library, then cipher text placed at logical position 5 GiB. The mask
    // repeats every 128 positions, so the cipher of data at 5 GiB equals that
    // of the same data at position 0.
    constexpr std::int64_t kFar = 5LL << 30;
    libraryFile("SECRET/huge.bin", 100, 18);
    const std::string stored = m_mount.source("SECRET/huge.bin");
    const std::int16_t key = CONVERT_TO_WORD(mounttest::kKeyText);
    const std::uint8_t level = 0;
    auto cipherOf = [&](Bytes data) {
        const std::uint16_t size = static_cast<std::uint16_t>(data.size());
        ENCRYPT_DECRYPT(data.data(), &size, &key, &level);
        return data;
    };
    const Bytes far = patternBytes(256, 19);
    testsupport::writeAt(stored, 40 + kFar, cipherOf(far));
    EXPECT_EQ(sizeOf(m_mount.mounted("SECRET/huge.bin")), kFar + 256);

    const int fd = ::open(m_mount.mounted("SECRET/huge.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    Bytes back(256);
    ASSERT_EQ(::pread(fd, back.data(), back.size(), kFar), 256);
    EXPECT_EQ(back, far);
    const Bytes replacement = patternBytes(256, 20);
    ASSERT_EQ(::pwrite(fd, replacement.data(), replacement.size(), kFar), 256);
    ::close(fd);
    EXPECT_EQ(testsupport::readAt(stored, 40 + kFar, 256), cipherOf(replacement));
}

TEST_F(Mount, AppendingWritesAtTheLogicalEnd) {
    const Bytes first = libraryFile("log.txt", 100, 4);
    const int fd = ::open(m_mount.mounted("log.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "tail", 4), 4);
    ::close(fd);
    Bytes expected = first;
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(readFile(m_mount.mounted("log.txt")), expected);
}

TEST_F(Mount, HardLinkAndSymlinkServeTheSameFile) {
    const Bytes plain = libraryFile("SECRET/original.txt", 4000, 12);
    ASSERT_EQ(::link(m_mount.mounted("SECRET/original.txt").c_str(), m_mount.mounted("SECRET/hard.txt").c_str()), 0);
    ASSERT_EQ(::symlink("original.txt", m_mount.mounted("SECRET/soft.txt").c_str()), 0);
    for (const char* name : {"SECRET/hard.txt", "SECRET/soft.txt"}) {
        EXPECT_EQ(readFile(m_mount.mounted(name)), plain) << name;
        EXPECT_EQ(sizeOf(m_mount.mounted(name)), 4000) << name;
    }
    struct stat a {}, b {};
    ASSERT_EQ(::stat(m_mount.mounted("SECRET/original.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat(m_mount.mounted("SECRET/hard.txt").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    char target[64] = {};
    EXPECT_EQ(::readlink(m_mount.mounted("SECRET/soft.txt").c_str(), target, sizeof target - 1), 12);
}

TEST_F(Mount, SwitchedOffServiceShowsNewOpensAsStoredButKeepsServingOpenFiles) {
    const Bytes plain = libraryFile("both.txt", 1000, 13);
    const int before = ::open(m_mount.mounted("both.txt").c_str(), O_RDONLY);
    ASSERT_GE(before, 0);
    SET_TSR_ONOFF(0);
    ASSERT_EQ(IS_TSR_ACTIVE(), 0);
    EXPECT_EQ(readFile(m_mount.mounted("both.txt")), readFile(m_mount.source("both.txt")));
    Bytes back(1000);
    EXPECT_EQ(::pread(before, back.data(), back.size(), 0), 1000);
    EXPECT_EQ(back, plain);
    ::close(before);
    SET_TSR_ONOFF(1);
    EXPECT_EQ(readFile(m_mount.mounted("both.txt")), plain);
}

TEST_F(Mount, MarkerOpensExemptTheProgramUntilItsEnd) {
    const Bytes plain = libraryFile("doc.txt", 800, 14);
    // The markers need not exist: the opens fail, and the driver has seen them.
    EXPECT_LT(::open(m_mount.mounted("RWTKTGD.691").c_str(), O_RDONLY), 0);
    EXPECT_EQ(readFile(m_mount.mounted("doc.txt")), readFile(m_mount.source("doc.txt")));
    EXPECT_LT(::open(m_mount.mounted("RWTKTGD.690").c_str(), O_RDONLY), 0);
    EXPECT_EQ(readFile(m_mount.mounted("doc.txt")), plain);
    EXPECT_NE(::access(m_mount.source("RWTKTGD.691").c_str(), F_OK), 0) << "a marker was created in SOURCE";
}

TEST_F(Mount, ProgramSignalsFindTheMountAndExemptTheProgram) {
    const Bytes plain = libraryFile("sig.txt", 900, 15);
    platform::linux_backing::MountMarkerSignal signal;
    signal.programStarted();
    EXPECT_EQ(readFile(m_mount.mounted("sig.txt")), readFile(m_mount.source("sig.txt")));
    signal.programEnded();
    EXPECT_EQ(readFile(m_mount.mounted("sig.txt")), plain);
}

// A process of its own that signals at the mount's root like a running
// program, reads `file` whenever asked and answers whether it saw `expected`.
class MarkerProgram {
public:
    MarkerProgram(const std::string& root, const std::string& file, const Bytes& expected) {
        if (::pipe(m_ask) != 0 || ::pipe(m_answer) != 0) return;
        m_pid = ::fork();
        if (m_pid != 0) return;
        // The child: only system calls from here on.
        (void)!::open((root + "/RWTKTGD.691").c_str(), O_RDONLY);
        char order = 0;
        std::vector<std::uint8_t> seen(expected.size() + 1);
        while (::read(m_ask[0], &order, 1) == 1 && order == 'r') {
            char verdict = 'n';
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd >= 0) {
                const ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
                if (n == static_cast<ssize_t>(expected.size()) && std::equal(expected.begin(), expected.end(), seen.begin()))
                    verdict = 'y';
                ::close(fd);
            }
            (void)!::write(m_answer[1], &verdict, 1);
        }
        (void)!::open((root + "/RWTKTGD.690").c_str(), O_RDONLY);
        ::_exit(0);
    }
    ~MarkerProgram() { end(); }

    // Whether the program now reads `file` as `expected`.
    bool readsExpected() {
        char order = 'r', verdict = 0;
        if (m_pid <= 0 || ::write(m_ask[1], &order, 1) != 1 || ::read(m_answer[0], &verdict, 1) != 1) return false;
        return verdict == 'y';
    }
    // Signals the end and waits for the process.
    void end() {
        if (m_pid <= 0) return;
        const char order = 'e';
        (void)!::write(m_ask[1], &order, 1);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        for (int fd : {m_ask[0], m_ask[1], m_answer[0], m_answer[1]}) ::close(fd);
    }

private:
    pid_t m_pid = -1;
    int m_ask[2] = {-1, -1};
    int m_answer[2] = {-1, -1};
};

// Two programs on one mount: the second starts and ends during the first
// one's run, and the first keeps seeing files as stored until its own end.
TEST_F(Mount, TwoProgramsStayExemptEachUntilItsOwnEnd) {
    const Bytes plain = libraryFile("two.txt", 900, 16);
    const Bytes stored = readFile(m_mount.source("two.txt"));
    const std::string root = m_mount.mounted("");
    MarkerProgram first(root, m_mount.mounted("two.txt"), stored);
    ASSERT_TRUE(first.readsExpected()) << "the first program sees the file as stored";
    {
        MarkerProgram second(root, m_mount.mounted("two.txt"), stored);
        EXPECT_TRUE(second.readsExpected());
        second.end();
    }
    EXPECT_TRUE(first.readsExpected()) << "the second program's end took the first one's exemption";
    EXPECT_EQ(readFile(m_mount.mounted("two.txt")), plain) << "a process that never signalled";
    first.end();
    EXPECT_EQ(readFile(m_mount.mounted("two.txt")), plain);
}

TEST_F(Mount, RemovedOpenFileKeepsWorkingThroughItsHandle) {
    const std::string file = m_mount.mounted("SECRET/scratch.bin");
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    const Bytes data = patternBytes(5000, 17);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), 5000) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    Bytes back(5000);
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), 5000);
    EXPECT_EQ(back, data);
    // Its attributes stay with it and never land on SOURCE itself.
    (void)::fsetxattr(fd, "user.kind", "x", 1, 0);
    char value[4];
    EXPECT_LT(::getxattr(m_mount.source().c_str(), "user.kind", value, sizeof value), 0);
    ::close(fd);
    // The last handle gone, nothing of the file is left in SOURCE.
    for (int i = 0; i < 250 && mounttest::output("ls -A '" + m_mount.source("SECRET") + "'") != ""; ++i) ::usleep(20000);
    EXPECT_EQ(mounttest::output("ls -A '" + m_mount.source("SECRET") + "'"), "");
}

TEST_F(Mount, PassThroughOperationsWork) {
    const std::string dir = m_mount.mounted("tree");
    ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
    writeFile(m_mount.mounted("tree/a"), testsupport::bytesOf("a"));
    ASSERT_EQ(::rename(m_mount.mounted("tree/a").c_str(), m_mount.mounted("tree/b").c_str()), 0);
    ASSERT_EQ(::chmod(m_mount.mounted("tree/b").c_str(), 0600), 0);
    struct stat st {};
    ASSERT_EQ(::stat(m_mount.source("tree/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, m_mount.mounted("tree/b").c_str(), times, 0), 0);
    ASSERT_EQ(::stat(m_mount.source("tree/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 2000000);
    if (::setxattr(m_mount.mounted("tree/b").c_str(), "user.kind", "x", 1, 0) == 0) {
        char value[4] = {};
        EXPECT_EQ(::getxattr(m_mount.source("tree/b").c_str(), "user.kind", value, sizeof value), 1);
    } else {
        EXPECT_EQ(errno, ENOTSUP) << "SOURCE's file system refuses user xattrs";
    }
    EXPECT_EQ(mounttest::output("ls '" + dir + "'"), "b\n");
    ASSERT_EQ(::unlink(m_mount.mounted("tree/b").c_str()), 0);
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    EXPECT_NE(::access(m_mount.source("tree").c_str(), F_OK), 0);
    EXPECT_EQ(mounttest::run("flock '" + m_mount.mounted("notes.lock") + "' true"), 0);
}

}  // namespace
