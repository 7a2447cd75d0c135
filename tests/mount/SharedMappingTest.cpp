// Served files through the page cache: shared mappings written and read
// back, SQLite in WAL mode with a writer killed in the middle of a
// transaction, and a process that the driver exempts, which sees files as
// stored beside others that read them plain through the cache.
//
// The tests run in a mount namespace of their own, so that the marker opens
// of programs elsewhere on the machine (every tessaro process signals at the
// root of every kl386 mount it can see) cannot exempt a process here and
// take the page cache away in the middle of a test.

#include "library/include/korveld.h"
#include "platform/fuse/SourceFileVersion.h"
#include "tests/mount/KlMount.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Bytes;
using testsupport::patternBytes;
using testsupport::readFile;
using testsupport::writeFile;

class PrivateMounts : public testing::Environment {
public:
    void SetUp() override {
        if (::unshare(CLONE_NEWNS) == 0) (void)::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
};

const testing::Environment* const g_privateMounts = testing::AddGlobalTestEnvironment(new PrivateMounts);

class SharedMapping : public mounttest::StandardMountTest {
protected:
    void SetUp() override {
        StandardMountTest::SetUp();
        if (setUpStopped()) return;
        ASSERT_EQ(::mkdir(m_mount.mounted("SECRET").c_str(), 0755), 0);
    }

    bool have(const char* program) { return mounttest::run(std::string("command -v ") + program + " >/dev/null") == 0; }

    // Runs a Python script (written next to SOURCE) with arguments; its exit
    // status.
    int python(const std::string& name, const char* script, const std::string& arguments) {
        const std::string path = m_mount.source("../" + name + ".py");
        writeFile(path, testsupport::bytesOf(script));
        return mounttest::run("exec python3 '" + path + "' " + arguments);
    }

    Bytes decrypted(const std::string& relative) {
        return mounttest::decryptWithLibrary(m_mount.source(relative), mounttest::kKeyText,
                                             m_mount.source("../scratch"));
    }

    static std::string quoted(const std::string& text) { return "'" + text + "'"; }
};

// ---------------------------------------------------------------- mappings

struct MappedCase {
    const char* name;
    std::size_t size;     // of the file, written through the mount first
    std::size_t changes;  // bytes changed through the mapping, spread over the file
    bool msync;           // the script syncs before it unmaps; else munmap and close write back
};

class MappedWrites : public SharedMapping, public testing::WithParamInterface<MappedCase> {};

// Writes through a shared mapping at spread-out offsets, reads them back
// through read() on a second open while the mapping is still there, then
// unmaps. Prints what differs.
constexpr const char* kMappedScript = R"PY(
import mmap, os, random, sys
path, changes, sync, out = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4]
fd = os.open(path, os.O_RDWR)
size = os.fstat(fd).st_size
m = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
expected = bytearray(m[:])
rng = random.Random(size)
for i in range(changes):
    at = rng.randrange(0, size)
    value = rng.randrange(0, 256)
    m[at] = value
    expected[at] = value
other = os.open(path, os.O_RDONLY)
if os.pread(other, size, 0) != bytes(expected):
    sys.exit("read() on another open does not see what the mapping wrote")
if sync:
    m.flush()
m.close()
os.close(fd)
if os.pread(other, size + 100, 0) != bytes(expected):
    sys.exit("read() after munmap differs")
os.close(other)
open(out, "wb").write(expected)
)PY";

