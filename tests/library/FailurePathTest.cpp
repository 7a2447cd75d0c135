// What the file operations leave behind when the system fails them midway:
// a full disk (a small tmpfs) and no memory for the work buffer (an address
// space limit in a child process).

#include "library/src/Blowfish.h"
#include "library/src/WordCipher.h"
#include "tests/library/LibraryFixture.h"
#include "tests/support/CaseName.h"
#include "tests/support/SmallFileSystem.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

using librarytest::keyNameField;
using librarytest::kWordMark;
using testsupport::Bytes;
using testsupport::patternBytes;
using testsupport::readFile;

constexpr std::size_t kBlock = 10240;

#define REQUIRE_SMALL_FS(fs)               \
    do {                                   \
        if (!(fs).available()) {           \
            GTEST_SKIP() << (fs).whyNot(); \
        }                                  \
    } while (false)

// A file whose first blocks hold data and whose rest is a hole: on a full
// file system, writing into the hole fails. One layout fails inside the
// first chunk the passes read and write at once, the other in a later one.
struct HoleLayout {
    const char* name;
    std::size_t fsBytes;
    std::size_t dataBlocks;
    std::size_t totalBlocks;
};

class FullDiskPass : public testing::TestWithParam<HoleLayout> {};

TEST_P(FullDiskPass, WordPassStopsAtTheFailingBlockWithEarlierBlocksDone) {
    const auto& layout = GetParam();
    testsupport::SmallFileSystem fs(layout.fsBytes);
    REQUIRE_SMALL_FS(fs);
    const std::string file = fs.file("f");
    const Bytes data = patternBytes(layout.dataBlocks * kBlock, 1);
    testsupport::makeSparseFile(file, layout.totalBlocks * kBlock);
    testsupport::writeAt(file, 0, data);
    fs.fill();
    const std::uint8_t level = 0;
    EXPECT_EQ(ENCRYPTION_BY_WORD(file.c_str(), 0x5151, &level), 2);
    const Bytes after = readFile(file);
    ASSERT_EQ(after.size(), layout.totalBlocks * kBlock) << "the length never changes";
    for (std::size_t p = 0; p < data.size(); ++p) {
        ASSERT_EQ(after[p], data[p] ^ korveld::wordMaskAt(p, korveld::rotatedKeyOf(0x5151, 0))) << p;
    }
    // The blocks after the failing one are as they were. (The failing block
    // itself may be half written, as with any short write.)
    for (std::size_t p = (layout.dataBlocks + 1) * kBlock; p < after.size(); ++p) {
        ASSERT_EQ(after[p], 0) << p;
    }
}

TEST_P(FullDiskPass, BlowfishEncryptStopsAtTheFailingBlockWithEarlierBlocksDone) {
    const auto& layout = GetParam();
    testsupport::SmallFileSystem fs(layout.fsBytes);
    REQUIRE_SMALL_FS(fs);
    const std::string file = fs.file("f");
    const Bytes data = patternBytes(layout.dataBlocks * kBlock, 3);
    testsupport::makeSparseFile(file, layout.totalBlocks * kBlock);
    testsupport::writeAt(file, 0, data);
    fs.fill();
    EXPECT_EQ(BF_ENCRYPTION(file.c_str(), "k", 0, 1), 2);
    const Bytes after = readFile(file);
    ASSERT_EQ(after.size(), layout.totalBlocks * kBlock);
    const Bytes key{0, 'k'};
    const korveld::Blowfish bf(key.data(), key.size(), korveld::KeyBytes::SignExtended);
    for (std::size_t block = 0; block < layout.dataBlocks; ++block) {
        Bytes expected(data.begin() + static_cast<std::ptrdiff_t>(block * kBlock),
                       data.begin() + static_cast<std::ptrdiff_t>((block + 1) * kBlock));
        ASSERT_TRUE(bf.encryptIndexed(expected.data(), expected.size()));
        ASSERT_TRUE(
            std::equal(expected.begin(), expected.end(), after.begin() + static_cast<std::ptrdiff_t>(block * kBlock)))
            << "block " << block;
    }
    for (std::size_t p = (layout.dataBlocks + 1) * kBlock; p < after.size(); ++p) {
        ASSERT_EQ(after[p], 0) << p;
    }
}

// Data ends on a page boundary (4 and 150 blocks of 10240 bytes are whole
// pages), so the first write into the hole is the first that fails.
INSTANTIATE_TEST_SUITE_P(Layouts, FullDiskPass,
                         testing::Values(HoleLayout{"InFirstChunk", 256 * 1024, 4, 40},
                                         HoleLayout{"InLaterChunk", 2 * 1024 * 1024, 150, 250}),
                         testsupport::caseName);

// The operations that grow a file get the space first: on a full disk they
// report 2 and leave the file exactly as it was.
TEST(FullDisk, AddHeaderLeavesFileAsItWas) {
    testsupport::SmallFileSystem fs(128 * 1024);
    REQUIRE_SMALL_FS(fs);
    const std::string file = fs.file("f");
    // Ends exactly on a page: the 40 bytes more need a page that is not there.
    const Bytes plain = patternBytes(8 * 4096, 2);
    testsupport::writeFile(file, plain);
    fs.fill();
    const std::uint8_t level = 0;
    EXPECT_EQ(ADDHEADER(file.c_str(), keyNameField("K"), &level, kWordMark, 1), 2);
    EXPECT_EQ(readFile(file), plain);
}

