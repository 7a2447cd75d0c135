// The positional I/O loop: over a scripted call that moves fewer bytes than
// asked, is interrupted, reaches the end of the file or fails, and over real
// descriptors (a file, a pipe, a full tmpfs).

#include "platform/linux/PositionalIo.h"

#include "tests/support/CaseName.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using platform::linux_backing::IoResult;
using platform::linux_backing::readFullAt;
using platform::linux_backing::transferFullAt;
using platform::linux_backing::writeFullAt;

// What one call of the scripted file does; once the script is used up, every
// call moves all it may.
struct Step {
    // Interrupt and Fail both make the call return -1 with errno set; NoProgress is a call that
    // succeeds but moves 0 bytes.
    enum Kind { Move, Interrupt, Fail, NoProgress } kind = Move;
    std::size_t limit = 0;  // Move: at most this many bytes
    int error = 0;          // Fail: this errno
};

Step moves(std::size_t limit) { return {Step::Move, limit, 0}; }
Step interrupted() { return {Step::Interrupt, 0, EINTR}; }
Step fails(int error) { return {Step::Fail, 0, error}; }
Step noProgress() { return {Step::NoProgress, 0, 0}; }

// A file of `length` bytes that starts at `base` (everything before it is
// out of reach), with a pattern that differs at every position, so that a
// byte read from or written to the wrong place shows.
class ScriptedFile {
public:
    // The pattern is taken from base + i, the absolute position, so that data of a file starting
    // at kFar can be compared with the transfer's own offsets.
    ScriptedFile(std::uint64_t base, std::size_t length, std::vector<Step> script)
        : m_base(base), m_bytes(length), m_script(std::move(script)) {
        for (std::size_t i = 0; i < length; ++i) m_bytes[i] = patternAt(base + i);
    }

    static std::uint8_t patternAt(std::uint64_t position) {
        // The second term breaks the period of 256 that the product alone has: positions 0 and 256
        // would both give 0, but 256 / 251 adds 1, so position 256 gives 1.
        return static_cast<std::uint8_t>((position * 131u + position / 251u) & 0xFFu);
    }

    // Shaped like pread.
    ssize_t read(int, void* buffer, std::size_t count, off_t offset) {
        // next() has to run first: it counts the call and sets m_result and errno, which the
        // following line relies on.
        const std::size_t allowed = next(count, offset);
        if (m_result < 0) return m_result;
        const std::uint64_t at = static_cast<std::uint64_t>(offset) - m_base;
        // At or past the end the answer is 0, as pread gives it. Before the end it is the smaller
        // of the allowance and the rest: with 600 bytes and 250 already read, a call for 750 gets
        // 350.
        const std::size_t n = at >= m_bytes.size() ? 0 : std::min(allowed, static_cast<std::size_t>(m_bytes.size() - at));
        std::memcpy(buffer, m_bytes.data() + at, n);
        return static_cast<ssize_t>(n);
    }

    // Shaped like pwrite: the file grows as written.
    ssize_t write(int, const void* buffer, std::size_t count, off_t offset) {
        const std::size_t n = next(count, offset);
        if (m_result < 0) return m_result;
        const std::uint64_t at = static_cast<std::uint64_t>(offset) - m_base;
        // Grows only as far as this write reaches; a gap before it is filled with zeros, like a
        // hole in a real file. Writing 1 byte at position 100 of an empty file makes it 101 bytes
        // long.
        if (m_bytes.size() < at + n) m_bytes.resize(static_cast<std::size_t>(at + n));
        std::memcpy(m_bytes.data() + at, buffer, n);
        return static_cast<ssize_t>(n);
    }

    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
    std::size_t calls() const { return m_calls; }

private:
    // How many bytes this call may move; m_result -1 with errno set when it fails.
    std::size_t next(std::size_t count, off_t offset) {
        EXPECT_GE(static_cast<std::uint64_t>(offset), m_base) << "a call before the start of the file";
        EXPECT_GT(count, 0u) << "a call that asks for nothing";
        // Interrupted and failing calls count as well, and call number n takes script entry n - 1.
        ++m_calls;
        // Cleared on each call, so that an earlier interruption doesn't make this one look failed.
        m_result = 0;
        if (m_calls > m_script.size()) return count;
        const Step& step = m_script[m_calls - 1];
        switch (step.kind) {
        case Step::Move: return std::min(count, step.limit);
        case Step::NoProgress: return 0;
        case Step::Interrupt:
        case Step::Fail: m_result = -1; errno = step.error; return 0;
        }
        return 0;
    }

    std::uint64_t m_base;
    std::vector<std::uint8_t> m_bytes;
    std::vector<Step> m_script;
    std::size_t m_calls = 0;
    ssize_t m_result = 0;
};

struct LoopCase {
    const char* name;
    bool writing;
    std::uint64_t base;        // where the scripted file starts
    std::size_t fileLength;    // reading: the file's length from base
    std::uint64_t offset;      // where the transfer starts
    std::size_t size;          // what it asks for
    std::vector<Step> script;
    // The sum over all calls, which stays reported even when a later call fails.
    std::size_t bytes;         // what it reports moved
    int error;                 // and the errno it reports
    std::size_t calls;         // the calls it made
};

