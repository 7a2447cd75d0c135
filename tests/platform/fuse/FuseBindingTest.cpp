// The libfuse binding on its own: FuseMount over a fake hook, mounted for
// real in a private directory. For every operation a program makes, what it
// sees when the hook answers with an errno value or throws: the value
// itself where the kernel can carry it, EIO for anything else, and never a
// hang or a crash of the mount.

#include "platform/fuse/FuseMount.h"
#include "tests/support/CaseName.h"
#include "tests/support/FakeFileSystemHook.h"
#include "tests/support/OpenFileCalls.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::fuse_backing::FuseMount;
using platform::fuse_backing::MountSettings;
using testsupport::FakeFileSystemHook;
using testsupport::FaultKind;
using testsupport::HookEntry;
using testsupport::HookFault;

// What a program does.
enum class Operation {
    Open,
    Create,
    Read,
    Write,
    AppendWrite,
    Ftruncate,
    TruncateByName,
    Close,
    Stat,
    SeekToEnd,
    List
};

// The outcome of an operation that never came back, or whose process died.
constexpr int kHung = -1;
constexpr int kDied = -2;

struct OperationRow {
    const char* name;
    Operation operation;
    HookEntry entry;      // where the fault is planted
    bool carriesErrno;    // whether the entry can answer with an errno value at all
    bool failsOperation;  // whether a failure there fails the operation (else it must succeed)
};

const OperationRow kOperations[] = {
    {"Open", Operation::Open, HookEntry::Open, true, true},
    {"Create", Operation::Create, HookEntry::Open, true, true},
    {"Read", Operation::Read, HookEntry::Read, true, true},
    {"Write", Operation::Write, HookEntry::Write, true, true},
    {"AppendWrite", Operation::AppendWrite, HookEntry::Write, true, true},
    {"AppendWriteSize", Operation::AppendWrite, HookEntry::OpenSize, false, true},
    {"Ftruncate", Operation::Ftruncate, HookEntry::Truncate, true, true},
    {"TruncateByName", Operation::TruncateByName, HookEntry::Truncate, true, true},
    {"TruncateByNameOpen", Operation::TruncateByName, HookEntry::Open, true, true},
    {"Close", Operation::Close, HookEntry::Flush, true, true},
    {"Stat", Operation::Stat, HookEntry::Size, false, true},
    // The size through an open: the kernel asks for it with the open's handle.
    {"SeekToEnd", Operation::SeekToEnd, HookEntry::OpenSize, false, true},
    {"OpenIsServed", Operation::Open, HookEntry::IsServed, false, true},
    // One file's size that cannot be had does not cost the whole listing:
    // that entry goes without attributes, and only its own stat fails.
    {"List", Operation::List, HookEntry::Size, false, false},
};

// Ends every request of the mount on `device`, through the FUSE
// control file system: the only way to free a program whose request the
// kernel waits on for good (not even SIGKILL ends that wait).
void abortConnection(dev_t device) {
    const std::string connections = "/sys/fs/fuse/connections";
    if (!std::filesystem::exists(connections + "/" + std::to_string(minor(device))))
        (void)::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
    std::ofstream abort(connections + "/" + std::to_string(minor(device)) + "/abort");
    abort << "1";
}