TEST_P(MappedWrites, LandInTheStoredFileEncrypted) {
    const MappedCase& c = GetParam();
    const std::string file = m_mount.mounted("SECRET/mapped.bin");
    writeFile(file, patternBytes(c.size, 31));
    const std::string expected = m_mount.source("../expected.bin");
    ASSERT_EQ(python("mapped", kMappedScript,
                     quoted(file) + " " + std::to_string(c.changes) + " " + (c.msync ? "1 " : "0 ") + quoted(expected)),
              0);
    const Bytes plain = readFile(expected);
    ASSERT_EQ(plain.size(), c.size);
    EXPECT_EQ(readFile(file), plain);
    EXPECT_EQ(sizeOf(file), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(sizeOf(m_mount.source("SECRET/mapped.bin")), static_cast<std::int64_t>(c.size + 40));
    EXPECT_EQ(decrypted("SECRET/mapped.bin"), plain);
}

INSTANTIATE_TEST_SUITE_P(Files, MappedWrites,
                         testing::Values(MappedCase{"OddSizeSynced", 10007, 300, true},
                                         MappedCase{"OddSizeUnmappedOnly", 10007, 300, false},
                                         MappedCase{"WholePagesSynced", 4096 * 8, 2000, true},
                                         MappedCase{"SmallerThanAPage", 100, 20, false},
                                         MappedCase{"SeveralMegabytes", 3 * 1024 * 1024 + 5, 5000, true}),
                         testsupport::caseName);

TEST_F(SharedMapping, MappingOfALibraryEncryptedFileReadsPlainAndWritesBack) {
    const Bytes plain = patternBytes(20000, 41);
    writeFile(m_mount.source("SECRET/lib.bin"), plain);
    mounttest::encryptWithLibrary(m_mount.source("SECRET/lib.bin"), mounttest::kKeyText, mounttest::kKeyName);
    const int fd = ::open(m_mount.mounted("SECRET/lib.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, plain.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    auto* bytes = static_cast<std::uint8_t*>(map);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), bytes)) << "the mapping shows the plain bytes";
    Bytes changed = plain;
    for (std::size_t at = 7; at < changed.size(); at += 997) changed[at] = bytes[at] = static_cast<std::uint8_t>(at);
    ASSERT_EQ(::msync(map, plain.size(), MS_SYNC), 0);
    ASSERT_EQ(::munmap(map, plain.size()), 0);
    ::close(fd);
    EXPECT_EQ(readFile(m_mount.mounted("SECRET/lib.bin")), changed);
    EXPECT_EQ(decrypted("SECRET/lib.bin"), changed);
}

TEST_F(SharedMapping, WriteThroughReadIsSeenByTheMapping) {
    const std::string file = m_mount.mounted("SECRET/both.bin");
    writeFile(file, patternBytes(9000, 43));
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, 9000, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    const int writer = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::pwrite(writer, "CHANGED", 7, 5000), 7);
    ::close(writer);
    EXPECT_EQ(std::memcmp(static_cast<const char*>(map) + 5000, "CHANGED", 7), 0);
    ::munmap(map, 9000);
    ::close(fd);
    Bytes expected = patternBytes(9000, 43);
    std::memcpy(expected.data() + 5000, "CHANGED", 7);
    EXPECT_EQ(decrypted("SECRET/both.bin"), expected);
}

// The kernel keeps a page cache for each name of a file: a write through one
// name must show through the other at its next open, even while an open of
// the first keeps the cache.
TEST_F(SharedMapping, AFileOfTwoNamesIsReadAfreshThroughEachAtItsOpen) {
    const std::string first = m_mount.mounted("SECRET/one.bin");
    const std::string second = m_mount.mounted("SECRET/two.bin");
    writeFile(first, patternBytes(6000, 55));
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0) << std::strerror(errno);
    const int held = ::open(first.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    EXPECT_EQ(readFile(second), patternBytes(6000, 55));
    const Bytes next = patternBytes(6000, 56);
    ASSERT_EQ(::pwrite(held, next.data(), next.size(), 0), 6000);
    EXPECT_EQ(readFile(second), next);
    ::close(held);
}

// Writes "NEW!" over the first bytes of a file of 8192 and "tail" after
// them through `writer`, closes it, and expects an open `reader` of the
// file's `which` name `name`, and a stat of that name, to show both at once.
void writeAndSeeThroughTheOtherName(int writer, int reader, const std::string& name, const std::string& which) {
    ASSERT_EQ(::pwrite(writer, "NEW!", 4, 0), 4);
    ASSERT_EQ(::pwrite(writer, "tail", 4, 8192), 4);
    ::close(writer);
    char head[4] = {};
    ASSERT_EQ(::pread(reader, head, sizeof head, 0), 4);
    EXPECT_EQ(std::string(head, 4), "NEW!") << "the " << which << " name's open read the old bytes";
    struct stat opened {}, named {};
    ASSERT_EQ(::fstat(reader, &opened), 0);
    ASSERT_EQ(::stat(name.c_str(), &named), 0);
    EXPECT_EQ(opened.st_size, 8196) << "fstat of the " << which << " name's open";
    EXPECT_EQ(named.st_size, 8196) << "stat of the " << which << " name";
}

// ... and at once through an open of the other that is under way, and
// through a stat of it, as on the file system below: its bytes, its size.
TEST_F(SharedMapping, AWriteThroughOneNameShowsAtOnceThroughTheOther) {
    for (const std::string folder : {"", "SECRET/"}) {
        SCOPED_TRACE(folder.empty() ? "plain" : "served");
        const std::string first = m_mount.mounted(folder + "first.bin");
        const std::string second = m_mount.mounted(folder + "second.bin");
        writeFile(first, patternBytes(8192, 61));
        ASSERT_EQ(::link(first.c_str(), second.c_str()), 0) << std::strerror(errno);
        const int reader = ::open(second.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        char head[4] = {};
        ASSERT_EQ(::pread(reader, head, sizeof head, 0), 4);
        struct stat before {};
        ASSERT_EQ(::fstat(reader, &before), 0);
        ASSERT_EQ(before.st_size, 8192);
        const int writer = ::open(first.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ASSERT_NO_FATAL_FAILURE(writeAndSeeThroughTheOtherName(writer, reader, second, "other"));
        char tail[4] = {};
        EXPECT_EQ(::pread(reader, tail, sizeof tail, 8192), 4);
        EXPECT_EQ(std::string(tail, 4), "tail");
        ::close(reader);
    }
}

// ... also through an open made before the file had its second name.
TEST_F(SharedMapping, AWriteThroughAnOpenOlderThanTheLinkShowsThroughTheNewName) {
    for (const std::string folder : {"", "SECRET/"}) {
        SCOPED_TRACE(folder.empty() ? "plain" : "served");
        const std::string first = m_mount.mounted(folder + "early.bin");
        const std::string second = m_mount.mounted(folder + "late.bin");
        writeFile(first, patternBytes(8192, 62));
        const int writer = ::open(first.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::link(first.c_str(), second.c_str()), 0) << std::strerror(errno);
        const int reader = ::open(second.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        char head[4] = {};
        ASSERT_EQ(::pread(reader, head, sizeof head, 0), 4);
        struct stat before {};
        ASSERT_EQ(::stat(second.c_str(), &before), 0);
        ASSERT_NO_FATAL_FAILURE(writeAndSeeThroughTheOtherName(writer, reader, second, "new"));
        ::close(reader);
    }
}

// A file removed after its opens ended leaves nothing behind that could
// keep a new file off the page cache, even when SOURCE gives the new file
// the removed one's inode and the new one is seen the other way (plain
// against served).
struct ReusedInodeCase {
    const char* name;
    const char* first;   // made, mapped, written, closed and removed
    const char* second;  // made next, taking the first one's inode
};

class ReusedInode : public SharedMapping, public testing::WithParamInterface<ReusedInodeCase> {
protected:
    // Writes `size` bytes to a new file, changes every 97th through a shared
    // mapping; the file's inode in SOURCE, or 0 when the mapping failed.
    ino_t makeAndMap(const std::string& relative, std::size_t size, Bytes& expected) {
        const std::string file = m_mount.mounted(relative);
        expected = patternBytes(size, 71);
        writeFile(file, expected);
        const int fd = ::open(file.c_str(), O_RDWR);
        if (fd < 0) return 0;
        void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            ADD_FAILURE() << relative << ": " << std::strerror(errno);
            ::close(fd);
            return 0;
        }
        auto* bytes = static_cast<std::uint8_t*>(map);
        for (std::size_t at = 0; at < size; at += 97) expected[at] = bytes[at] = static_cast<std::uint8_t>(~bytes[at]);
        (void)::munmap(map, size);
        ::close(fd);
        struct stat st {};
        return ::stat(m_mount.source(relative).c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_P(ReusedInode, NewFileIsMappedAndWrittenBack) {
    const ReusedInodeCase& c = GetParam();
    bool reused = false;
    for (int round = 0; round < 20; ++round) {
        Bytes first;
        const ino_t removed = makeAndMap(c.first, 5000, first);
        ASSERT_NE(removed, 0U);
        EXPECT_EQ(readFile(m_mount.mounted(c.first)), first);
        ASSERT_EQ(::unlink(m_mount.mounted(c.first).c_str()), 0) << std::strerror(errno);
        Bytes second;
        const ino_t made = makeAndMap(c.second, 7000, second);
        ASSERT_NE(made, 0U) << "round " << round;
        EXPECT_EQ(readFile(m_mount.mounted(c.second)), second);
        const bool servedSecond = std::string_view(c.second).starts_with("SECRET/");
        EXPECT_EQ(servedSecond ? decrypted(c.second) : readFile(m_mount.source(c.second)), second);
        ASSERT_EQ(::unlink(m_mount.mounted(c.second).c_str()), 0) << std::strerror(errno);
        reused = reused || made == removed;
    }
    if (!reused) GTEST_SKIP() << "SOURCE never gave a removed file's inode to the next one";
}

INSTANTIATE_TEST_SUITE_P(Views, ReusedInode,
                         testing::Values(ReusedInodeCase{"PlainThenServed", "plain.bin", "SECRET/served.bin"},
                                         ReusedInodeCase{"ServedThenPlain", "SECRET/served.bin", "plain.bin"},
                                         ReusedInodeCase{"ServedThenServed", "SECRET/one.bin", "SECRET/two.bin"}),
                         testsupport::caseName);

// ------------------------------------------------------------------ SQLite

// Many transactions in WAL mode, then one left open when the process is
// killed: what it wrote must not count, what was committed must.
constexpr const char* kWalWriterScript = R"PY(
import os, signal, sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
if db.execute("PRAGMA journal_mode=wal").fetchone()[0] != "wal":
    sys.exit("no WAL mode")
db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB)")
for i in range(400):
    db.execute("BEGIN")
    db.execute("INSERT INTO t(body) VALUES (randomblob(?))", (100 + i * 37 % 3000,))
    if i % 5 == 0:
        db.execute("UPDATE t SET body = randomblob(length(body)) WHERE id % 11 = ?", (i % 11,))
    db.execute("COMMIT")
db.execute("BEGIN")
for i in range(300):
    db.execute("INSERT INTO t(body) VALUES (randomblob(2000))")
db.execute("DELETE FROM t WHERE id < 50")
os.kill(os.getpid(), signal.SIGKILL)
)PY";

TEST_F(SharedMapping, SqliteInWalModeSurvivesAWriterKilledInATransaction) {
    if (mounttest::run("python3 -c 'import sqlite3' 2>/dev/null") != 0) GTEST_SKIP() << "Python has no sqlite3";
    if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    const std::string db = m_mount.mounted("SECRET/wal.db");
    const int status = python("walwriter", kWalWriterScript, quoted(db));
    ASSERT_NE(status, 0) << "the writer was to be killed";
    ASSERT_TRUE(std::filesystem::exists(m_mount.mounted("SECRET/wal.db-wal"))) << "no write-ahead log";
    EXPECT_EQ(CHECKMARK(m_mount.source("SECRET/wal.db").c_str()), 20);
    EXPECT_EQ(CHECKMARK(m_mount.source("SECRET/wal.db-wal").c_str()), 20);
    EXPECT_EQ(CHECKMARK(m_mount.source("SECRET/wal.db-shm").c_str()), 20);

    // The stored files, decrypted outside the mount, are a sound database
    // in their own right, with the killed transaction left out.
    const std::string copy = m_mount.source("../copy");
    std::filesystem::create_directories(copy);
    for (const char* suffix : {"", "-wal", "-shm"})
        writeFile(copy + "/wal.db" + suffix, decrypted(std::string("SECRET/wal.db") + suffix));
    EXPECT_EQ(mounttest::output("sqlite3 '" + copy + "/wal.db' 'PRAGMA integrity_check; SELECT count(*) FROM t;'"),
              "ok\n400\n");

    EXPECT_EQ(mounttest::output("sqlite3 '" + db + "' 'PRAGMA integrity_check; SELECT count(*) FROM t;'"), "ok\n400\n");
    ASSERT_EQ(
        mounttest::run("sqlite3 '" + db +
                       "' 'INSERT INTO t(body) VALUES (zeroblob(10)); PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null"),
        0);
    EXPECT_EQ(mounttest::output("sqlite3 '" + db +
                                "' 'PRAGMA journal_mode; PRAGMA integrity_check; SELECT count(*) FROM t;'"),
              "wal\nok\n401\n");
}

// ------------------------------------------------------ the exempt process

// A process that the driver exempts, driven step by step: it opens the
// exemption marker at the mount's root and answers each line of its
// standard input with one line in its output file.
//   stat NAME                 the size stat shows it
//   read NAME COPY            copies what it reads of NAME to COPY; "done"
//   open NAME                 opens NAME for writing; "done"
//   write NAME FROM AT COUNT  writes COUNT bytes of the file FROM, taken at
//                             AT, at AT of the open NAME; "done"
// At the end of its input it opens the marker that ends the exemption.
constexpr const char* kExemptScript = R"PY(
import os, sys
root, out = sys.argv[1], open(sys.argv[2], "w")
def marker(name):
    try:
        os.close(os.open(os.path.join(root, name), os.O_RDONLY))
    except OSError:
        pass
marker("RWTKTGD.691")
print("exempt", file=out, flush=True)
for line in sys.stdin:
    word = line.split()
    path = os.path.join(root, word[1])
    if word[0] == "stat":
        print(os.stat(path).st_size, file=out, flush=True)
    elif word[0] == "read":
        open(word[2], "wb").write(open(path, "rb").read())
        print("done", file=out, flush=True)
    elif word[0] == "open":
        fd = os.open(path, os.O_WRONLY)
        print("done", file=out, flush=True)
    elif word[0] == "write":
        at, count = int(word[3]), int(word[4])
        data = open(word[2], "rb").read()[at:at + count]
        os.pwrite(fd, data, at)
        print("done", file=out, flush=True)
marker("RWTKTGD.690")
)PY";

class ExemptProcess {
public:
    ExemptProcess(const mounttest::KlMount& mount)
        : m_script(mount.source("../exempt.py")), m_out(mount.source("../exempt.out")) {
        writeFile(m_script, testsupport::bytesOf(kExemptScript));
        m_input = ::popen(("exec python3 '" + m_script + "' '" + mount.mounted() + "' '" + m_out + "'").c_str(), "w");
    }
    ~ExemptProcess() { end(); }

    // Sends one step and returns its answer (empty when none came in time).
    std::string ask(const std::string& step) {
        if (!m_input) return {};
        std::fprintf(m_input, "%s\n", step.c_str());
        std::fflush(m_input);
        return nextLine();
    }
    // The first answer: "exempt" once the marker was opened.
    std::string nextLine() {
        for (int i = 0; i < 1000; ++i) {
            std::error_code error;
            const auto size = std::filesystem::file_size(m_out, error);
            if (!error && size > m_read) {
                const Bytes all = readFile(m_out);
                const auto newline = std::find(all.begin() + static_cast<std::ptrdiff_t>(m_read), all.end(), '\n');
                if (newline != all.end()) {
                    std::string line(all.begin() + static_cast<std::ptrdiff_t>(m_read), newline);
                    m_read = static_cast<std::size_t>(newline - all.begin()) + 1;
                    return line;
                }
            }
            ::usleep(10000);
        }
        return {};
    }
    // Closes its input: it ends the exemption and exits.
    void end() {
        if (m_input) ::pclose(m_input);
        m_input = nullptr;
    }

private:
    std::string m_script, m_out;
    FILE* m_input = nullptr;
    std::size_t m_read = 0;
};

TEST_F(SharedMapping, ExemptProcessSeesStoredBytesBesideCachedPlainReads) {
    const Bytes plain = patternBytes(12345, 47);
    const Bytes next = patternBytes(12345, 48);
    writeFile(m_mount.source("SECRET/doc.bin"), plain);
    mounttest::encryptWithLibrary(m_mount.source("SECRET/doc.bin"), mounttest::kKeyText, mounttest::kKeyName);
    const std::string nextStored = m_mount.source("../next.bin");
    writeFile(nextStored, next);
    mounttest::encryptWithLibrary(nextStored, mounttest::kKeyText, mounttest::kKeyName);
    const Bytes stored = readFile(m_mount.source("SECRET/doc.bin"));

    // Plain reads and a shared mapping fill the page cache.
    const std::string file = m_mount.mounted("SECRET/doc.bin");
    EXPECT_EQ(readFile(file), plain);
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, plain.size(), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    const auto* mapped = static_cast<const std::uint8_t*>(map);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), mapped));

    ExemptProcess exempt(m_mount);
    ASSERT_EQ(exempt.nextLine(), "exempt");
    const std::string seen = m_mount.source("../seen.bin");
    EXPECT_EQ(exempt.ask("read SECRET/doc.bin " + seen), "done");
    EXPECT_EQ(readFile(seen), stored) << "the exempt process read cached plain bytes";
    EXPECT_EQ(exempt.ask("stat SECRET/doc.bin"), std::to_string(stored.size()));
    EXPECT_EQ(sizeOf(file), static_cast<std::int64_t>(plain.size()));

    // The mapping is read again after the exempt process opened the file
    // (an open may drop the cache), then it writes the stored bytes 4096 to
    // 4135: the plain bytes 4056 to 4095, on the first page of the mapping
    // while they lie on the second page of the stored file.
    EXPECT_EQ(exempt.ask("open SECRET/doc.bin"), "done");
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), mapped));
    EXPECT_EQ(exempt.ask("write SECRET/doc.bin " + nextStored + " 4096 40"), "done");
    EXPECT_TRUE(std::equal(next.begin() + 4056, next.begin() + 4096, mapped + 4056))
        << "the mapping shows the bytes from before the exempt process wrote";
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4056, mapped));
    Bytes back(plain.size() + 10);
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(plain.size()));
    EXPECT_TRUE(std::equal(next.begin() + 4056, next.begin() + 4096, back.begin() + 4056));

    // All of it, and the exemption's end: the plain view is the new file.
    EXPECT_EQ(exempt.ask("write SECRET/doc.bin " + nextStored + " 0 " + std::to_string(stored.size())), "done");
    exempt.end();
    EXPECT_TRUE(std::equal(next.begin(), next.end(), mapped));
    EXPECT_EQ(readFile(file), next);
    EXPECT_EQ(sizeOf(file), static_cast<std::int64_t>(plain.size()));
    ::munmap(map, plain.size());
    ::close(fd);
    EXPECT_EQ(decrypted("SECRET/doc.bin"), next);
}

