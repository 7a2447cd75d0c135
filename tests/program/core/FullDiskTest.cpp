// The workflow on a file system that fills up: whichever step runs out of
// space, the file ends with the bytes it had before, no backup stays behind,
// and the report names the failure.

#include "library/include/korveld.h"
#include "program/core/FileWorkflow.h"
#include "program/core/linux/PosixWorkflowFiles.h"
#include "tests/program/core/CoreTestDoubles.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using core::EncryptMode;
using testsupport::Bytes;

// Filler is written in units of this size, and the free-space figures in the cases below are all
// multiples of it.
constexpr std::size_t kPage = 4096;
// A whole number of pages: any growth of the file needs one more page.
constexpr std::size_t kFileSize = 16 * kPage;

// Counts the blocks open to unprivileged users, widened to 64 bits before the multiplication. A
// failed query reads as 0, which makes leaveFree refuse any wanted amount above zero.
std::uint64_t freeBytes(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Writes a filler file so that exactly `wanted` bytes stay free.
bool leaveFree(const testsupport::SmallFileSystem& small, std::uint64_t wanted) {
    const std::uint64_t available = freeBytes(small.file(""));
    if (available < wanted) return false;
    // The free space was measured before this open truncates the file. A second call on the same
    // file system would therefore give back the old filler after measuring and miss its target, so
    // call it once per file system.
    const int fd = ::open(small.file("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::vector<char> chunk(kPage, 'f');
    // The gap has to be a whole number of pages: `left` is unsigned and ends the loop only by
    // landing exactly on zero.
    for (std::uint64_t left = available - wanted; left > 0; left -= kPage)
        if (::write(fd, chunk.data(), kPage) != static_cast<ssize_t>(kPage)) break;
    ::close(fd);
    // Measuring again covers a write that stopped early as well as space the file system took for
    // the filler itself. Callers can rely on the exact figure when this returns true.
    return freeBytes(small.file("")) == wanted;
}

// Which step runs out is decided by freeAfterSetup against the 65536 bytes of the file: less than
// that and the backup copy cannot be finished, exactly that and the backup fits but leaves no page
// for the file to grow.
struct FullDiskCase {
    const char* name;
    core::Method method;
    bool decrypting;
    std::uint64_t freeAfterSetup;
    const char* message;
};

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// Sets up the file with plenty of room, shrinks the free space to the case's figure, then runs the
// one call that must fail and compares the disk with the state just before it.
TEST_P(FullDisk, LeavesTheFileAsItWasAndNoBackup) {
    const FullDiskCase& c = GetParam();
    testsupport::SmallFileSystem small(1024 * 1024);
    if (!small.available()) GTEST_SKIP() << small.whyNot();
    testsupport::TempDir elsewhere;

    core::ProgramState state;
    state.MethodCmb = static_cast<int>(c.method);
    state.KeyFilePath = elsewhere.file("KEYS.DAT");
    core::MessageCatalogue catalogue;
    // The report lies outside the small file system, so it can still be written once that one is
    // full. There is no display here, so the message has to go to the file.
    core::MessageReporter reporter(nullptr, elsewhere.file("tessaro.rep"));
    coretest::MapKeys keys;
    keys.keys["ABC     "] = "VALUE-OF-ABC    ";
    core::PosixWorkflowFiles files;
    core::FileWorkflow workflow(state, catalogue, reporter, keys, files);

    const std::string path = small.file("data.txt");
    testsupport::writeFile(path, testsupport::patternBytes(kFileSize, 5));
    // Decrypting needs an encrypted file to start from, and this has to happen before the filler
    // takes the space the encryption itself needs.
    if (c.decrypting) {
        ASSERT_EQ(workflow.CryptOneFile(path, "ABC     ", EncryptMode::kEncrypt), 0);
    }
    // Taken after the setup encryption: in the decrypting case the bytes that must survive are the
    // encrypted ones.
    const Bytes before = testsupport::readFile(path);
    ASSERT_TRUE(leaveFree(small, c.freeAfterSetup)) << "free: " << freeBytes(small.file(""));

    EXPECT_EQ(workflow.CryptOneFile(path, c.decrypting ? "" : "ABC     ",
                                    c.decrypting ? EncryptMode::kDecrypt : EncryptMode::kEncrypt),
              core::FileWorkflow::kFailed);
    EXPECT_EQ(testsupport::readFile(path), before);
    // Both backup names are looked for in either direction, so a leftover under the name of the
    // other direction would show too.
    EXPECT_FALSE(std::filesystem::exists(small.file("data.dec")));
    EXPECT_FALSE(std::filesystem::exists(small.file("data.enc")));
    const Bytes report = testsupport::readFile(elsewhere.file("tessaro.rep"));
    // Comparing the whole report, not searching in it, also proves that the failure was reported
    // once and that no second message followed from the clean-up.
    EXPECT_EQ(std::string(report.begin(), report.end()), path + "\n\r" + c.message + "\r\n---------\r\n");
}

// With 8 pages free, the 16-page backup cannot be written, whichever direction the run takes. With
// 16 pages free, the backup uses up all of them and the failure moves on to the encryption, hence
// the other message.
INSTANTIATE_TEST_SUITE_P(
    Steps, FullDisk,
    ::testing::Values(
        FullDiskCase{"BackupCopy", core::Method::kBlowfish, false, kFileSize / 2, "File Create Error !"},
        FullDiskCase{"BackupCopyBeforeDecrypting", core::Method::kBlowfish, true, kFileSize / 2,
                     "File Create Error !"},
        FullDiskCase{"BlowfishPassGrowingTheFile", core::Method::kBlowfish, false, kFileSize,
                     "Encryption Error !"},
        FullDiskCase{"HeaderStep", core::Method::kWordCipher, false, kFileSize, "Encryption Error !"}),
    testsupport::caseName);

// One file of a group running out of space must not undo or stop the other: the first ends
// encrypted, the second untouched.
TEST(FullDiskGrouped, BackupThatNoLongerFitsRefusesOnlyItsFile) {
    testsupport::SmallFileSystem small(1024 * 1024);
    if (!small.available()) GTEST_SKIP() << small.whyNot();
    testsupport::TempDir elsewhere;
    core::ProgramState state;
    state.KeyFilePath = elsewhere.file("KEYS.DAT");
    core::MessageCatalogue catalogue;
    core::MessageReporter reporter(nullptr, elsewhere.file("tessaro.rep"));
    coretest::MapKeys keys;
    keys.keys["ABC     "] = "VALUE-OF-ABC    ";
    core::PosixWorkflowFiles files;
    core::FileWorkflow workflow(state, catalogue, reporter, keys, files);

    const std::string first = small.file("a.txt");
    const std::string second = small.file("b.txt");
    // The first file has 4 pages and the second 16, with 8 left free. The first backup takes 4 and
    // leaves 4 for growth, while the second could not fit even in all 8.
    testsupport::writeFile(first, testsupport::patternBytes(kFileSize / 4, 1));
    testsupport::writeFile(second, testsupport::patternBytes(kFileSize, 2));
    const Bytes secondBefore = testsupport::readFile(second);
    // Room for the first backup and its growth, not for the second backup.
    ASSERT_TRUE(leaveFree(small, kFileSize / 2));

    // The result counts the files that failed, so 1 means the second file only.
    EXPECT_EQ(workflow.cryptFiles({first, second}, "ABC     ", EncryptMode::kEncrypt), 1u);
    EXPECT_EQ(CHECKMARK(first.c_str()), KORVELD_MARK_BLOWFISH);
    EXPECT_EQ(testsupport::readFile(second), secondBefore);
    EXPECT_FALSE(std::filesystem::exists(small.file("a.dec")));
    EXPECT_FALSE(std::filesystem::exists(small.file("b.dec")));
    const Bytes report = testsupport::readFile(elsewhere.file("tessaro.rep"));
    EXPECT_EQ(std::string(report.begin(), report.end()), second + "\n\rFile Create Error !\r\n---------\r\n");
}

}  // namespace
