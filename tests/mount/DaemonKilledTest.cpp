// kl386 killed (SIGKILL) while a program writes a new encrypted file through
// the mount: after fusermount3 -u, the stored file holds its whole header and
// every byte the writer was told was written (served files are written
// through to SOURCE before a write returns), encrypted as the library
// encrypts; a reader through a new mount sees exactly that beginning.

#include "library/include/korveld.h"
#include "tests/mount/KlMount.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::Bytes;

class DaemonKilled : public mounttest::StandardMountTest {};

// Writes `data` to `path` in chunks of `chunk` bytes from a child process,
// telling through `progress` how many bytes each finished write() took in.
pid_t startWriter(const std::string& path, const Bytes& data, std::size_t chunk, int progress) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(2);
    std::uint64_t done = 0;
    while (done < data.size()) {
        const std::size_t size = std::min(chunk, data.size() - done);
        const ssize_t put = ::pwrite(fd, data.data() + done, size, static_cast<off_t>(done));
        if (put <= 0) ::_exit(1);  // the driver is gone
        done += static_cast<std::uint64_t>(put);
        if (::write(progress, &done, sizeof done) != sizeof done) ::_exit(3);
    }
    ::_exit(0);
}

TEST_F(DaemonKilled, AFileBeingWrittenHoldsItsHeaderAndWhatReachedTheSource) {
    if (setUpStopped()) return;
    ASSERT_EQ(::mkdir(m_mount.source("SECRET").c_str(), 0755), 0);
    const Bytes plain = testsupport::patternBytes(64u << 20, 5);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t writer = startWriter(m_mount.mounted("SECRET/big.txt"), plain, 64 * 1024, pipeFds[1]);
    ::close(pipeFds[1]);

    // Kill the driver once a few writes have gone through.
    std::uint64_t acknowledged = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool killed = false;
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            std::uint64_t done = 0;
            if (::read(pipeFds[0], &done, sizeof done) != sizeof done) break;  // the writer ended
            acknowledged = done;
            if (!killed && acknowledged >= (1u << 20)) {
                ASSERT_EQ(::kill(m_mount.pid(), SIGKILL), 0);
                killed = true;
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer neither ended nor progressed";
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(killed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the writer was told of the driver's end";
    ASSERT_EQ(mounttest::run("fusermount3 -u '" + m_mount.mounted() + "'"), 0);

    const std::string stored = m_mount.source("SECRET/big.txt");
    ASSERT_EQ(CHECKMARK(stored.c_str()), 20) << "the header is whole";
    const std::uint64_t storedSize = testsupport::fileSize(stored);
    ASSERT_GE(storedSize, 40 + acknowledged) << "a write that returned is in SOURCE";
    ASSERT_LT(storedSize, 40 + plain.size()) << "the driver was killed before the end";
    const Bytes body = mounttest::decryptWithLibrary(stored, mounttest::kKeyText, m_mount.source("../scratch"));
    ASSERT_EQ(body.size(), storedSize - 40);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), plain.begin())) << "the body is the beginning of the data";

    // What a reader sees through a new mount of the same SOURCE.
    mounttest::KlMount again(m_mount.source());
    ASSERT_TRUE(again.start()) << again.log();
    ASSERT_TRUE(again.loadStandard());
    EXPECT_EQ(sizeOf(again.mounted("SECRET/big.txt")), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(testsupport::readFile(again.mounted("SECRET/big.txt")), body);
    EXPECT_TRUE(again.stop());
}

}  // namespace