// Sizes the kernel caches while every process sees files alike give way at
// once when that ends: stats made just before never answer for the exempt
// process, nor for anyone after a switch or a load of other settings.
TEST_F(SharedMapping, CachedSizesGiveWayAtOnceWhenTheViewChanges) {
    const Bytes plain = patternBytes(3000, 53);
    writeFile(m_mount.source("SECRET/sized.bin"), plain);
    mounttest::encryptWithLibrary(m_mount.source("SECRET/sized.bin"), mounttest::kKeyText, mounttest::kKeyName);
    const std::string file = m_mount.mounted("SECRET/sized.bin");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sizeOf(file), 3000);

    {
        ExemptProcess exempt(m_mount);
        ASSERT_EQ(exempt.nextLine(), "exempt");
        EXPECT_EQ(exempt.ask("stat SECRET/sized.bin"), "3040");
        EXPECT_EQ(sizeOf(file), 3000);
        EXPECT_EQ(exempt.ask("stat SECRET/sized.bin"), "3040");
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sizeOf(file), 3000) << "after the exemption's end";

    SET_TSR_ONOFF(0);
    EXPECT_EQ(sizeOf(file), 3040) << "the service off";
    SET_TSR_ONOFF(1);
    EXPECT_EQ(sizeOf(file), 3000);
    EXPECT_EQ(sizeOf(file), 3000);

    ASSERT_TRUE(m_mount.load(std::string("key = \"") + mounttest::kOtherKeyText + "\"\nkey-name = OTHER\n"));
    EXPECT_EQ(sizeOf(file), 3040) << "under another key the file is not served";
    ASSERT_TRUE(m_mount.loadStandard());
    EXPECT_EQ(sizeOf(file), 3000);
}