// GoogleTest finds this by the argument's type and prints the case's name in messages instead of
// the raw bytes of the struct.
void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class TransferLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(TransferLoop, MovesWhatItReportsToTheRightPlace) {
    const LoopCase& c = GetParam();
    ScriptedFile file(c.base, c.fileLength, c.script);
    // The 16 bytes beyond the requested size are a guard: the read checks below expect 0xEE in
    // each byte past what was reported.
    std::vector<std::uint8_t> buffer(c.size + 16, 0xEE);
    IoResult result;
    errno = 0;
    if (c.writing) {
        for (std::size_t i = 0; i < c.size; ++i) buffer[i] = ScriptedFile::patternAt(c.offset + i);
        // The template argument selects writing. The descriptor 3 is only handed through to the
        // lambda; the scripted file ignores it.
        result = transferFullAt<true>([&](int fd, const void* b, std::size_t n, off_t o) { return file.write(fd, b, n, o); },
                                      3, static_cast<const std::uint8_t*>(buffer.data()), c.size, c.offset);
    } else {
        result = transferFullAt<false>([&](int fd, void* b, std::size_t n, off_t o) { return file.read(fd, b, n, o); }, 3,
                                       buffer.data(), c.size, c.offset);
    }
    EXPECT_EQ(result.bytes, c.bytes);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.ok(), c.error == 0);
    EXPECT_EQ(file.calls(), c.calls);
    // ENOSPC is left out because it can also come from a write that moved 0 bytes. That call
    // succeeded and set no errno, so there is only the result's own error to compare.
    if (c.error != 0 && c.error != ENOSPC) {
        EXPECT_EQ(errno, c.error) << "errno is left as the failing call set it";
    }

    const std::uint64_t at = c.offset - c.base;
    if (c.writing) {
        // Checked before the loop, which indexes up to this size.
        ASSERT_GE(file.bytes().size(), at + result.bytes);
        for (std::size_t i = 0; i < result.bytes; ++i)
            ASSERT_EQ(file.bytes()[at + i], ScriptedFile::patternAt(c.offset + i)) << "written byte " << i;
    } else {
        for (std::size_t i = 0; i < result.bytes; ++i)
            ASSERT_EQ(buffer[i], ScriptedFile::patternAt(c.offset + i)) << "read byte " << i;
        for (std::size_t i = result.bytes; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " past what was read was touched";
    }
}

// An offset cut to 32 bits would turn kFar + 1000 into 13345, far below the file's base, and
// ScriptedFile::next would report it.
constexpr std::uint64_t kFar = (std::uint64_t{1} << 40) + 12345;  // past every 32-bit offset

// The call counts follow from the scripts. Short transfers: 1 + 300 + 7 = 308 bytes, then a fourth
// call for the other 592. End of file: 250, then 350, then a third call that returns 0 and ends
// the loop without an error. Asking for 0 bytes makes no call at all.
INSTANTIATE_TEST_SUITE_P(
    Reads, TransferLoop,
    testing::Values(
        LoopCase{"WholeInOneCall", false, 0, 4096, 0, 4096, {}, 4096, 0, 1},
        LoopCase{"ShortTransfersGoOnWhereTheyStopped", false, 0, 1000, 100, 900, {moves(1), moves(300), moves(7)}, 900, 0, 4},
        LoopCase{"InterruptionsAreRetried", false, 0, 500, 0, 500, {interrupted(), moves(10), interrupted(), interrupted()}, 500, 0, 5},
        LoopCase{"EndOfFileStopsWithoutAnError", false, 0, 600, 0, 1000, {moves(250)}, 600, 0, 3},
        LoopCase{"AtTheEndNothingAndNoError", false, 0, 600, 600, 100, {}, 0, 0, 1},
        LoopCase{"ErrorAfterAPartKeepsThePart", false, 0, 4096, 0, 4096, {moves(40), interrupted(), fails(EIO)}, 40, EIO, 3},
        LoopCase{"ErrorAtOnce", false, 0, 4096, 0, 4096, {fails(EBADF)}, 0, EBADF, 1},
        LoopCase{"NothingAskedNoCall", false, 0, 4096, 0, 0, {}, 0, 0, 0},
        LoopCase{"OffsetsPastFourGiB", false, kFar, 3000, kFar + 1000, 2000, {moves(999)}, 2000, 0, 2}),
    testsupport::caseName);