// Performs `operation` on `path` (in the mount, whose root is `root` on
// `device`) in a child process, so that a request that never returns is
// seen as such and cannot hold up the suite (the mount is aborted then).
// The errno the program saw, 0 for success. Only system calls run in the
// child: the parent has threads.
int seenByProgram(Operation operation, const std::string& root, dev_t device, const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return kDied;
    const pid_t child = ::fork();
    if (child < 0) return kDied;
    if (child == 0) {
        ::close(fds[0]);
        int seen = 0;
        const auto check = [&](long result) {
            if (result < 0 && seen == 0) seen = errno;
        };
        char buffer[64] = "written by the test";
        switch (operation) {
            case Operation::Open: {
                const int fd = ::open(path.c_str(), O_RDONLY);
                check(fd);
                break;
            }
            case Operation::Create:
                check(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
                break;
            case Operation::Read:
            case Operation::Write:
            case Operation::AppendWrite:
            case Operation::Ftruncate:
            case Operation::Close:
            case Operation::SeekToEnd: {
                const int flags = operation == Operation::Read || operation == Operation::SeekToEnd ? O_RDONLY
                                  : operation == Operation::AppendWrite ? O_WRONLY | O_APPEND
                                                                        : O_WRONLY;
                const int fd = ::open(path.c_str(), flags);
                if (fd < 0) {
                    seen = 1000 + errno;  // the open itself must not fail here
                    break;
                }
                if (operation == Operation::Read) check(::pread(fd, buffer, sizeof buffer, 0));
                if (operation == Operation::Write) check(::pwrite(fd, buffer, 8, 0));
                if (operation == Operation::AppendWrite) check(::write(fd, buffer, 8));
                if (operation == Operation::Ftruncate) check(::ftruncate(fd, 5));
                if (operation == Operation::SeekToEnd) check(::lseek(fd, 0, SEEK_END));
                check(::close(fd));
                break;
            }
            case Operation::TruncateByName:
                check(::truncate(path.c_str(), 5));
                break;
            case Operation::Stat: {
                struct stat st {};
                check(::stat(path.c_str(), &st));
                break;
            }
            case Operation::List: {
                const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
                check(fd);
                if (fd >= 0) {
                    char entries[8192];
                    long got = 0;
                    while ((got = ::syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
                    }
                    check(got);
                }
                break;
            }
        }
        (void)!::write(fds[1], &seen, sizeof seen);
        ::_exit(0);
    }
    ::close(fds[1]);
    int seen = kHung;
    pollfd wait{fds[0], POLLIN, 0};
    if (::poll(&wait, 1, 5000) == 1 && ::read(fds[0], &seen, sizeof seen) != sizeof seen) seen = kDied;
    ::close(fds[0]);
    if (seen == kHung) ::kill(child, SIGKILL);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
        if (i == 50) abortConnection(device);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
}

std::string describe(int seen) {
    if (seen == kHung) return "no answer (hung)";
    if (seen == kDied) return "the program died";
    if (seen == 0) return "success";
    if (seen > 1000) return "the plain open before it failed: " + std::string(std::strerror(seen - 1000));
    return std::strerror(seen) + std::string(" (") + std::to_string(seen) + ")";
}

// One mount for every test of a process: over a fake hook, on a private
// SOURCE, served by FuseMount's own request loop on a thread.
class BoundMount {
public:
    static std::string unavailableReason() {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
        return {};
    }

    BoundMount() {
        std::filesystem::create_directory(m_dir.path() / "src");
        std::filesystem::create_directory(m_dir.path() / "mnt");
        MountSettings settings;
        settings.source = m_dir.file("src");
        settings.mountPoint = m_dir.file("mnt");
        settings.maxThreads = 4;
        settings.spin = std::chrono::microseconds{0};
        m_mount = std::make_unique<FuseMount>(settings, m_hook);
        if (m_mount->mount() != FuseMount::MountResult::Mounted) {
            m_failure = "FuseMount could not mount: " + std::string(std::strerror(m_mount->lastError()));
            return;
        }
        m_serving = std::thread([this] { m_served = m_mount->serve(); });
        struct stat st {};
        if (::stat(mounted().c_str(), &st) == 0) m_device = st.st_dev;
    }

    ~BoundMount() {
        if (m_serving.joinable()) {
            // As root: a plain unmount ends the request loop; lazily if a
            // failed test left something open.
            if (::umount2(m_dir.file("mnt").c_str(), 0) != 0) ::umount2(m_dir.file("mnt").c_str(), MNT_DETACH);
            m_serving.join();
        }
        m_mount.reset();
    }

    const std::string& failure() const { return m_failure; }
    FakeFileSystemHook& hook() { return m_hook; }
    std::string source(const std::string& name) const { return m_dir.file("src/" + name); }
    std::string mounted(const std::string& name = {}) const { return m_dir.file("mnt/" + name); }
    // What a program sees when it performs `operation` on `name` in the mount.
    int seen(Operation operation, const std::string& name) const {
        return seenByProgram(operation, mounted(), m_device, mounted(name));
    }

private:
    testsupport::TempDir m_dir;
    FakeFileSystemHook m_hook;
    std::unique_ptr<FuseMount> m_mount;
    std::thread m_serving;
    int m_served = 0;
    dev_t m_device = 0;
    std::string m_failure;
};

class FuseBinding : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (BoundMount::unavailableReason().empty()) s_mount = new BoundMount;
    }
    static void TearDownTestSuite() {
        delete s_mount;
        s_mount = nullptr;
    }

    void SetUp() override {
        const std::string reason = BoundMount::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << "the FUSE binding's tests need FUSE: " << reason;
        ASSERT_TRUE(s_mount->failure().empty()) << s_mount->failure();
    }
    void TearDown() override {
        if (s_mount) s_mount->hook().clearFaults();
    }

    // A file of 100 bytes in SOURCE for `row`, named after it and `test`,
    // and the fault planted for it. The file's name in the mount.
    std::string prepare(const OperationRow& row, const std::string& test, HookFault fault) {
        const std::string name = test + "-" + row.name + ".dat";
        if (row.operation != Operation::Create) {
            std::ofstream(s_mount->source(name), std::ios::binary) << std::string(100, 'x');
        }
        fault.entry = row.entry;
        s_mount->hook().plant(name, fault);
        return name;
    }

    static BoundMount* s_mount;
};