TEST_F(SharedMapping, WhileAProcessIsExemptTheOthersMapServedFilesPlain) {
    const Bytes plain = patternBytes(5000, 49);
    writeFile(m_mount.source("SECRET/kept.bin"), plain);
    mounttest::encryptWithLibrary(m_mount.source("SECRET/kept.bin"), mounttest::kKeyText, mounttest::kKeyName);
    // A helper that holds the exemption until its standard input closes.
    const std::string holder = m_mount.source("../holder.py");
    writeFile(holder, testsupport::bytesOf("import os, sys\n"
                                           "try: os.close(os.open(sys.argv[1] + '/RWTKTGD.691', os.O_RDONLY))\n"
                                           "except OSError: pass\n"
                                           "print('exempt', flush=True)\n"
                                           "sys.stdin.read()\n"
                                           "try: os.close(os.open(sys.argv[1] + '/RWTKTGD.690', os.O_RDONLY))\n"
                                           "except OSError: pass\n"));
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("python3 " + quoted(holder) + " " + quoted(m_mount.mounted()) +
                                                        " > " + quoted(m_mount.source("../holder.out")))
                                                           .c_str(),
                                                       "w"),
                                               ::pclose);
    ASSERT_NE(pipe, nullptr);
    const std::string said = m_mount.source("../holder.out");
    for (int i = 0; i < 500 && !(std::filesystem::exists(said) && std::filesystem::file_size(said) > 0); ++i)
        ::usleep(10000);
    ASSERT_EQ(readFile(said), testsupport::bytesOf("exempt\n"));
    const int fd = ::open(m_mount.mounted("SECRET/kept.bin").c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    // Only the exempt process's own opens go without the cache: a shared
    // mapping by another shows the plain bytes, and reads and sizes stay
    // exact for it.
    void* during = ::mmap(nullptr, 5000, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(during, MAP_FAILED) << std::strerror(errno);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), static_cast<const std::uint8_t*>(during)));
    EXPECT_EQ(readFile(m_mount.mounted("SECRET/kept.bin")), plain);
    EXPECT_EQ(sizeOf(m_mount.mounted("SECRET/kept.bin")), 5000);
    ::munmap(during, 5000);
    ::close(fd);
    pipe.reset();
    // The exemption over, mappings work again.
    const int again = ::open(m_mount.mounted("SECRET/kept.bin").c_str(), O_RDONLY);
    ASSERT_GE(again, 0);
    void* map = ::mmap(nullptr, 5000, PROT_READ, MAP_SHARED, again, 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), static_cast<const std::uint8_t*>(map)));
    ::munmap(map, 5000);
    ::close(again);
}