// Writing differs from reading in one rule: a call that moves 0 bytes is reported as ENOSPC, not
// as a normal end, since repeating it might go on forever. Here 10 bytes are moved and the second
// call moves none, so the result is 10 bytes and ENOSPC.
INSTANTIATE_TEST_SUITE_P(
    Writes, TransferLoop,
    testing::Values(
        LoopCase{"WholeInOneCall", true, 0, 0, 0, 4096, {}, 4096, 0, 1},
        LoopCase{"ShortTransfersGoOnWhereTheyStopped", true, 0, 0, 100, 900, {moves(1), moves(300), moves(7)}, 900, 0, 4},
        LoopCase{"InterruptionsAreRetried", true, 0, 0, 0, 500, {interrupted(), moves(10), interrupted()}, 500, 0, 4},
        LoopCase{"NoProgressIsAFullDevice", true, 0, 0, 0, 1000, {moves(10), noProgress()}, 10, ENOSPC, 2},
        LoopCase{"FullDiskAfterAPartKeepsThePart", true, 0, 0, 0, 1000, {moves(64), fails(ENOSPC)}, 64, ENOSPC, 2},
        LoopCase{"ErrorAtOnce", true, 0, 0, 0, 1000, {fails(EFBIG)}, 0, EFBIG, 1},
        LoopCase{"NothingAskedNoCall", true, 0, 0, 0, 0, {}, 0, 0, 0},
        LoopCase{"OffsetsPastFourGiB", true, kFar, 0, kFar + 1000, 2000, {moves(999)}, 2000, 0, 2}),
    testsupport::caseName);

// The same loop over the real calls.
class RealDescriptor : public testing::Test {
protected:
    testsupport::TempDir dir;
};

TEST_F(RealDescriptor, ReadStopsAtTheEndOfTheFile) {
    const std::string path = dir.file("data");
    std::vector<std::uint8_t> written(5000);
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = ScriptedFile::patternAt(i);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const IoResult put = writeFullAt(fd, written.data(), written.size(), 0);
    EXPECT_EQ(put.bytes, written.size());
    EXPECT_TRUE(put.ok());

    std::vector<std::uint8_t> back(8192, 0xEE);
    // Asks for 8192 bytes from position 1000 of a 5000-byte file, so 4000 come back and the short
    // count is no error.
    const IoResult got = readFullAt(fd, back.data(), back.size(), 1000);
    ::close(fd);
    EXPECT_TRUE(got.ok()) << std::strerror(got.error);
    ASSERT_EQ(got.bytes, 4000u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 4000, written.begin() + 1000));
    EXPECT_EQ(back[4000], 0xEE);
}

TEST_F(RealDescriptor, WriteAtAnOffsetLeavesAHoleAndTheRestInPlace) {
    const std::string path = dir.file("sparse");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::uint8_t tail[3] = {1, 2, 3};
    // Only 3 bytes are written, past 1 TiB; the file system need not store the hole before them.
    ASSERT_TRUE(writeFullAt(fd, tail, sizeof tail, kFar).ok()) << "a sparse file past 4 GiB";
    std::uint8_t back[5] = {};
    // Starts two bytes early, so the result must be two zeros from the hole followed by 1, 2, 3.
    // An offset that is off by one would shift them.
    const IoResult got = readFullAt(fd, back, sizeof back, kFar - 2);
    ::close(fd);
    EXPECT_EQ(got.bytes, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + 5), (std::vector<std::uint8_t>{0, 0, 1, 2, 3}));
}

TEST_F(RealDescriptor, AnUnseekableOrClosedDescriptorReportsItsError) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    std::uint8_t byte = 7;
    // With a byte waiting in the pipe a plain read would succeed, so the ESPIPE below shows that
    // the positional call is used.
    ASSERT_EQ(::write(pipeFds[1], &byte, 1), 1);
    IoResult got = readFullAt(pipeFds[0], &byte, 1, 0);
    EXPECT_EQ(got.bytes, 0u);
    EXPECT_EQ(got.error, ESPIPE);
    got = writeFullAt(pipeFds[1], &byte, 1, 0);
    EXPECT_EQ(got.error, ESPIPE);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    // The number is closed by now and names no open file, hence EBADF instead of ESPIPE.
    got = readFullAt(pipeFds[0], &byte, 1, 0);
    EXPECT_EQ(got.error, EBADF);
    EXPECT_EQ(errno, EBADF);
}

TEST(FullDisk, AWriteLargerThanTheSpaceMovesWhatFitsAndSaysENOSPC) {
    testsupport::SmallFileSystem disk(64 * 1024);
    // Where the small file system can't be set up the test is skipped with the reason instead of
    // failing.
    if (!disk.available()) GTEST_SKIP() << disk.whyNot();
    const std::string path = disk.file("big");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // 1 MiB, sixteen times the 64 KiB asked for the file system, so the write can't fit.
    std::vector<std::uint8_t> data(1u << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = ScriptedFile::patternAt(i);
    const IoResult put = writeFullAt(fd, data.data(), data.size(), 0);
    EXPECT_EQ(put.error, ENOSPC);
    EXPECT_GT(put.bytes, 0u) << "the first call moves what fits, the next one fails";
    EXPECT_LT(put.bytes, data.size());

    // What it says it wrote is there, and nothing more.
    std::vector<std::uint8_t> back(data.size());
    // Asks for the whole megabyte again; the read stops at the file's end, so its count is the
    // file's real length and must equal what the write reported.
    const IoResult got = readFullAt(fd, back.data(), back.size(), 0);
    ::close(fd);
    EXPECT_TRUE(got.ok());
    ASSERT_EQ(got.bytes, put.bytes);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(got.bytes), data.begin()));
}

}  // namespace
