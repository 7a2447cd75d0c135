/*
 * Tests how a program's start and end are signalled to mounted drivers by opening marker files at
 * the root of their mounts. The mount table is read from a path given to MountMarkerSignal, so the
 * tests write their own tables with plain directories or invented paths as mounts. Opens are
 * observed in two ways: through inotify on real directories, or through an opener function passed
 * in place of the real one. The last test makes that function block to check the time limit.
 */
#include "platform/linux/MountMarkerSignal.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using platform::linux_backing::kl386MountPoints;

TEST(Kl386MountPoints, TakesOnlyTheDriversMountsAndUndoesEscapes) {
    const std::string table =
        "/dev/vda / ext4 rw,relatime 0 0\n"
        "kl386 /home/u/secret fuse.kl386 rw,nosuid 0 0\n"
        "other /mnt/x fuse.sshfs rw 0 0\n"
        "kl386 /mnt/with\\040blank\\134x fuse.kl386 rw 0 0\n"
        "garbage\n";
    EXPECT_EQ(kl386MountPoints(table), (std::vector<std::string>{"/home/u/secret", "/mnt/with blank\\x"}));
    EXPECT_TRUE(kl386MountPoints("").empty());
}

// Watches a directory for opens of its files.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& dir) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0) ::inotify_add_watch(m_fd, dir.c_str(), IN_OPEN);
    }
    ~OpenWatch() { if (m_fd >= 0) ::close(m_fd); }
    bool valid() const { return m_fd >= 0; }
    std::vector<std::string> openedNames() {
        std::vector<std::string> names;
        // Waits up to a second for the first event. An empty result therefore means that nothing
        // was opened within that time.
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) return names;
        // The kernel fills the buffer with inotify_event records that are read in place, so it
        // needs their alignment.
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events about the directory itself carry no name and are left out.
            if (event->len > 0) names.emplace_back(event->name);
            // Records vary in size: len counts the name with its zero padding, so the next record
            // starts that far past the fixed part. A failed read gives -1 and the loop does not
            // run.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        return names;
    }

private:
    int m_fd;
};

TEST(MountMarkerSignal, OpensTheMarkersAtTheRootOfEachDriverMount) {
    testsupport::TempDir dir;
    const std::string mount = dir.file("mnt point");
    const std::string other = dir.file("other");
    std::filesystem::create_directory(mount);
    std::filesystem::create_directory(other);
    for (const std::string& d : {mount, other})
        for (std::string_view marker : {platform::kProgramStartedMarker, platform::kProgramEndedMarker})
            testsupport::writeFile(d + "/" + std::string(marker), {});
    // The blank in "mnt point" would split the table line into the wrong fields, so it is written
    // in escaped form.
    std::string escaped = mount;
    escaped.replace(escaped.find(' '), 1, "\\040");
    testsupport::writeFile(dir.file("mounts"), testsupport::bytesOf("kl386 " + escaped + " fuse.kl386 rw 0 0\n" +
                                                                   "x " + other + " fuse.sshfs rw 0 0\n"));
    // The watches start after the marker files are written, because creating those files opens
    // them too and would be reported.
    OpenWatch atMount(mount);
    OpenWatch atOther(other);
    ASSERT_TRUE(atMount.valid() && atOther.valid());

    platform::linux_backing::MountMarkerSignal signal(dir.file("mounts"));
    signal.programStarted();
    EXPECT_EQ(atMount.openedNames(), std::vector<std::string>{"RWTKTGD.691"});
    signal.programEnded();
    EXPECT_EQ(atMount.openedNames(), std::vector<std::string>{"RWTKTGD.690"});
    // Its marker files exist, so only the file system type in the table keeps this mount from
    // being signalled. The check takes the full second of waiting.
    EXPECT_TRUE(atOther.openedNames().empty());
}

// Where the mount table is missing or names no driver mount, no marker is
// opened at all; a mount point that is gone is tried, and nothing is made
// in its place.
struct TableCase {
    const char* name;
    bool tableExists;
    bool namesGoneMount;
};

class MountMarkerTable : public testing::TestWithParam<TableCase> {};

TEST_P(MountMarkerTable, OpensOnlyAtDriverMountsAndCreatesNothing) {
    const TableCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string gone = dir.file("gone");
    if (c.tableExists) {
        std::string table = "x " + dir.file("other") + " fuse.sshfs rw 0 0\n";
        if (c.namesGoneMount) table += "kl386 " + gone + " fuse.kl386 rw 0 0\n";
        testsupport::writeFile(dir.file("mounts"), testsupport::bytesOf(table));
    }
    std::vector<std::string> tried;
    // The opener only records paths, which shows what would be opened without touching the file
    // system.
    platform::linux_backing::MountMarkerSignal recorded(dir.file("mounts"),
                                                         [&](const std::string& path) { tried.push_back(path); });
    recorded.programStarted();
    recorded.programEnded();
    const std::vector<std::string> expected =
        c.namesGoneMount ? std::vector<std::string>{gone + "/RWTKTGD.691", gone + "/RWTKTGD.690"}
                         : std::vector<std::string>{};
    EXPECT_EQ(tried, expected);

    // The same calls with the built-in opener show that trying a marker under a missing mount
    // leaves no directory behind.
    platform::linux_backing::MountMarkerSignal real(dir.file("mounts"));
    real.programStarted();
    real.programEnded();
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_FALSE(std::filesystem::exists(dir.file("other")));
}

// A mount whose daemon hangs holds its marker's open for good: the signal
// still reaches the other mounts and returns after its patience.
TEST(MountMarkerSignal, AHangingMountHoldsUpNeitherTheOthersNorTheProgram) {
    testsupport::TempDir dir;
    // The hanging mount comes first, so opening the markers one after another would never get to
    // the second.
    testsupport::writeFile(dir.file("mounts"), testsupport::bytesOf("kl386 /hung fuse.kl386 rw 0 0\n"
                                                                   "kl386 /fine fuse.kl386 rw 0 0\n"));
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::vector<std::string> opened;
    auto open = [&](const std::string& path) {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait gives up the mutex while it blocks, so the open for the other mount can still
        // record its path.
        if (path.rfind("/hung/", 0) == 0) released.wait(lock, [&] { return release; });
        opened.push_back(path);
    };
    platform::linux_backing::MountMarkerSignal signal(dir.file("mounts"), open, std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    signal.programStarted();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the signal used its whole patience of 200 ms on the hanging
    // mount; the upper one is wide to allow for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the signal waited for the hanging mount";
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(opened, std::vector<std::string>{"/fine/RWTKTGD.691"});
        // Set under the mutex so that the waiting open cannot miss the change between testing the
        // flag and going to sleep.
        release = true;
    }
    released.notify_all();
    // The open let go finishes by itself; nothing waits for it.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Polls for up to 500 rounds of 2 ms, about a second. The opener holds these locals by
            // reference, so they have to outlive the late open.
            if (opened.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(opened.size(), 2U);
}

INSTANTIATE_TEST_SUITE_P(Tables, MountMarkerTable,
                         testing::Values(TableCase{"NoMountTable", false, false},
                                         TableCase{"NoDriverMount", true, false},
                                         TableCase{"DriverMountGone", true, true}),
                         testsupport::caseName);

}  // namespace