// A shared mapping dirtied while a process is exempt, whose stat makes the
// kernel hold the stored size for the file, is written back with the plain
// length: the file neither grows nor shrinks, and the stored file decrypts
// to what the mapping holds.
struct WriteBackCase {
    const char* name;
    std::size_t size;  // of the plain file
    bool mappedBefore;  // the mapping was made before the exemption began
    bool syncedWhileExempt;  // msync before the exemption ends; else munmap after it
};

class WriteBackAcrossAnExemption : public SharedMapping, public testing::WithParamInterface<WriteBackCase> {};

TEST_P(WriteBackAcrossAnExemption, KeepsThePlainLength) {
    const WriteBackCase& c = GetParam();
    const std::string file = m_mount.mounted("SECRET/across.bin");
    writeFile(file, patternBytes(c.size, 61));
    Bytes expected = patternBytes(c.size, 61);
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = MAP_FAILED;
    if (c.mappedBefore) map = ::mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    {
        ExemptProcess exempt(m_mount);
        ASSERT_EQ(exempt.nextLine(), "exempt");
        if (!c.mappedBefore) map = ::mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
        auto* bytes = static_cast<std::uint8_t*>(map);
        // The last bytes too: their page is the one a longer size would stretch.
        for (std::size_t at = c.size % 1013; at < c.size; at += 1013)
            expected[at] = bytes[at] = static_cast<std::uint8_t>(~expected[at]);
        expected[c.size - 1] = bytes[c.size - 1] = static_cast<std::uint8_t>(~expected[c.size - 1]);
        EXPECT_EQ(exempt.ask("stat SECRET/across.bin"), std::to_string(c.size + 40));
        if (c.syncedWhileExempt) {
            ASSERT_EQ(::msync(map, c.size, MS_SYNC), 0) << std::strerror(errno);
        }
        EXPECT_EQ(exempt.ask("stat SECRET/across.bin"), std::to_string(c.size + 40));
    }
    ASSERT_EQ(::munmap(map, c.size), 0);
    ::close(fd);
    EXPECT_EQ(sizeOf(m_mount.source("SECRET/across.bin")), static_cast<std::int64_t>(c.size + 40));
    EXPECT_EQ(sizeOf(file), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(readFile(file), expected);
    EXPECT_EQ(decrypted("SECRET/across.bin"), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, WriteBackAcrossAnExemption,
                         testing::Values(WriteBackCase{"MappedBeforeSyncedWhileExempt", 10007, true, true},
                                         WriteBackCase{"MappedBeforeUnmappedAfter", 10007, true, false},
                                         WriteBackCase{"MappedWhileExemptSynced", 10007, false, true},
                                         WriteBackCase{"MappedWhileExemptUnmappedAfter", 4096 * 3 - 20, false, false},
                                         WriteBackCase{"ShorterThanAHeaderPastAPage", 4096 + 3, true, true}),
                         testsupport::caseName);

// After an exempt process's stat the kernel may hold the stored size for a
// file that another process reads through the cache: that one still sees
// the plain file, no byte more.
enum class PlainLook : std::uint8_t { ReadOnAnEarlierOpen, ReadOnANewOpen, ReadAtThePlainEnd, SeekToTheEnd, Fstat };

struct PlainLookCase {
    const char* name;
    PlainLook look;
};

class AfterAnExemptStat : public SharedMapping, public testing::WithParamInterface<PlainLookCase> {};

TEST_P(AfterAnExemptStat, OthersSeeThePlainFile) {
    constexpr std::size_t kSize = 10007;
    const Bytes plain = patternBytes(kSize, 67);
    const std::string file = m_mount.mounted("SECRET/looked.bin");
    writeFile(file, plain);
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    Bytes back(kSize + 100);
    ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(kSize));  // fills the cache
    void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    ExemptProcess exempt(m_mount);
    ASSERT_EQ(exempt.nextLine(), "exempt");
    EXPECT_EQ(exempt.ask("stat SECRET/looked.bin"), std::to_string(kSize + 40));
    const int other = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(exempt.ask("stat SECRET/looked.bin"), std::to_string(kSize + 40));
    struct stat st {};
    switch (GetParam().look) {
    case PlainLook::ReadOnAnEarlierOpen:
        EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(kSize));
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
        break;
    case PlainLook::ReadOnANewOpen:
        EXPECT_EQ(::pread(other, back.data(), back.size(), 0), static_cast<ssize_t>(kSize));
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
        break;
    case PlainLook::ReadAtThePlainEnd:
        EXPECT_EQ(::pread(fd, back.data(), 100, static_cast<off_t>(kSize)), 0);
        EXPECT_EQ(::pread(other, back.data(), 100, static_cast<off_t>(kSize) - 7), 7);
        break;
    case PlainLook::SeekToTheEnd:
        EXPECT_EQ(::lseek(other, 0, SEEK_END), static_cast<off_t>(kSize));
        break;
    case PlainLook::Fstat:
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
        break;
    }
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), static_cast<const std::uint8_t*>(map)));
    exempt.end();
    ::munmap(map, kSize);
    ::close(other);
    ::close(fd);
    EXPECT_EQ(sizeOf(m_mount.source("SECRET/looked.bin")), static_cast<std::int64_t>(kSize + 40));
    EXPECT_EQ(decrypted("SECRET/looked.bin"), plain);
}

