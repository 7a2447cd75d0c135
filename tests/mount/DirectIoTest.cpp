// Direct I/O through the mount (dd iflag=direct / oflag=direct, fio
// --direct=1): it works on plain and served files, new and existing, never
// costs a served file its header or stores its bytes plain, and never cuts
// a file back.

#include "tests/mount/KlMount.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using testsupport::Bytes;
using testsupport::patternBytes;
using testsupport::readFile;

struct DirectCase {
    const char* name;
    const char* file;  // mount-relative
    bool served;       // stored encrypted (in SECRET)
    bool existing;     // there before dd writes
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

class DirectIo : public mounttest::StandardMountTest, public testing::WithParamInterface<DirectCase> {
protected:
    void SetUp() override {
        StandardMountTest::SetUp();
        if (setUpStopped()) return;
        ASSERT_EQ(::mkdir(m_mount.source("SECRET").c_str(), 0755), 0);
    }
    // The file as the program sees it, from its stored bytes.
    Bytes plainOf(const DirectCase& c) {
        const std::string stored = m_mount.source(c.file);
        if (!c.served) return readFile(stored);
        const Bytes bytes = readFile(stored);
        EXPECT_GE(bytes.size(), 40U);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::min<std::size_t>(8, bytes.size())), "RwTk3.00")
            << c.file << " lost its header";
        return mounttest::decryptWithLibrary(stored, mounttest::kKeyText, m_mount.source("../scratch"));
    }
    int dd(const std::string& arguments) { return mounttest::run("dd status=none " + arguments + " 2>&1"); }
    std::string q(const std::string& path) { return "'" + path + "'"; }
};

TEST_P(DirectIo, DdWritesAndReadsDirectlyAndKeepsEveryByte) {
    const DirectCase& c = GetParam();
    Bytes expected;
    if (c.existing) {
        // 10240 bytes, as the program or the library left them.
        expected = patternBytes(10240, 5);
        testsupport::writeFile(m_mount.source(c.file), expected);
        if (c.served) mounttest::encryptWithLibrary(m_mount.source(c.file), mounttest::kKeyText, mounttest::kKeyName);
    }
    const std::string input = m_mount.source("../input.bin");
    const Bytes written = patternBytes(2 * 4096, 6);
    testsupport::writeFile(input, written);

    // Over the middle of the file and past its end, without truncating.
    ASSERT_EQ(dd("if=" + q(input) + " of=" + q(m_mount.mounted(c.file)) +
                 " bs=4096 seek=2 oflag=direct conv=notrunc"),
              0);
    expected.resize(std::max<std::size_t>(expected.size(), 4 * 4096), 0);
    std::copy(written.begin(), written.end(), expected.begin() + 2 * 4096);
    EXPECT_EQ(sizeOf(m_mount.mounted(c.file)), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(plainOf(c), expected);

    // Read back directly, whole blocks and small ones.
    for (const char* bs : {"4096", "512"}) {
        const std::string output = m_mount.source(std::string("../back-") + bs);
        ASSERT_EQ(dd("if=" + q(m_mount.mounted(c.file)) + " of=" + q(output) + " bs=" + bs + " iflag=direct"), 0) << bs;
        EXPECT_EQ(readFile(output), expected) << "bs=" << bs;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DirectIo,
                         testing::Values(DirectCase{"PlainNew", "plain-new.bin", false, false},
                                         DirectCase{"PlainExisting", "plain-old.bin", false, true},
                                         DirectCase{"ServedNew", "SECRET/new.bin", true, false},
                                         DirectCase{"ServedExisting", "SECRET/old.bin", true, true}),
                         [](const testing::TestParamInfo<DirectCase>& info) { return info.param.name; });

// A new file created by a direct open in a marked place keeps its header, and
// what is written through it is stored encrypted.
TEST_F(DirectIo, FileCreatedDirectlyInAMarkedPlaceIsStoredEncrypted) {
    const std::string input = m_mount.source("../input.bin");
    const Bytes written = patternBytes(3 * 4096, 8);
    testsupport::writeFile(input, written);
    ASSERT_EQ(dd("if=" + q(input) + " of=" + q(m_mount.mounted("SECRET/direct.bin")) + " bs=4096 oflag=direct"), 0);
    EXPECT_EQ(plainOf(DirectCase{"", "SECRET/direct.bin", true, false}), written);
}

struct FioCase {
    const char* name;
    const char* file;
    const char* engine;
};

void PrintTo(const FioCase& c, std::ostream* os) { *os << c.name; }

class DirectFioJobs : public mounttest::StandardMountTest, public testing::WithParamInterface<FioCase> {
protected:
    void SetUp() override {
        if (mounttest::run("fio --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "fio is not installed";
        StandardMountTest::SetUp();
        if (setUpStopped()) return;
        ASSERT_EQ(::mkdir(m_mount.source("SECRET").c_str(), 0755), 0);
    }
};

TEST_P(DirectFioJobs, VerifyEveryBlockTheyWrote) {
    const FioCase& c = GetParam();
    const std::string command = std::string("fio --name=direct --filename='") + m_mount.mounted(c.file) +
                                "' --size=4M --bs=4k --rw=randwrite --direct=1 --ioengine=" + c.engine +
                                " --iodepth=8 --verify=crc32c --do_verify=1 --verify_fatal=1 --verify_state_save=0"
                                " --output-format=terse >/dev/null 2>&1";
    EXPECT_EQ(mounttest::run(command), 0) << command;
    if (std::string(c.file).rfind("SECRET/", 0) == 0) {
        const Bytes stored = readFile(m_mount.source(c.file));
        ASSERT_EQ(stored.size(), (4U << 20) + 40U);
        EXPECT_EQ(std::string(stored.begin(), stored.begin() + 8), "RwTk3.00");
    } else {
        EXPECT_EQ(testsupport::fileSize(m_mount.source(c.file)), 4U << 20);
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, DirectFioJobs,
                         testing::Values(FioCase{"PlainSynchronous", "plain.fio", "psync"},
                                         FioCase{"ServedSynchronous", "SECRET/served.fio", "psync"},
                                         FioCase{"PlainAsynchronous", "plain.fio", "libaio"},
                                         FioCase{"ServedAsynchronous", "SECRET/served.fio", "libaio"}),
                         [](const testing::TestParamInfo<FioCase>& info) { return info.param.name; });

}  // namespace
