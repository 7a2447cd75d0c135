// Growing a served file by truncate on a small file system: a size that
// cannot fit fails at once with nothing written, and a growth that fits
// does not keep the other served files waiting while its gap is filled.

#include "tests/mount/KlMount.h"
#include "tests/support/FileMaker.h"
#include "tests/support/SmallFileSystem.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

using testsupport::Bytes;
using testsupport::bytesOf;
using testsupport::readFile;

class GrowingTruncate : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = mounttest::mountUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
        if (!m_disk.available()) GTEST_SKIP() << m_disk.whyNot();
        m_mount.emplace(m_disk.file(""));
        ASSERT_TRUE(m_mount->start());
        ASSERT_TRUE(m_mount->loadStandard());
        ASSERT_EQ(::mkdir(m_mount->source("SECRET").c_str(), 0755), 0);
        testsupport::writeFile(m_mount->mounted("SECRET/grown.txt"), bytesOf("before the truncate\n"));
        testsupport::writeFile(m_mount->mounted("SECRET/other.txt"), bytesOf("read meanwhile\n"));
        ASSERT_EQ(readFile(m_mount->source("SECRET/grown.txt")).size(), 40U + 20U);
    }
    std::uint64_t usedBlocks() {
        struct statvfs st {};
        EXPECT_EQ(::statvfs(m_disk.file("").c_str(), &st), 0);
        return st.f_blocks - st.f_bfree;
    }

    static constexpr std::size_t kDiskBytes = 400 << 20;
    testsupport::SmallFileSystem m_disk{kDiskBytes};
    std::optional<mounttest::KlMount> m_mount;
};

TEST_F(GrowingTruncate, SizeBeyondTheDiskFailsAtOnceWithNothingWritten) {
    const Bytes before = readFile(m_mount->source("SECRET/grown.txt"));
    const std::uint64_t used = usedBlocks();
    const std::string message =
        mounttest::output("truncate -s 999999999999999 '" + m_mount->mounted("SECRET/grown.txt") + "' 2>&1; echo rc=$?");
    EXPECT_NE(message.find("rc=1"), std::string::npos) << message;
    EXPECT_TRUE(message.find("No space left on device") != std::string::npos ||
                message.find("File too large") != std::string::npos)
        << message;
    EXPECT_EQ(readFile(m_mount->source("SECRET/grown.txt")), before);
    EXPECT_EQ(usedBlocks(), used) << "bytes were written for a growth that cannot fit";
    EXPECT_EQ(readFile(m_mount->mounted("SECRET/grown.txt")), bytesOf("before the truncate\n"));
}

// While the gap of a growth of a few hundred megabytes is filled, another
// served file is opened and read again and again; with the fill holding the
// driver's lock, not one of those reads could finish before it ended.
TEST_F(GrowingTruncate, OtherServedFilesAreReadWhileTheGapIsFilled) {
    const std::string script =
        "import os, sys, threading\n"
        "grown, other, stored = sys.argv[1:4]\n"
        "done = threading.Event()\n"
        "def grow():\n"
        "    os.truncate(grown, 300 << 20)\n"
        "    done.set()\n"
        "t = threading.Thread(target=grow)\n"
        "t.start()\n"
        "while os.stat(stored).st_size <= 60 and not done.is_set(): pass\n"
        "reads = 0\n"
        "while not done.is_set():\n"
        "    with open(other, 'rb') as f: assert f.read() == b'read meanwhile\\n'\n"
        "    reads += 1\n"
        "t.join()\n"
        "print(reads)\n";
    const std::string reads = mounttest::output("python3 -c \"" + script + "\" '" + m_mount->mounted("SECRET/grown.txt") +
                                                "' '" + m_mount->mounted("SECRET/other.txt") + "' '" +
                                                m_mount->source("SECRET/grown.txt") + "'");
    ASSERT_FALSE(reads.empty());
    EXPECT_GE(std::stoi(reads), 2) << "the other file's reads waited for the fill";
    EXPECT_EQ(testsupport::fileSize(m_mount->source("SECRET/grown.txt")), (300U << 20) + 40U);
    const Bytes tail = testsupport::readAt(m_mount->mounted("SECRET/grown.txt"), (300 << 20) - 16, 16);
    EXPECT_EQ(tail, Bytes(16, 0));
}

}  // namespace