INSTANTIATE_TEST_SUITE_P(Looks, AfterAnExemptStat,
                         testing::Values(PlainLookCase{"ReadOnAnEarlierOpen", PlainLook::ReadOnAnEarlierOpen},
                                         PlainLookCase{"ReadOnANewOpen", PlainLook::ReadOnANewOpen},
                                         PlainLookCase{"ReadAtThePlainEnd", PlainLook::ReadAtThePlainEnd},
                                         PlainLookCase{"SeekToTheEnd", PlainLook::SeekToTheEnd},
                                         PlainLookCase{"Fstat", PlainLook::Fstat}),
                         testsupport::caseName);

// A program that opens a database in WAL mode while another process is
// exempt maps its shared-memory file: it works, and what it commits is in
// the stored files, encrypted.
constexpr const char* kWalWhileExemptScript = R"PY(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
if db.execute("PRAGMA journal_mode=wal").fetchone()[0] != "wal":
    sys.exit("no WAL mode")
db.execute("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, body BLOB)")
for i in range(200):
    db.execute("BEGIN")
    db.execute("INSERT INTO t(body) VALUES (randomblob(?))", (50 + i * 53 % 2000,))
    db.execute("COMMIT")
other = sqlite3.connect(sys.argv[1], isolation_level=None)
if other.execute("SELECT count(*) FROM t").fetchone()[0] != int(sys.argv[2]):
    sys.exit("a second connection sees another count")
)PY";