BoundMount* FuseBinding::s_mount = nullptr;

// ---- errno values the hook answers with

struct ErrnoCase {
    const char* name;
    int error;     // what the hook answers
    int expected;  // what the program is to see
};

class HookErrno : public FuseBinding, public testing::WithParamInterface<ErrnoCase> {};

TEST_P(HookErrno, EveryOperationShowsTheValueOrEio) {
    const ErrnoCase& c = GetParam();
    for (const OperationRow& row : kOperations) {
        if (!row.carriesErrno) continue;
        SCOPED_TRACE(row.name);
        const std::string name = prepare(row, c.name, HookFault{row.entry, FaultKind::Errno, c.error});
        EXPECT_EQ(describe(s_mount->seen(row.operation, name)), describe(c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, HookErrno,
                         testing::Values(ErrnoCase{"AccessDenied", EACCES, EACCES},
                                         ErrnoCase{"NotPermitted", EPERM, EPERM}, ErrnoCase{"NoSpace", ENOSPC, ENOSPC},
                                         ErrnoCase{"QuotaExceeded", EDQUOT, EDQUOT},
                                         ErrnoCase{"ReadOnly", EROFS, EROFS}, ErrnoCase{"InputOutput", EIO, EIO},
                                         ErrnoCase{"TooLarge", EFBIG, EFBIG}, ErrnoCase{"WouldBlock", EAGAIN, EAGAIN},
                                         ErrnoCase{"InProgress", EINPROGRESS, EINPROGRESS},
                                         // Values no program may see: the kernel's own restart
                                         // codes, beyond them, and the hook's "undefined".
                                         ErrnoCase{"KernelRestartCode", 512, EIO},
                                         ErrnoCase{"BeyondKernelCodes", 600, EIO}, ErrnoCase{"Thousand", 1000, EIO},
                                         ErrnoCase{"Undefined", platform::kErrorUndefined, EIO},
                                         ErrnoCase{"Negative", -5, EIO}),
                         testsupport::caseName);

// ---- exceptions the hook throws

struct ThrowCase {
    const char* name;
    FaultKind kind;
    int error;     // the system_error's value
    int expected;  // what the program is to see
};

class HookThrows : public FuseBinding, public testing::WithParamInterface<ThrowCase> {};

TEST_P(HookThrows, EveryOperationShowsEioOrTheCarriedErrno) {
    const ThrowCase& c = GetParam();
    for (const OperationRow& row : kOperations) {
        SCOPED_TRACE(row.name);
        const std::string name = prepare(row, c.name, HookFault{row.entry, c.kind, c.error});
        EXPECT_EQ(describe(s_mount->seen(row.operation, name)), describe(row.failsOperation ? c.expected : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Exceptions, HookThrows,
                         testing::Values(ThrowCase{"BadAlloc", FaultKind::BadAlloc, 0, EIO},
                                         ThrowCase{"RuntimeError", FaultKind::RuntimeError, 0, EIO},
                                         ThrowCase{"GenericSystemError", FaultKind::GenericSystemError, ENOSPC, ENOSPC},
                                         ThrowCase{"SystemCategoryError", FaultKind::SystemCategoryError, EROFS, EROFS},
                                         ThrowCase{"SystemErrorOutOfRange", FaultKind::GenericSystemError, 600, EIO},
                                         ThrowCase{"NonStandard", FaultKind::NonStandard, 0, EIO}),
                         testsupport::caseName);

// ---- a hook that misbehaves otherwise, and what is left behind

TEST_F(FuseBinding, MoreBytesThanAskedForAreAnError) {
    for (const OperationRow& row : {OperationRow{"Read", Operation::Read, HookEntry::Read, true, true},
                                    OperationRow{"Write", Operation::Write, HookEntry::Write, true, true}}) {
        SCOPED_TRACE(row.name);
        const std::string name = prepare(row, "Overlong", HookFault{row.entry, FaultKind::Overlong, 0});
        EXPECT_EQ(describe(s_mount->seen(row.operation, name)), describe(EIO));
    }
}

TEST_F(FuseBinding, AnOpenThatFailsAfterTheHookOpenedItIsClosedThroughTheHook) {
    const OperationRow row{"IsServed", Operation::Open, HookEntry::IsServed, false, true};
    const std::string name = prepare(row, "Leak", HookFault{row.entry, FaultKind::RuntimeError, 0});
    EXPECT_EQ(describe(s_mount->seen(row.operation, name)), describe(EIO));
    EXPECT_TRUE(s_mount->hook().saw(HookEntry::Open, name));
    EXPECT_TRUE(s_mount->hook().saw(HookEntry::Release, name));
}

TEST_F(FuseBinding, WithoutFaultsEveryOperationWorks) {
    for (const OperationRow& row : kOperations) {
        SCOPED_TRACE(row.name);
        const std::string name = row.name + std::string("-plain.dat");
        if (row.operation != Operation::Create)
            std::ofstream(s_mount->source(name), std::ios::binary) << std::string(100, 'x');
        EXPECT_EQ(describe(s_mount->seen(row.operation, name)), describe(0));
    }
}

// ---- an open of a file that has gone since the kernel found it

struct GoneCase {
    const char* name;
    int flags;
    int expected;  // what the program sees
};

class OpenOfAGoneFile : public FuseBinding, public testing::WithParamInterface<GoneCase> {};

// The kernel keeps a name it found for a moment and opens the file by it
// without asking again; the file was removed meanwhile (here beside the
// mount, as another process's last close removes a hidden name). As on a
// local disk, the open finds the name free: O_CREAT makes the file anew,
// any other open fails with ENOENT.
TEST_P(OpenOfAGoneFile, FindsTheNameFree) {
    const GoneCase& c = GetParam();
    const std::string name = std::string("gone-") + c.name + ".dat";
    std::ofstream(s_mount->source(name), std::ios::binary) << "old";
    struct stat st {};
    ASSERT_EQ(::stat(s_mount->mounted(name).c_str(), &st), 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(s_mount->source(name).c_str()), 0);
    const int fd = ::open(s_mount->mounted(name).c_str(), c.flags, 0644);
    const int seen = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(describe(seen), describe(c.expected));
    EXPECT_EQ(::stat(s_mount->source(name).c_str(), &st) == 0, c.expected == 0) << "the file in SOURCE";
}

INSTANTIATE_TEST_SUITE_P(Flags, OpenOfAGoneFile,
                         testing::Values(GoneCase{"Create", O_RDWR | O_CREAT, 0},
                                         GoneCase{"CreateWriteOnly", O_WRONLY | O_CREAT | O_TRUNC, 0},
                                         GoneCase{"ReadWrite", O_RDWR, ENOENT},
                                         GoneCase{"ReadOnly", O_RDONLY, ENOENT}),
                         testsupport::caseName);

// ---- a file removed while open, opened again as its last close is under way

// The hidden names in the directory `path`.
std::vector<std::string> hiddenNamesIn(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return {"(the folder cannot be listed)"};
    while (const dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name).rfind(".fuse_hidden", 0) == 0) names.push_back(entry->d_name);
    ::closedir(dir);
    return names;
}

// A process opens a file that another has open and a third removes: its
// open reaches the mount by the hidden name, as the last release of the
// other open comes, and is under way (it has the file open below, not yet
// answered) when that release ends. The file keeps its hidden name for the
// new open, every call on which answers as on a local disk, and loses it
// with that open's own close. The new open is made here through
// /proc/self/fd, which reaches the removed file's node as the looked-up
// name of the other process does.
TEST_F(FuseBinding, OpenUnderWayAtTheLastReleaseKeepsItsFile) {
    const std::string name = "reopened-while-released.dat";
    std::ofstream(s_mount->source(name), std::ios::binary) << "x";
    std::string expected;
    {
        testsupport::TempDir local;
        const int fd = ::open(local.file("removed").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::unlink(local.file("removed").c_str()), 0);
        expected = testsupport::describe(testsupport::runOpenFileCalls(fd));
        ::close(fd);
    }
    const int first = ::open(s_mount->mounted(name).c_str(), O_RDWR);
    ASSERT_GE(first, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(s_mount->mounted(name).c_str()), 0);
    ASSERT_EQ(hiddenNamesIn(s_mount->source("")).size(), 1U) << "the removed file is not hidden while open";

    FakeFileSystemHook& hook = s_mount->hook();
    hook.holdOpens(".fuse_hidden");
    int second = -1;
    int secondError = 0;
    std::thread opener([&] {
        second = ::open(("/proc/self/fd/" + std::to_string(first)).c_str(), O_RDWR);
        secondError = errno;
    });
    // Whatever fails below, the held open answers and its thread ends.
    struct Join {
        FakeFileSystemHook& hook;
        std::thread& thread;
        ~Join() {
            hook.letGo();
            if (thread.joinable()) thread.join();
        }
    } join{hook, opener};
    ASSERT_TRUE(hook.waitUntilHeld(std::chrono::seconds(5))) << "the second open never reached the hook";
    ASSERT_EQ(::close(first), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return hook.saw(HookEntry::Release, name); }, std::chrono::seconds(5)))
        << "the release of the first open never came";
    // What the release does after the hook's answer takes a moment; had it
    // removed the hidden name, the name would be gone by then.
    (void)testsupport::waitFor([&] { return hiddenNamesIn(s_mount->source("")).empty(); },
                               std::chrono::milliseconds(500));
    hook.letGo();
    opener.join();
    ASSERT_GE(second, 0) << std::strerror(secondError);
    EXPECT_EQ(testsupport::describe(testsupport::runOpenFileCalls(second)), expected);
    EXPECT_EQ(::close(second), 0);
    EXPECT_TRUE(
        testsupport::waitFor([&] { return hiddenNamesIn(s_mount->source("")).empty(); }, std::chrono::seconds(5)))
        << "the hidden file outlived the last close";
}

}  // namespace
