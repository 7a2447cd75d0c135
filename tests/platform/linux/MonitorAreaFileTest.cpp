/*
 * Exercises a monitor's data area that lives in a file and is shared between processes through its
 * path. writeMonitorAreaFile stores a segment image behind a header, and MonitorAreaFile answers
 * callTgd with a segment and offset that mapRealPtr turns into a pointer. keys::MonitorInterface
 * sits on such a link to query the area and to raise and restore the privilege bit. The fixture
 * supplies a fresh path, and the tests differ in what stands there when a link asks: nothing, a
 * good file, or one that must be refused.
 */
#include "platform/linux/MonitorAreaFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/MonitorAreaFormat.h"
#include "program/keys/MonitorInterface.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

namespace {

namespace area = platform::monitor_area;
using platform::linux_backing::AreaWriteResult;
using platform::linux_backing::MonitorAreaFile;
using platform::linux_backing::writeMonitorAreaFile;
using testsupport::Bytes;

constexpr std::uint16_t kSegment = 0x9F00;
constexpr std::uint16_t kOffset = 0x0100;

// Builds a full segment with the data area at 0x0100 and the communication area at 0x0200. The key
// word, group and flags are parameters so that a test can recognise its own values when they come
// back.
std::vector<std::uint8_t> userImage(std::uint16_t keyWord, std::uint8_t group, std::uint8_t flags) {
    std::vector<std::uint8_t> image(area::kSegmentSize, 0);
    std::uint8_t* data = image.data() + kOffset;
    area::writeWord(data + area::kKeyWordOffset, keyWord);
    data[area::kGroupValidOffset] = area::kGroupValidBit;
    data[area::kGroupOffset] = group;
    data[area::kFlagsOffset] = flags;
    // The pointer word is stored with the bias added, here 0x0200 + 0x2D = 0x022D, so a reader has
    // to subtract the bias to arrive at 0x0200.
    area::writeWord(image.data() + area::kCommAreaPointerOffset, 0x0200 + area::kCommAreaBias);
    // Marks the first and last byte of the communication area, so a reader that finds both has the
    // right start and the full length.
    image[0x0200] = 'C';
    image[0x0200 + area::kCommAreaSize - 1] = 'Z';
    return image;
}

// Reads the flags straight from the file, past the header and the 0x0100 bytes before the data
// area, so the result does not depend on any link's view.
std::uint8_t flagByteOnDisk(const std::string& path) {
    return testsupport::readAt(path, area::kAreaHeaderSize + kOffset + area::kFlagsOffset, 1)[0];
}

class MonitorAreaFileTest : public ::testing::Test {
protected:
    // A failed assertion here returns from this helper but not from the calling test, which runs
    // on with the failure recorded.
    void write(std::uint8_t flags = 0, std::uint8_t group = 6) {
        int error = 0;
        ASSERT_EQ(writeMonitorAreaFile(m_path, kSegment, kOffset, userImage(0xBEEF, group, flags), error),
                  AreaWriteResult::Written)
            << error;
    }
    testsupport::TempDir m_dir;
    // Must stay declared after m_dir, because its initialiser calls m_dir and members are
    // initialised in order of declaration.
    std::string m_path = m_dir.file("tollgard.area");
};

TEST_F(MonitorAreaFileTest, WithoutTheFileTheMonitorIsAbsent) {
    MonitorAreaFile link(m_path);
    platform::RegisterRecord regs{.ax = area::kRequestAx};
    // The call itself succeeds without a monitor; absence shows in AX, which keeps the request
    // value instead of taking the answer value.
    EXPECT_TRUE(link.callTgd(regs));
    EXPECT_EQ(regs.ax, area::kRequestAx);
    EXPECT_EQ(link.mapRealPtr(kSegment, kOffset), nullptr);
}

TEST_F(MonitorAreaFileTest, AnswersWithTheDataAreaAndTheCommunicationArea) {
    write();
    EXPECT_EQ(testsupport::fileSize(m_path), area::kAreaFileSize);
    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    // The writer has to leave the file readable and writable for its owner alone, since a file
    // open to others is refused when read.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    MonitorAreaFile link(m_path);
    platform::RegisterRecord regs{.ax = area::kRequestAx};
    ASSERT_TRUE(link.callTgd(regs));
    EXPECT_EQ(regs.ax, area::kAnswerAx);
    EXPECT_EQ(regs.es, kSegment);
    EXPECT_EQ(regs.di, kOffset);
    const std::uint8_t* data = link.mapRealPtr(regs.es, regs.di);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(area::readWord(data + area::kKeyWordOffset), 0xBEEF);

    // The driver's way to its area: the word at 0x18F of the segment, less 0x2D.
    const std::uint8_t* segment = link.mapRealPtr(regs.es, 0);
    ASSERT_NE(segment, nullptr);
    const std::uint16_t commOffset =
        static_cast<std::uint16_t>(area::readWord(segment + area::kCommAreaPointerOffset) - area::kCommAreaBias);
    const std::uint8_t* comm = link.mapRealPtr(regs.es, commOffset);
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(comm[0], 'C');
    EXPECT_EQ(comm[area::kCommAreaSize - 1], 'Z');
    // The highest 16-bit offset still has to map, so the whole segment is reachable through the
    // link.
    EXPECT_NE(link.mapRealPtr(regs.es, 0xFFFF), nullptr);
    // By real-mode arithmetic 0x9F01:0000 is the same address as 0x9F00:0010, inside the area, yet
    // the link goes by the segment value and gives null.
    EXPECT_EQ(link.mapRealPtr(static_cast<std::uint16_t>(kSegment + 1), 0), nullptr) << "not the monitor's segment";
}

TEST_F(MonitorAreaFileTest, OtherRequestsAreNotAnswered) {
    write();
    MonitorAreaFile link(m_path);
    platform::RegisterRecord regs{.ax = 0x3000};
    EXPECT_TRUE(link.callTgd(regs));
    // Compares the whole record, so a change to any register would fail, not just one to AX.
    EXPECT_EQ(regs, (platform::RegisterRecord{.ax = 0x3000}));
}

TEST_F(MonitorAreaFileTest, QuerySeesALogOnMadeAfterTheLinkWasOpened) {
    // The link is made while no file exists, so the later answers require it to look at the path
    // again rather than settle on its first result.
    MonitorAreaFile link(m_path);
    keys::MonitorInterface monitor(link);
    bool privileged = false;
    std::uint16_t keyWord = 0;
    std::uint8_t group = 0;
    EXPECT_FALSE(monitor.queryTgd(privileged, keyWord, group));
    write(0, 6);
    ASSERT_TRUE(monitor.queryTgd(privileged, keyWord, group));
    EXPECT_EQ(group, 6);
    write(0, 9);  // another user logs on
    ASSERT_TRUE(monitor.queryTgd(privileged, keyWord, group));
    EXPECT_EQ(group, 9);
    ASSERT_EQ(::unlink(m_path.c_str()), 0);  // log-off
    EXPECT_FALSE(monitor.queryTgd(privileged, keyWord, group));
}

class RaiseOverTheFile : public MonitorAreaFileTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(RaiseOverTheFile, EveryReaderSeesTheRaiseAndTheByteComesBackExactly) {
    write(GetParam());
    // Two separate links on one path stand for two processes; the raise can pass from one to the
    // other through the file alone.
    MonitorAreaFile programLink(m_path);
    MonitorAreaFile driverLink(m_path);
    keys::MonitorInterface program(programLink);
    keys::MonitorInterface driver(driverLink);