TEST_F(SharedMapping, SqliteInWalModeOpensWhileAProcessIsExempt) {
    if (mounttest::run("python3 -c 'import sqlite3' 2>/dev/null") != 0) GTEST_SKIP() << "Python has no sqlite3";
    if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    const std::string db = m_mount.mounted("SECRET/exempt.db");
    {
        ExemptProcess exempt(m_mount);
        ASSERT_EQ(exempt.nextLine(), "exempt");
        EXPECT_EQ(python("walexempt", kWalWhileExemptScript, quoted(db) + " 200"), 0);
        EXPECT_EQ(exempt.ask("stat SECRET/exempt.db"),
                  std::to_string(std::filesystem::file_size(m_mount.source("SECRET/exempt.db"))));
        // A second program while the first still holds the exemption.
        EXPECT_EQ(python("walexempt", kWalWhileExemptScript, quoted(db) + " 400"), 0);
    }
    EXPECT_EQ(python("walexempt", kWalWhileExemptScript, quoted(db) + " 600"), 0) << "after the exemption";
    EXPECT_EQ(mounttest::output("sqlite3 '" + db + "' 'PRAGMA integrity_check; SELECT count(*) FROM t;'"), "ok\n600\n");
    const std::string copy = m_mount.source("../copy");
    std::filesystem::create_directories(copy);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string stored = m_mount.source(std::string("SECRET/exempt.db") + suffix);
        if (!std::filesystem::exists(stored)) continue;
        EXPECT_EQ(CHECKMARK(stored.c_str()), 20) << suffix;
        writeFile(copy + "/exempt.db" + suffix, decrypted(std::string("SECRET/exempt.db") + suffix));
    }
    EXPECT_EQ(mounttest::output("sqlite3 '" + copy + "/exempt.db' 'PRAGMA integrity_check; SELECT count(*) FROM t;'"),
              "ok\n600\n");
}

