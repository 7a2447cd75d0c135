// A program that holds many files open at once (a build, a test suite,
// fsstress): every file the rules mark is stored encrypted, every encrypted
// file is read plain and appended to in cipher, however many are open.

#include "tests/mount/KlMount.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using testsupport::Bytes;
using testsupport::bytesOf;
using testsupport::readFile;

// More than the old platform's table of 100.
constexpr int kHeldOpen = 160;

// Both tests work on the source directory beneath the mount and on the mounted view of it: one
// side is set up or written, the other is checked.
class ManyOpenFiles : public mounttest::StandardMountTest {
protected:
    void SetUp() override {
        StandardMountTest::SetUp();
        // A skip or a fatal failure inside the base SetUp returns from that function alone, so
        // this one has to ask before it touches the source directory.
        if (setUpStopped()) return;
        ASSERT_EQ(::mkdir(m_mount.source("SECRET").c_str(), 0755), 0);
    }
    // Reads the stored file from the source side and decrypts it with the library instead of
    // through the mount, so a daemon that wrote and read back the same wrong bytes would still be
    // caught. The scratch path lies beside the source directory, not in it.
    Bytes decrypted(const std::string& relative) {
        return mounttest::decryptWithLibrary(m_mount.source(relative), mounttest::kKeyText,
                                             m_mount.source("../scratch"));
    }
};

TEST_F(ManyOpenFiles, NewFilesHeldOpenTogetherAreAllStoredEncrypted) {
    // The list keeps every file object alive, so all the files are open before the first write,
    // and each flush sends its data to the mount while the rest are still open. The Python text
    // uses single quotes only, because the shell command wraps it in double quotes.
    const std::string script =
        "import sys\n"
        "d, n = sys.argv[1], int(sys.argv[2])\n"
        "files = [open(f'{d}/f{i}', 'w') for i in range(n)]\n"
        "for i, f in enumerate(files): f.write(f'plaintext-{i}\\n'); f.flush()\n"
        "for f in files: f.close()\n";
    ASSERT_EQ(mounttest::run("python3 -c \"" + script + "\" '" + m_mount.mounted("SECRET") + "' " +
                             std::to_string(kHeldOpen)),
              0);
    for (int i = 0; i < kHeldOpen; ++i) {
        const std::string name = "SECRET/f" + std::to_string(i);
        const Bytes stored = readFile(m_mount.source(name));
        // This check is fatal and comes first because the next line takes eight bytes from the
        // start without looking at the size.
        ASSERT_GE(stored.size(), 40U) << name;
        ASSERT_EQ(std::string(stored.begin(), stored.begin() + 8), "RwTk3.00") << name << " is stored without a header";
        EXPECT_EQ(decrypted(name), bytesOf("plaintext-" + std::to_string(i) + "\n")) << name;
    }
    // The daemon's log must be free of this message even when every file came out right.
    EXPECT_EQ(m_mount.log().find("Overflow in PH"), std::string::npos);
}

TEST_F(ManyOpenFiles, EncryptedFilesHeldOpenTogetherReadPlainAndAppendInCipher) {
    // These files are written and encrypted below the mount, so the daemon meets content it did
    // not encrypt itself.
    for (int i = 0; i < kHeldOpen; ++i) {
        const std::string name = "SECRET/e" + std::to_string(i);
        testsupport::writeFile(m_mount.source(name), bytesOf("body-" + std::to_string(i) + "\n"));
        mounttest::encryptWithLibrary(m_mount.source(name), mounttest::kKeyText, mounttest::kKeyName);
    }
    // Mode `a+` starts at the end of the file, hence the seek before the read; the write still
    // goes to the end. A failed assert ends Python with a nonzero status, which the check on `run`
    // catches.
    const std::string script =
        "import sys\n"
        "d, n = sys.argv[1], int(sys.argv[2])\n"
        "files = [open(f'{d}/e{i}', 'a+') for i in range(n)]\n"
        "for i, f in enumerate(files):\n"
        "    f.seek(0)\n"
        "    assert f.read() == f'body-{i}\\n', (i, 'read')\n"
        "    f.write('appended\\n'); f.flush()\n"
        "for f in files: f.close()\n";
    ASSERT_EQ(mounttest::run("python3 -c \"" + script + "\" '" + m_mount.mounted("SECRET") + "' " +
                             std::to_string(kHeldOpen)),
              0);
    for (int i = 0; i < kHeldOpen; ++i) {
        const std::string name = "SECRET/e" + std::to_string(i);
        // The whole file is decrypted in one go, so e7 must give `body-7`, then `appended`. Bytes
        // appended in plain would come out garbled here.
        EXPECT_EQ(decrypted(name), bytesOf("body-" + std::to_string(i) + "\nappended\n")) << name;
    }
}

// A daemon started from a session with the usual soft limit on descriptors
// still holds as many served files open as the programs do.
TEST(ManyOpenFilesUnderALowLimit, DaemonHoldsMoreFilesThanItsStartingSoftLimit) {
    if (const std::string why = mounttest::mountUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    constexpr rlim_t kLowLimit = 256;
    constexpr int kFiles = 400;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The hard limit must be at least 800, twice the number of files, as a soft limit can be
    // raised no further than that without privilege.
    if (saved.rlim_max < 2 * kFiles) GTEST_SKIP() << "the hard limit on descriptors is too low";
    mounttest::KlMount mount;
    rlimit lowered = saved;
    lowered.rlim_cur = kLowLimit;
    // A child process inherits the limit in force when it is started, so the low value is set just
    // around the start.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const bool started = mount.start();
    // Restored before the result of the start is checked, so that a failed start does not leave
    // the test process with the low limit. The Python program below inherits the restored one.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(mount.loadStandard());
    ASSERT_EQ(::mkdir(mount.source("SECRET").c_str(), 0755), 0);
    const std::string script =
        "import sys\n"
        "d, n = sys.argv[1], int(sys.argv[2])\n"
        "files = [open(f'{d}/f{i}', 'w') for i in range(n)]\n"
        "for i, f in enumerate(files): f.write(f'plaintext-{i}\\n'); f.flush()\n"
        "for f in files: f.close()\n";
    EXPECT_EQ(mounttest::run("python3 -c \"" + script + "\" '" + mount.mounted("SECRET") + "' " +
                             std::to_string(kFiles)),
              0);
    // Samples eleven files, 0, 37 and so on up to 370; the last four, from 259, have numbers
    // beyond the low limit of 256.
    for (int i = 0; i < kFiles; i += 37) {
        const std::string name = "SECRET/f" + std::to_string(i);
        EXPECT_EQ(mounttest::decryptWithLibrary(mount.source(name), mounttest::kKeyText, mount.source("../scratch")),
                  bytesOf("plaintext-" + std::to_string(i) + "\n"))
            << name;
    }
}

}  // namespace
