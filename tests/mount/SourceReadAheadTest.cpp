// SOURCE read ahead of a reader in order through the mount: on a disk that
// itself reads ahead by no more than 128 KiB, the stored file's pages far
// beyond what the reader has read are in SOURCE's page cache soon after.

#include "tests/mount/KlMount.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::Bytes;

// An ext4 file system on a loop device whose read-ahead is 128 KiB.
class SlowReadingDisk {
public:
    // Every step that fails sets m_whyNot and returns with m_ready still false. The constructor
    // still completes, so the destructor runs and undoes whatever had been set up.
    SlowReadingDisk() {
        if (::geteuid() != 0) {
            m_whyNot = "needs root for a loop device";
            return;
        }
        if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0 || ::access("/usr/sbin/losetup", X_OK) != 0) {
            m_whyNot = "needs mkfs.ext4 and losetup";
            return;
        }
        const std::string image = m_dir.file("disk.img"), ext = this->ext();
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // The image is sparse: ftruncate sets a length of 256 MiB without writing any data. The
        // mount point is made only if the steps before it succeeded.
        const bool made = fd >= 0 && ::ftruncate(fd, 256 << 20) == 0 && ::mkdir(ext.c_str(), 0700) == 0;
        if (fd >= 0) ::close(fd);
        if (!made) {
            m_whyNot = "cannot make the disk image";
            return;
        }
        // losetup picks a free device and prints its name with a newline, which must be stripped
        // before the name is spliced into the commands below.
        m_loop = mounttest::output("losetup -f --show '" + image + "' 2>/dev/null");
        while (!m_loop.empty() && m_loop.back() == '\n') m_loop.pop_back();
        if (m_loop.empty()) {
            m_whyNot = "no loop device here";
            return;
        }
        // --setra counts 512-byte sectors, so 256 * 512 = 128 KiB. chmod comes after mount so that
        // it applies to the root of the new file system, not to the directory hidden beneath it.
        m_ready = mounttest::run("blockdev --setra 256 " + m_loop + " && mkfs.ext4 -q -F " + m_loop +
                                 " >/dev/null 2>&1 && mount " + m_loop + " '" + ext + "' && chmod 700 '" + ext +
                                 "'") == 0;
        if (!m_ready) m_whyNot = "cannot make an ext4 file system on " + m_loop;
    }
    ~SlowReadingDisk() {
        (void)mounttest::run("umount -l '" + ext() + "' 2>/dev/null");
        // The device is detached only after the unmount, since a mounted file system would keep it
        // busy.
        if (!m_loop.empty()) (void)mounttest::run("losetup -d " + m_loop + " 2>/dev/null");
    }
    // A copy would unmount and detach the same device a second time.
    SlowReadingDisk(const SlowReadingDisk&) = delete;
    SlowReadingDisk& operator=(const SlowReadingDisk&) = delete;

    bool ready() const { return m_ready; }
    const std::string& whyNot() const { return m_whyNot; }
    std::string ext() const { return m_dir.file("ext"); }

private:
    // Members are destroyed after the destructor's body, so the image and mount point are still
    // there during the unmount and detach.
    testsupport::TempDir m_dir;
    std::string m_loop;
    bool m_ready = false;
    std::string m_whyNot;
};

// Whether SOURCE's page cache holds every page of [from, to) of `path`.
bool cached(const std::string& path, off_t from, off_t to) {
    // A failed open, mmap or mincore also gives false. `from` must be a multiple of the page size,
    // as mmap requires; callers pass whole MiB.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The mapping is never read, so asking about the pages does not bring them in. It also
    // outlives the close of fd.
    void* map = ::mmap(nullptr, static_cast<std::size_t>(to - from), PROT_READ, MAP_SHARED, fd, from);
    ::close(fd);
    if (map == MAP_FAILED) return false;
    const long page = ::sysconf(_SC_PAGESIZE);
    // One byte per page, rounded up: with 4096-byte pages, 1 MiB takes 256 entries.
    std::vector<unsigned char> pages(static_cast<std::size_t>((to - from + page - 1) / page));
    const bool known = ::mincore(map, static_cast<std::size_t>(to - from), pages.data()) == 0;
    ::munmap(map, static_cast<std::size_t>(to - from));
    if (!known) return false;
    // Only the lowest bit of each entry tells whether the page is resident.
    for (unsigned char p : pages)
        if ((p & 1) == 0) return false;
    return true;
}

TEST(SourceReadAhead, AReaderInOrderFindsTheStoredFileReadFarAhead) {
    if (const std::string why = mounttest::mountUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    // Declared before the mount, so the mount object is destroyed first and the disk beneath it
    // last.
    SlowReadingDisk disk;
    if (!disk.ready()) GTEST_SKIP() << disk.whyNot();
    const std::string source = disk.ext() + "/src";
    ASSERT_EQ(::mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((source + "/SECRET").c_str(), 0755), 0);
    mounttest::KlMount mount(source);
    ASSERT_TRUE(mount.start());
    ASSERT_TRUE(mount.loadStandard());

    constexpr off_t kMiB = 1 << 20;
    const Bytes content = testsupport::patternBytes(48 * kMiB, 7);
    testsupport::writeFile(mount.mounted("SECRET/big.bin"), content);
    const std::string stored = mount.source("SECRET/big.bin");
    ASSERT_EQ(testsupport::fileSize(stored), static_cast<std::uint64_t>(48 * kMiB + 40));
    // Nothing of it cached, below or in the mount.
    ::sync();
    for (const std::string& path : {stored, mount.mounted("SECRET/big.bin")}) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // A length of 0 means to the end of the file. DONTNEED leaves dirty pages in place, hence
        // the sync before it.
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        ::close(fd);
    }
    // Without this, pages left over from writing the file could pass for read-ahead later.
    ASSERT_FALSE(cached(stored, 12 * kMiB, 16 * kMiB));

    // 4 MiB in order, as a program reads: the disk alone would have read
    // little more than that.
    const int fd = ::open(mount.mounted("SECRET/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> block(kMiB);
    for (off_t at = 0; at < 4 * kMiB; at += kMiB) {
        ASSERT_EQ(::pread(fd, block.data(), block.size(), at), kMiB);
        ASSERT_TRUE(std::equal(block.begin(), block.end(), content.begin() + at)) << "bytes at " << at;
    }
    bool ahead = false;
    // Read-ahead runs alongside the reader, so poll for about 2 s (200 * 10 ms) and stop at the
    // first success. The range starts 8 MiB past the last byte read, 64 times the disk's own 128
    // KiB.
    for (int i = 0; i < 200 && !(ahead = cached(stored, 12 * kMiB, 16 * kMiB)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string map;
    // One character per MiB for the failure message; a MiB that is only partly cached shows as
    // '.'.
    for (off_t m = 0; m < 48; ++m) map += cached(stored, m * kMiB, (m + 1) * kMiB) ? '#' : '.';
    EXPECT_TRUE(ahead) << "the stored file's 12th to 16th MiB were not read ahead: " << map;
    // This range starts 36 MiB past the reader, so read-ahead has to be bounded and not pull in
    // the whole file.
    EXPECT_FALSE(cached(stored, 40 * kMiB, 44 * kMiB)) << "read ahead farther than the window";
    ::close(fd);
}

}  // namespace