    ASSERT_TRUE(program.raiseTgdPrivilege());
    // The other bits of the starting byte must survive, so the expected value is the old byte with
    // the privilege bit added.
    EXPECT_EQ(flagByteOnDisk(m_path), GetParam() | area::kPrivilegeBit);
    bool privileged = false;
    std::uint16_t keyWord = 0;
    std::uint8_t group = 0;
    ASSERT_TRUE(driver.queryTgd(privileged, keyWord, group));
    EXPECT_TRUE(privileged) << "another process sees the raised bit";

    ASSERT_TRUE(program.restoreTgdPrivilege());
    EXPECT_EQ(flagByteOnDisk(m_path), GetParam());
    ASSERT_TRUE(driver.queryTgd(privileged, keyWord, group));
    // Restoring means going back to the earlier state, not clearing the bit: a byte that began
    // with it set must still read as privileged.
    EXPECT_EQ(privileged, (GetParam() & area::kPrivilegeBit) != 0);
}

// With 0x00 the raise has to set the bit and the restore to clear it. With 0xFF the bit is set
// from the start, so neither step may change the byte.
INSTANTIATE_TEST_SUITE_P(FlagBytes, RaiseOverTheFile, ::testing::Values(0x00, 0x40, 0x81, 0xFF),
                         testsupport::numberedName("Flags"));

struct RefusedCase {
    const char* name;
    // Damages a valid file in one way. It gets the file's path and its directory, the latter for
    // cases that need a second name beside it.
    std::function<void(const std::string& path, const std::string& dir)> spoil;
};

class RefusedAreaFile : public MonitorAreaFileTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedAreaFile, CountsAsNoMonitor) {
    // Without root the chown in that case would fail, and the test would report a failure that
    // says nothing about the reader.
    if (std::string_view(GetParam().name) == "OwnedByAnotherUser" && ::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    write();
    GetParam().spoil(m_path, m_dir.path().string());
    MonitorAreaFile link(m_path);
    platform::RegisterRecord regs{.ax = area::kRequestAx};
    EXPECT_TRUE(link.callTgd(regs));
    EXPECT_EQ(regs.ax, area::kRequestAx);
    // Refusal has to cover the mapping as well as the call, so a caller that skips callTgd gets no
    // pointer into a rejected file.
    EXPECT_EQ(link.mapRealPtr(kSegment, 0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedAreaFile,
    ::testing::Values(
        RefusedCase{"GroupReadable", [](const std::string& p, const std::string&) { ::chmod(p.c_str(), 0640); }},
        RefusedCase{"OthersWritable", [](const std::string& p, const std::string&) { ::chmod(p.c_str(), 0602); }},
        RefusedCase{"OwnedByAnotherUser",
                    [](const std::string& p, const std::string&) { ASSERT_EQ(::chown(p.c_str(), ::geteuid() + 1, -1), 0); }},
        RefusedCase{"Truncated",
                    [](const std::string& p, const std::string&) { ASSERT_EQ(::truncate(p.c_str(), 4096), 0); }},
        RefusedCase{"Grown",
                    [](const std::string& p, const std::string&) {
                        // One byte too many is enough to be refused: the size must match exactly,
                        // not merely reach a minimum.
                        ASSERT_EQ(::truncate(p.c_str(), area::kAreaFileSize + 1), 0);
                    }},
        RefusedCase{"WrongMagic",
                    [](const std::string& p, const std::string&) { testsupport::writeAt(p, 0, testsupport::bytesOf("X")); }},
        RefusedCase{"SymbolicLink",
                    [](const std::string& p, const std::string& dir) {
                        // The link's target is the untouched valid file, so the refusal can come
                        // only from the path being a symbolic link.
                        const std::string real = dir + "/real.area";
                        ASSERT_EQ(::rename(p.c_str(), real.c_str()), 0);
                        ASSERT_EQ(::symlink(real.c_str(), p.c_str()), 0);
                    }},
        RefusedCase{"Directory",
                    [](const std::string& p, const std::string&) {
                        ASSERT_EQ(::unlink(p.c_str()), 0);
                        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
                    }}),
    testsupport::caseName);

TEST_F(MonitorAreaFileTest, FailedWriteLeavesTheOldFile) {
    write(0, 4);
    const Bytes before = testsupport::readFile(m_path);
    int error = 0;
    std::vector<std::uint8_t> tooShort(100, 0);
    // The image is 100 bytes instead of a full segment, and the attempt aims at the existing file,
    // which must come through unchanged.
    EXPECT_NE(writeMonitorAreaFile(m_path, kSegment, kOffset, tooShort, error), AreaWriteResult::Written);
    // This one fails for another reason: the image is complete, but the target directory does not
    // exist.
    EXPECT_NE(writeMonitorAreaFile(m_dir.file("missing/dir/area"), kSegment, kOffset,
                                   userImage(1, 1, 0), error),
              AreaWriteResult::Written);
    EXPECT_EQ(testsupport::readFile(m_path), before);
}

TEST(MonitorAreaPath, FollowsItsSettings) {
    const char* savedArea = std::getenv("TOLLGARD_AREA");
    const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
    // Copies the values at once, because setenv may invalidate what getenv returned. From here on
    // the saved pointers serve only to tell a set variable from an unset one.
    const std::string area = savedArea ? savedArea : "";
    const std::string runtime = savedRuntime ? savedRuntime : "";

    ::setenv("TOLLGARD_AREA", "/somewhere/area", 1);
    EXPECT_EQ(platform::linux_backing::monitorAreaPath(), "/somewhere/area");
    ::setenv("TOLLGARD_AREA", "", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    // An empty TOLLGARD_AREA counts as not set, so the path falls back to the runtime directory.
    EXPECT_EQ(platform::linux_backing::monitorAreaPath(), "/run/user/4242/tollgard.area");
    ::unsetenv("XDG_RUNTIME_DIR");
    // With both settings out of play the directory is built from the user id, for example
    // /run/user/1000 for user 1000.
    EXPECT_EQ(platform::linux_backing::monitorAreaPath(), "/run/user/" + std::to_string(::getuid()) + "/tollgard.area");

    if (savedArea) ::setenv("TOLLGARD_AREA", area.c_str(), 1); else ::unsetenv("TOLLGARD_AREA");
    // No else branch is needed, since the variable has already been unset above.
    if (savedRuntime) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

}  // namespace