TEST(FullDisk, BlowfishEncryptLeavesFileAsItWasWhenItCannotGrow) {
    testsupport::SmallFileSystem fs(128 * 1024);
    REQUIRE_SMALL_FS(fs);
    const std::string file = fs.file("f");
    const Bytes plain = patternBytes(3 * 4096, 3);  // 10240 + 2048: the count byte needs a new page
    testsupport::writeFile(file, plain);
    fs.fill();
    EXPECT_EQ(BF_ENCRYPTION(file.c_str(), "k", 0, 1), 2);
    EXPECT_EQ(readFile(file), plain);
}

// Growing within the last page a file already owns needs no new space, so it
// works on a full disk; a last page that is a hole is not owned, and the
// operation is refused before anything changed.
struct OwnedTail {
    const char* name;
    std::size_t length;
    std::size_t dataBytes;  // written from the start; the rest is a hole
    bool fits;
};

void PrintTo(const OwnedTail& tail, std::ostream* out) { *out << tail.name; }

class FullDiskGrowth : public testing::TestWithParam<OwnedTail> {
protected:
    void SetUp() override {
        REQUIRE_SMALL_FS(m_fs);
        m_file = m_fs.file("f");
        const auto& tail = GetParam();
        m_plain = patternBytes(tail.length, 5);
        std::fill(m_plain.begin() + static_cast<std::ptrdiff_t>(tail.dataBytes), m_plain.end(), 0);
        testsupport::makeSparseFile(m_file, tail.length);
        testsupport::writeAt(m_file, 0,
                             Bytes(m_plain.begin(), m_plain.begin() + static_cast<std::ptrdiff_t>(tail.dataBytes)));
        m_fs.fill();
    }

    testsupport::SmallFileSystem m_fs{128 * 1024};
    std::string m_file;
    Bytes m_plain;
};

TEST_P(FullDiskGrowth, AddHeader) {
    const std::uint8_t level = 0;
    const int result = ADDHEADER(m_file.c_str(), keyNameField("K"), &level, kWordMark, 1);
    const Bytes after = readFile(m_file);
    if (!GetParam().fits) {
        EXPECT_EQ(result, 2);
        EXPECT_EQ(after, m_plain);
        return;
    }
    ASSERT_EQ(result, 0);
    ASSERT_EQ(after.size(), m_plain.size() + 40);
    EXPECT_TRUE(std::equal(m_plain.begin(), m_plain.end(), after.begin() + 40));
    EXPECT_EQ(CHECKMARK(m_file.c_str()), 20);
}

TEST_P(FullDiskGrowth, BlowfishEncryptAndBack) {
    const int result = BF_ENCRYPTION(m_file.c_str(), "k", 0, 1);
    if (!GetParam().fits) {
        EXPECT_EQ(result, 2);
        EXPECT_EQ(readFile(m_file), m_plain);
        return;
    }
    ASSERT_EQ(result, 0);
    EXPECT_GT(readFile(m_file).size(), m_plain.size());
    ASSERT_EQ(BF_ENCRYPTION(m_file.c_str(), "k", 0, 0), 0);
    EXPECT_EQ(readFile(m_file), m_plain);
}

INSTANTIATE_TEST_SUITE_P(Tails, FullDiskGrowth,
                         testing::Values(OwnedTail{"RoomInLastPage", 3 * 4096 - 100, 3 * 4096 - 100, true},
                                         OwnedTail{"LastPageFull", 3 * 4096, 3 * 4096, false},
                                         OwnedTail{"LastPageAHole", 3 * 4096 - 100, 4096, false}),
                         testsupport::caseName);

// The operation runs in a fresh process that cannot get more memory; see
// LowMemoryRun.cpp.
int underMemoryLimit(const std::string& operation, const std::string& file) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(KORVELD_LOW_MEMORY_RUN, KORVELD_LOW_MEMORY_RUN, operation.c_str(), file.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(101);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NoBuffer : public librarytest::LibraryFiles, public testing::WithParamInterface<const char*> {};

TEST_P(NoBuffer, ReportsThreeAndLeavesFileUntouched) {
    const Bytes plain = patternBytes(3 * kBlock + 100, 4);
    const std::string file = make("f", plain);
    const int result = underMemoryLimit(GetParam(), file);
    if (result == 102) {
        GTEST_SKIP() << "this build's allocator (a sanitizer's) cannot be starved of memory";
    }
    ASSERT_LT(result, 100) << "the low-memory run could not be set up";
    EXPECT_EQ(result, 3);
    EXPECT_EQ(readFile(file), plain);
}

std::string noBufferName(const testing::TestParamInfo<NoBuffer::ParamType>& info) { return std::string(info.param); }

INSTANTIATE_TEST_SUITE_P(Operations, NoBuffer,
                         testing::Values("ADDHEADER", "REMOVEHEADER", "ENCRYPTION_BY_WORD", "ENCRYPTION",
                                         "BF_ENCRYPTION"),
                         noBufferName);

}  // namespace