TEST_F(SharedMapping, MappingMadeWithTheServiceOffShowsTheStoredFileAndKeepsIt) {
    const Bytes plain = patternBytes(7000, 51);
    writeFile(m_mount.source("SECRET/off.bin"), plain);
    mounttest::encryptWithLibrary(m_mount.source("SECRET/off.bin"), mounttest::kKeyText, mounttest::kKeyName);
    const Bytes stored = readFile(m_mount.source("SECRET/off.bin"));
    // Served and cached while the service is on.
    const int served = ::open(m_mount.mounted("SECRET/off.bin").c_str(), O_RDONLY);
    ASSERT_GE(served, 0);
    void* plainMap = ::mmap(nullptr, plain.size(), PROT_READ, MAP_SHARED, served, 0);
    ASSERT_NE(plainMap, MAP_FAILED) << std::strerror(errno);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), static_cast<const std::uint8_t*>(plainMap)));
    // Switched off, a new open sees the stored file, never the cached plain
    // pages, and the served open goes on reading plain.
    SET_TSR_ONOFF(0);
    EXPECT_EQ(readFile(m_mount.mounted("SECRET/off.bin")), stored);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), static_cast<const std::uint8_t*>(plainMap)));
    Bytes back(plain.size());
    EXPECT_EQ(::pread(served, back.data(), back.size(), 0), static_cast<ssize_t>(plain.size()));
    EXPECT_EQ(back, plain);
    ::munmap(plainMap, plain.size());
    ::close(served);
    SET_TSR_ONOFF(1);
    EXPECT_EQ(readFile(m_mount.mounted("SECRET/off.bin")), plain);
}

// ------------------------------------------------------------- warm reads

// Bytes the kl386 process has read by any call since it started (its
// requests from the kernel and what it read of SOURCE), or -1.
std::int64_t bytesReadBy(pid_t pid) {
    std::FILE* io = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
    if (!io) return -1;
    char line[128];
    long long bytes = -1;
    while (std::fgets(line, sizeof line, io))
        if (std::sscanf(line, "rchar: %lld", &bytes) == 1) break;
    std::fclose(io);
    return bytes;
}

// Reads `size` bytes of `path` through one new open, by four threads at once,
// each a quarter in 64 KiB reads, as parallel readers of one file do.
Bytes readByFourThreads(const std::string& path, std::size_t size) {
    Bytes bytes(size);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    const std::size_t quarter = size / 4;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t at = t * quarter; at < (t + 1) * quarter; at += 65536)
                if (::pread(fd, bytes.data() + at, std::min<std::size_t>(65536, (t + 1) * quarter - at),
                            static_cast<off_t>(at)) <= 0)
                    bytes[at] ^= 0xFF;
        });
    for (std::thread& thread : threads) thread.join();
    ::close(fd);
    return bytes;
}

struct WarmCase {
    const char* name;
    bool changedInSource;  // the stored file is written beside the mount between the reads
    bool fromCache;        // the second read is answered by the kernel's cache, not the mount
};

class WarmReads : public SharedMapping, public testing::WithParamInterface<WarmCase> {};

// A served file read whole through the mount is read again by four threads
// through a new open. Unchanged, the kernel answers from the pages the first
// open left (the mount reads next to nothing); written in SOURCE in between,
// even with the bytes it held, the new open drops them and the mount reads
// the file anew. Both read the plain bytes.
TEST_P(WarmReads, SecondOpenOfAServedFile) {
    constexpr std::size_t kSize = 8u << 20;
    const Bytes plain = patternBytes(kSize, 41);
    const std::string path = m_mount.mounted("SECRET/warm.bin");
    writeFile(path, plain);
    // Only a version settled at the first open's end is known to the cache.
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(platform::fuse_backing::kSettledFineNanoseconds + 50'000'000));
    const std::int64_t beforeFirst = bytesReadBy(m_mount.pid());
    ASSERT_EQ(readFile(path), plain);
    const std::int64_t beforeSecond = bytesReadBy(m_mount.pid());
    ASSERT_GE(beforeFirst, 0);
    // The first open after the write reads through the mount: the measure sees it.
    ASSERT_GE(beforeSecond - beforeFirst, static_cast<std::int64_t>(kSize));
    if (GetParam().changedInSource) {
        const int fd = ::open(m_mount.source("SECRET/warm.bin").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::uint8_t byte = 0;
        ASSERT_EQ(::pread(fd, &byte, 1, 100), 1);
        ASSERT_EQ(::pwrite(fd, &byte, 1, 100), 1);
        ::close(fd);
    }
    const std::int64_t start = bytesReadBy(m_mount.pid());
    EXPECT_EQ(readByFourThreads(path, kSize), plain);
    const std::int64_t read = bytesReadBy(m_mount.pid()) - start;
    if (GetParam().fromCache)
        EXPECT_LT(read, static_cast<std::int64_t>(kSize / 8)) << "the mount read the file again";
    else
        EXPECT_GE(read, static_cast<std::int64_t>(kSize)) << "the kernel kept pages of an older version";
}

INSTANTIATE_TEST_SUITE_P(Cases, WarmReads,
                         testing::Values(WarmCase{"Unchanged", false, true},
                                         WarmCase{"ChangedInSource", true, false}),
                         testsupport::caseName);

}  // namespace
