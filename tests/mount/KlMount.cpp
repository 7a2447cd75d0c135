/*
 * Runs the kl386 driver as a child process on temporary directories and gives the tests shell and
 * library helpers to check what it stores. The constructor prepares the directories and the
 * environment, start() spawns the driver and waits for its mount, load() hands it settings, and
 * stop(), which the destructor also calls, unmounts and reaps it. The child's process id and the
 * control path are kept between these calls, because stop() needs both to tell whether the driver
 * has really ended.
 */
#include "tests/mount/KlMount.h"

#include "library/include/korveld.h"
#include "library/klctl/SettingsFile.h"
#include "tests/support/FileMaker.h"
#include "tests/support/MountTable.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace mounttest {

// A skip or a failed assertion here returns from this function only. A derived SetUp goes on
// running after it and has to ask setUpStopped() before it touches the mount.
void StandardMountTest::SetUp() {
    const std::string reason = mountUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "mount tests need FUSE: " << reason;
    ASSERT_TRUE(m_mount.start()) << m_mount.log();
    ASSERT_TRUE(m_mount.loadStandard());
}

// A failed stat gives -1, which keeps a missing file apart from an empty one.
std::int64_t StandardMountTest::sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string mountUnavailableReason() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0)
        return "fusermount3 is not installed";
    return {};
}

KlMount::KlMount() : KlMount(std::string()) {}

// A source passed in is used as it stands and must exist, while the mount point is always this
// object's own. That lets a second object mount the same source again.
KlMount::KlMount(std::string source) : m_source(std::move(source)) {
    if (m_source.empty()) {
        m_source = m_dir.file("src");
        std::filesystem::create_directory(m_source);
    }
    std::filesystem::create_directory(m_dir.path() / "mnt");
    // Kept as a member because the environment is shared by the whole process: a later KlMount
    // overwrites the variable, and stop() must still look at this object's channel.
    m_control = m_dir.file("control");
    ::setenv("KL386_CONTROL", m_control.c_str(), 1);
    ::setenv("TOLLGARD_AREA", m_dir.file("no-monitor.area").c_str(), 1);
}

KlMount::~KlMount() { stop(); }

bool KlMount::start(const std::vector<std::string>& options) {
    std::vector<std::string> words = {KL386_BINARY, "-f"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(source());
    words.push_back(mounted());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so that vector must be complete before this
    // loop and stay unchanged until the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 goes to the log that log() reads back; each start empties it first.
    posix_spawn_file_actions_addopen(&actions, 2, m_dir.file("kl386.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&m_pid, KL386_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno, and the process id is then
    // unspecified. Setting it to -1 keeps stop() from waiting for or killing a stranger.
    if (rc != 0) {
        m_pid = -1;
        return false;
    }
    // A spawned process is not yet a mount, so success is read from the mount table. On a timeout
    // the process id stays set, and stop() can still end the child.
    m_mounted = testsupport::waitFor([&] { return testsupport::isMountedAt(mounted(), "fuse.kl386"); },
                                     std::chrono::seconds(10));
    return m_mounted;
}

// Whether a kl386 still holds the control channel at `control`: every copy
// holds the lock beside it until it has ended, also one that mount(8) or
// mount.fuse3 started and that is no child of ours.
bool channelHeld(const std::string& control) {
    const int fd = ::open((control + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // A shared lock that is refused means another holder has an exclusive one. If it is granted,
    // closing the descriptor releases it again.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool KlMount::stop() {
    // The number is remembered so that, after a failed unmount, the same mount still standing can
    // be told from one that has vanished meanwhile.
    const int connection = testsupport::fuseConnectionAt(mounted());
    bool clean = true;
    if (connection >= 0) {
        // Whoever started it. A mount still in use or whose daemon died is
        // detached lazily; one whose daemon a signal ended may have gone by
        // itself just before fusermount3 looked.
        if (run("fusermount3 -u '" + mounted() + "' 2>/dev/null") != 0 &&
            testsupport::fuseConnectionAt(mounted()) == connection) {
            (void)run("fusermount3 -uz '" + mounted() + "' 2>/dev/null");
            clean = false;
        }
    }
    m_mounted = false;
    int status = 0;
    // Reaps the child at most once, since a reaped one sets the id to -1. A driver that is no
    // child of ours has no id here, so the free lock alone tells of its end.
    const auto ended = [&] {
        if (m_pid >= 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) m_pid = -1;
        return m_pid < 0 && !channelHeld(m_control);
    };
    // A detached mount that a test still holds a file open on keeps its
    // daemon until the file is closed: after a moment the connection is
    // aborted, which ends the daemon as if the mount had gone.
    const auto moment = clean ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(200);
    if (!testsupport::waitFor(ended, moment) && connection >= 0) {
        std::ofstream("/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort") << "1";
        clean = false;
    }
    // The last resort kills only our own child; a driver started by someone else merely makes the
    // result false.
    if (!testsupport::waitFor(ended, std::chrono::seconds(8))) {
        clean = false;
        if (m_pid >= 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }
    // With no child to reap, status is still 0, which reads as a normal exit with code 0, so a
    // second stop() returns true. A child ended by SIGKILL has not exited normally and gives
    // false.
    return clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Text is parsed, built into a block and handed over; an error in the first two steps also marks
// the running test as failed.
bool KlMount::load(const std::string& settingsText) {
    klctl::Settings settings;
    klctl::ParseError error;
    if (!klctl::parseSettings(settingsText, settings, error)) {
        ADD_FAILURE() << "settings line " << error.line << ": " << error.message;
        return false;
    }
    klctl::SettingsBlock block;
    std::string message;
    if (!klctl::buildBlock(settings, block, message)) {
        ADD_FAILURE() << message;
        return false;
    }
    return SET_POINTER_TO_REALMODE(block.data(), static_cast<std::uint32_t>(block.size())) == 0 &&
           IS_TSR_ACTIVE() == 0xFF;
}

// The SECRET directory named here is the one the tests create at the top of the source; files
// below it are stored encrypted.
bool KlMount::loadStandard() {
    return load(std::string("key = \"") + kKeyText + "\"\nkey-name = " + kKeyName + "\nencrypt = C:\\SECRET\n");
}

// The path is joined without tidying, so "../scratch" names a file beside the source, outside what
// the mount shows.
std::string KlMount::source(const std::string& relative) const {
    return relative.empty() ? m_source : m_source + "/" + relative;
}

std::string KlMount::mounted(const std::string& relative) const {
    return relative.empty() ? m_dir.file("mnt") : m_dir.file("mnt/" + relative);
}

// Gives -1 when the process directory cannot be opened, as when no driver runs.
int KlMount::descriptorCount() const {
    int count = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(m_pid) + "/fd").c_str());
    if (!dir) return -1;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

std::string KlMount::log() const {
    std::ifstream in(m_dir.file("kl386.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A command ended by a signal, or one that could not be started, gives -1, which no exit code can
// equal.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects standard output only and drops the exit status, so commands that need either add 2>&1
// or echo the code.
std::string output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The body is encrypted before the header goes on, which keeps the header readable.
void encryptWithLibrary(const std::string& path, const std::string& keyText, const std::string& keyName) {
    const std::int16_t keyWord = CONVERT_TO_WORD(keyText.c_str());
    const std::uint8_t level = 0;
    ASSERT_EQ(ENCRYPTION_BY_WORD(path.c_str(), keyWord, &level), 0);
    std::uint8_t name[16] = {};
    std::string padded = keyName;
    // Pads a short name with spaces and cuts a long one: "AB" becomes AB and six spaces. The other
    // eight bytes stay zero.
    padded.resize(8, ' ');
    std::memcpy(name, padded.data(), 8);
    ASSERT_EQ(ADDHEADER(path.c_str(), name, &level, reinterpret_cast<const std::uint8_t*>("000"), keyWord), 0);
}

std::vector<std::uint8_t> decryptWithLibrary(const std::string& storedPath, const std::string& keyText,
                                             const std::string& scratchPath) {
    // Works on a copy, so the stored file stays as the driver left it. The header comes off first,
    // then the same library call that encrypts turns the body back.
    testsupport::writeFile(scratchPath, testsupport::readFile(storedPath));
    EXPECT_EQ(CHECKMARK(scratchPath.c_str()), 20);
    EXPECT_EQ(REMOVEHEADER(scratchPath.c_str()), 0);
    const std::uint8_t level = 0;
    EXPECT_EQ(ENCRYPTION_BY_WORD(scratchPath.c_str(), CONVERT_TO_WORD(keyText.c_str()), &level), 0);
    return testsupport::readFile(scratchPath);
}

}  // namespace mounttest
