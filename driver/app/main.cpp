// kl386: the transparent encryption driver as a FUSE file system. Start-up
// runs in the driver's order: refuse a second copy (naming the mount that
// holds the control channel), look at the mount point (refused when it holds
// files, unless -o nonempty, or when a dead kl386 mount is still there),
// look for the resident monitor and take its communication area, open the
// control service, and install the hook by mounting. Only a complete
// start-up counts: in the background, the command returns when the mount is
// there, with the exit code of the start-up.

#include "driver/Driver.h"
#include "driver/app/MountCommand.h"
#include "library/klctl/MountStatus.h"
#include "library/klctl/SettingsLoad.h"
#include "platform/ControlProtocol.h"
#include "platform/ControlService.h"
#include "platform/fuse/FuseMount.h"
#include "platform/linux/ControlChannel.h"
#include "platform/linux/DriverMessageLog.h"
#include "platform/linux/MonitorAreaFile.h"
#include "platform/linux/ProcessSecrets.h"
#include "platform/linux/ProcFsIdentity.h"
#include "ProjectVersion.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using platform::linux_backing::ControlServer;

constexpr int kExitStarted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Detaches from the terminal. The parent waits for the child's word that
// start-up finished (a byte with the exit code) and exits with it; a child
// that dies early gives the parent end-of-file, which counts as failure.
int detach(int& reportFd) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child > 0) {
        ::close(pipeFds[1]);
        unsigned char code = kExitFailed;
        ssize_t n;
        do {
            n = ::read(pipeFds[0], &code, 1);
        } while (n < 0 && errno == EINTR);
        ::_exit(n == 1 ? code : kExitFailed);
    }
    ::close(pipeFds[0]);
    ::setsid();
    reportFd = pipeFds[1];
    return 0;
}

void report(int& reportFd, int code) {
    if (reportFd < 0) return;
    const unsigned char byte = static_cast<unsigned char>(code);
    (void)!::write(reportFd, &byte, 1);
    ::close(reportFd);
    reportFd = -1;
}

void quietStandardStreams() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
}

std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    // A mount point whose kl386 died cannot be resolved itself (ENOTCONN):
    // its directory can.
    const auto slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !::realpath(parent.c_str(), resolved)) return path;
    const std::string directory = resolved;
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// The file beside the control channel that names the mount holding it, so
// that a second kl386 for the same channel can say which mount that is.
std::string channelMountFile(const std::string& controlPath) { return controlPath + ".mount"; }

void writeChannelMount(const std::string& controlPath, const std::string& mountPoint) {
    const std::string path = channelMountFile(controlPath);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid == ::getuid()) ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = mountPoint + "\n" + std::to_string(::getpid()) + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

struct ChannelHolder {
    std::string mountPoint;  // empty when not known
    long pid = 0;            // 0 when not known
};

ChannelHolder readChannelMount(const std::string& controlPath) {
    const int fd = ::open(channelMountFile(controlPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    char text[PATH_MAX + 1];
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) got = ::read(fd, text, PATH_MAX);
    ::close(fd);
    if (got <= 0) return {};
    ChannelHolder holder;
    holder.mountPoint.assign(text, static_cast<std::size_t>(got));
    if (const auto end = holder.mountPoint.find('\n'); end != std::string::npos) {
        holder.pid = std::strtol(holder.mountPoint.c_str() + end + 1, nullptr, 10);
        holder.mountPoint.resize(end);
    }
    return holder;
}

// What lies at the channel's lock file when it is not a file of this
// user's (a link or a file another user left in a shared directory), in
// words; empty when nothing is in the way.
std::string channelFileInTheWay(const std::string& controlPath) {
    struct stat st {};
    if (::lstat((controlPath + ".lock").c_str(), &st) != 0) return {};
    const passwd* owner = ::getpwuid(st.st_uid);
    const std::string whose = st.st_uid == ::geteuid() ? "yours"
                              : owner                  ? std::string("of user ") + owner->pw_name
                                                       : "of uid " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) return "a symbolic link, " + whose;
    if (!S_ISREG(st.st_mode)) return "not a regular file, " + whose;
    if (st.st_uid != ::geteuid()) return "a file " + whose;
    return {};
}

// The mount table's entry at `mountPoint` ("fuse.kl386 C:/home/ann/vault"),
// empty when nothing is mounted there. Names in /proc/self/mounts have
// spaces, tabs, newlines and backslashes as octal escapes.
std::string mountedAt(const std::string& mountPoint) {
    auto unescaped = [](const std::string& field) {
        std::string out;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
                out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
                i += 3;
            } else {
                out += field[i];
            }
        }
        return out;
    };
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, rest, found;
    while (mounts >> device >> point >> type && std::getline(mounts, rest))
        if (unescaped(point) == mountPoint) found = type + " " + unescaped(device);
    return found;
}

enum class MountPointState { Usable, Missing, HoldsFiles, MountedAlready, DeadMount };

MountPointState lookAtMountPoint(const std::string& mountPoint, int& error) {
    DIR* dir = ::opendir(mountPoint.c_str());
    if (!dir) {
        error = errno;
        return error == ENOTCONN ? MountPointState::DeadMount : MountPointState::Missing;
    }
    bool holdsFiles = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            holdsFiles = true;
            break;
        }
    }
    ::closedir(dir);
    if (!mountedAt(mountPoint).empty()) return MountPointState::MountedAlready;
    return holdsFiles ? MountPointState::HoldsFiles : MountPointState::Usable;
}

// Says what is wrong with the mount point; false when kl386 must not mount.
bool mountPointAcceptable(const kl386::MountCommand& command) {
    const std::string& at = command.mountPoint;
    int error = 0;
    switch (lookAtMountPoint(at, error)) {
    case MountPointState::Usable:
        return true;
    case MountPointState::Missing:
        std::fprintf(stderr, "kl386: %s: %s\n", at.c_str(), std::strerror(error));
        return false;
    case MountPointState::DeadMount:
        std::fprintf(stderr,
                     "kl386: an earlier mount is still at %s, but its kl386 has ended (%s);\n"
                     "`fusermount3 -u %s` clears it\n",
                     at.c_str(), std::strerror(error), at.c_str());
        return false;
    case MountPointState::MountedAlready:
        if (command.nonEmpty) return true;
        std::fprintf(stderr, "kl386: %s is a mount point already (%s); `fusermount3 -u %s` ends that mount\n",
                     at.c_str(), mountedAt(at).c_str(), at.c_str());
        return false;
    case MountPointState::HoldsFiles:
        if (command.nonEmpty) return true;
        std::fprintf(stderr,
                     "kl386: %s is not empty: the mount would hide its files; choose an empty directory, "
                     "or mount over them with -o nonempty\n",
                     at.c_str());
        return false;
    }
    return false;
}

// SOURCE's mode when other users can list and read it, else 0: every
// directory on the way lets them through and SOURCE itself lets them read.
mode_t sourceOpenToOthers(const std::string& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) == 0) return 0;
    const mode_t mode = st.st_mode & 07777;
    for (std::string up = source; up.size() > 1;) {
        const auto slash = up.find_last_of('/');
        up = slash == 0 || slash == std::string::npos ? "/" : up.substr(0, slash);
        struct stat dir {};
        if (::stat(up.c_str(), &dir) != 0 || (dir.st_mode & S_IXOTH) == 0) return 0;
    }
    return mode;
}

// The status file beside the control channel: the mount, the loaded
// settings without the key, the last refusals. Rewritten after every control
// request and every refusal; the settings part is taken after control
// requests only, since a refusal arrives with the driver mutex held.
class StatusFile {
public:
    StatusFile(std::string path, const kl386::MountCommand& command) : m_path(std::move(path)) {
        m_status.mountPoint = command.mountPoint;
        m_status.drive = static_cast<char>('A' + command.drive - 1);
    }
    void attach(driver::Driver& kl) { m_driver = &kl; }
    // After a control request (no driver lock held).
    void settingsChanged() {
        if (!m_driver) return;
        const driver::SettingsSummary summary = m_driver->settingsSummary();
        std::lock_guard lock(m_lock);
        m_status.settingsLoaded = summary.loaded;
        m_status.keyName = summary.keyName;
        m_status.appName = summary.appName;
        m_status.appOptions = summary.appOptions;
        m_status.rules.clear();
        for (const auto& rule : summary.rules) m_status.rules.push_back({rule.flags, rule.pattern});
        writeLocked();
    }
    // After a refusal (the driver mutex may be held: only its refusal list is read).
    void refusalsChanged() {
        if (!m_driver) return;
        std::lock_guard lock(m_lock);
        writeLocked();
    }
    void remove() {
        std::lock_guard lock(m_lock);
        m_driver = nullptr;
        ::unlink(m_path.c_str());
    }

private:
    void writeLocked() {
        if (!m_driver) return;
        m_status.refusals.clear();
        for (const driver::Refusal& refusal : m_driver->recentRefusals()) {
            const std::string at = m_status.mountPoint == "/" ? "" : m_status.mountPoint;
            m_status.refusals.push_back({refusal.time, refusal.program, at + refusal.path});
        }
        (void)klctl::writeStatusFile(m_path, m_status);
    }

    std::string m_path;
    std::mutex m_lock;
    klctl::MountStatus m_status;  // guarded by m_lock
    driver::Driver* m_driver = nullptr;
};

// The control channel's requests, handed to the driver's service as the
// calls of the system machine, whose memory holds just the carried block.
platform::ControlAnswer controlCall(driver::Driver& kl, const platform::ControlRequest& request) {
    platform::RegisterRecord regs = request.registers;
    std::span<const std::uint8_t> block;
    if (request.hasBlock) block = request.block;
    platform::ChannelMachine machine(regs, block);
    const platform::ControlOutcome outcome = kl.onInterrupt(regs, machine);
    platform::ControlAnswer answer;
    answer.registers = regs;
    answer.outcome = outcome == platform::ControlOutcome::Consumed ? platform::ChannelOutcome::Consumed
                                                                    : platform::ChannelOutcome::PassedOn;
    return answer;
}

// Whether /etc/fuse.conf lets users other than root mount with allow_other
// (a line "user_allow_other", as fusermount3 reads it).
bool fuseConfAllowsOther() {
    std::ifstream conf("/etc/fuse.conf");
    std::string line;
    while (std::getline(conf, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const auto end = line.find_last_not_of(" \t\r");
        if (line.substr(start, end - start + 1) == "user_allow_other") return true;
    }
    return false;
}

// Why this user cannot open the FUSE device, in words that say what to do;
// empty when it opens. libfuse then only says that the open failed.
std::string fuseDeviceProblem() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    const int error = errno;
    if (error == ENOENT || error == ENODEV || error == ENXIO)
        return "this machine has no FUSE device (/dev/fuse: " + std::string(std::strerror(error)) +
               "); load the fuse module as root (`modprobe fuse`)";
    if (error == EACCES || error == EPERM)
        return "/dev/fuse is closed to you (" + std::string(std::strerror(error)) +
               "); FUSE mounts need it open to every user, as Debian sets it up: ask the administrator for "
               "`chmod 0666 /dev/fuse`";
    return "/dev/fuse: " + std::string(std::strerror(error));
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    // The driver holds the communication area's key text for as long as it
    // runs: no core dump may carry it.
    platform::linux_backing::keepSecretsOutOfDumps();
    // No file may end the daemon: a write to a file grown past the size
    // limit fails with EFBIG instead of SIGXFSZ, a closed peer gives EPIPE
    // instead of SIGPIPE. (No file is mapped, so none can raise SIGBUS.)
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    kl386::MountCommand command;
    std::string message;
    if (!kl386::parseMountCommand({argv + 1, argv + argc}, command, message)) {
        // Run without arguments, the usage is the answer; after a slip in a
        // longer command line one line says what is wrong, where a page of
        // usage would bury it.
        if (argc <= 1)
            std::fprintf(stderr, "kl386: %s\n%s", message.c_str(), kl386::kUsage);
        else
            std::fprintf(stderr, "kl386: %s (kl386 --help shows the usage)\n", message.c_str());
        return kExitUsage;
    }
    if (command.help) {
        std::fputs(kl386::kUsage, stdout);
        return kExitStarted;
    }
    if (command.version) {
        std::printf("kl386 %s\n", TESSARO_VERSION);
        return kExitStarted;
    }
    command.source = absolute(command.source);
    command.mountPoint = absolute(command.mountPoint);

    // Settings given at mount time pass the checks of `klctl load` before
    // anything starts: a mount that was meant to encrypt never starts
    // without its settings.
    std::unique_ptr<klctl::SettingsBlock> settingsBlock;
    if (!command.settingsPath.empty()) {
        const klctl::MountPlace place{command.mountPoint, static_cast<char>('A' + command.drive - 1)};
        klctl::Settings settings;
        settingsBlock = std::make_unique<klctl::SettingsBlock>();
        std::string problem;
        if (!klctl::prepareSettings(command.settingsPath, &place, settings, *settingsBlock, problem)) {
            std::fprintf(stderr, "kl386: %s\nkl386: the settings cannot be used; nothing is mounted at %s\n",
                         problem.c_str(), command.mountPoint.c_str());
            return kExitFailed;
        }
    }

    // A second copy for the same control channel refuses to start and names
    // the mount that holds it. Without a path given, the default one lies in
    // a private directory of this user's, made here when missing.
    std::string controlPath;
    if (!command.controlPath.empty()) {
        controlPath = absolute(command.controlPath);
    } else {
        const platform::linux_backing::ControlPath resolved =
            platform::linux_backing::resolveControlPath(platform::linux_backing::MakeDirectory::Yes);
        if (!resolved.problem.empty()) {
            std::fprintf(stderr, "kl386: %s\n", resolved.problem.c_str());
            return kExitFailed;
        }
        controlPath = resolved.path;
    }
    ControlServer control(controlPath, ::getuid());
    switch (control.claim()) {
    case ControlServer::ClaimResult::Claimed:
        break;
    case ControlServer::ClaimResult::AlreadyRunning: {
        const ChannelHolder holder = readChannelMount(controlPath);
        const std::string& at = holder.mountPoint;
        const std::string mountedThere = at.empty() ? std::string() : mountedAt(at);
        // The same mount started again (`mount MOUNTPOINT` twice): the mount
        // point is the news, not the channel.
        if (!mountedThere.empty() && at == command.mountPoint) {
            std::fprintf(stderr, "kl386: %s is a mount point already (%s); `fusermount3 -u %s` ends that mount\n",
                         at.c_str(), mountedThere.c_str(), at.c_str());
            return kExitFailed;
        }
        // Unmounted here, but the daemon still serves: a mount namespace
        // made while the mount was there (a container, a sandboxed program)
        // keeps a copy of it, and with it the daemon.
        if (!at.empty() && holder.pid > 0 && ::kill(static_cast<pid_t>(holder.pid), 0) == 0 && mountedThere.empty()) {
            std::fprintf(stderr,
                         "kl386: the control channel %s is still held by the kl386 (pid %ld) that served %s, which is "
                         "no longer mounted here: another mount namespace (a container or a sandboxed program started "
                         "while it was mounted) keeps a copy of that mount; it ends when that copy goes, or `kill %ld` "
                         "ends it now\n",
                         controlPath.c_str(), holder.pid, at.c_str(), holder.pid);
            return kExitFailed;
        }
        std::fprintf(stderr, "kl386: the control channel %s is held by %s; a second mount needs a channel of its own: "
                     "--control PATH (or -o control=PATH)\n",
                     controlPath.c_str(),
                     at.empty() ? "another kl386 that is starting" : ("the kl386 mount at " + at).c_str());
        return kExitFailed;
    }
    case ControlServer::ClaimResult::Failed:
        if (const std::string inTheWay = channelFileInTheWay(controlPath); !inTheWay.empty())
            std::fprintf(stderr, "kl386: control channel %s: %s is in the way (%s); choose another path with "
                                 "--control PATH (or -o control=PATH)\n",
                         control.path().c_str(), (controlPath + ".lock").c_str(), inTheWay.c_str());
        else
            std::fprintf(stderr, "kl386: control channel %s: %s\n", control.path().c_str(),
                         std::strerror(control.lastError()));
        return kExitFailed;
    }

    if (!mountPointAcceptable(command)) return kExitFailed;
    // The stored files are what other users could take: a file of the word
    // cipher carries its own key. Said before the mount starts, on the
    // terminal; the mount is the user's to make.
    if (const mode_t open = sourceOpenToOthers(command.source); open != 0 && !command.allowOther)
        std::fprintf(stderr,
                     "kl386: warning: %s is open to other users (mode %04o): they can read the stored files, and a "
                     "file of the word cipher carries its own key; `chmod 700 %s` keeps them out\n",
                     command.source.c_str(), static_cast<unsigned>(open), command.source.c_str());

    int reportFd = -1;
    if (!command.foreground) {
        if (detach(reportFd) != 0) {
            std::fprintf(stderr, "kl386: cannot start in the background: %s\n", std::strerror(errno));
            return kExitFailed;
        }
        ::openlog("kl386", LOG_PID, LOG_DAEMON);
    }

    platform::linux_backing::DriverMessageLog messages(
        command.foreground ? platform::linux_backing::DriverMessageLog::Sink::StandardError
                           : platform::linux_backing::DriverMessageLog::Sink::SystemLog,
        command.mountPoint);
    platform::linux_backing::ProcFsIdentity identity;
    StatusFile status(klctl::statusFileOf(controlPath), command);
    driver::DriverOptions options;
    if (command.quietPrograms) options.quietPrograms = *command.quietPrograms;
    options.onRefusal = [&status](const driver::Refusal&) { status.refusalsChanged(); };
    driver::Driver kl(messages, identity, std::move(options));

    // The resident monitor and its communication area; then the settings
    // given on the command line, which take the monitor's place.
    platform::linux_backing::MonitorAreaFile monitor(platform::linux_backing::monitorAreaPath());
    kl.startUp(&monitor);
    if (settingsBlock) {
        kl.loadArea(std::span<const std::uint8_t, platform::kControlAreaSize>(settingsBlock->data(),
                                                                              platform::kControlAreaSize));
        settingsBlock.reset();
        if (!kl.flags().test(driver::StateFlag::Active)) {
            std::fprintf(stderr, "kl386: the settings in %s were refused by the resident monitor; "
                                 "nothing is mounted at %s\n",
                         command.settingsPath.c_str(), command.mountPoint.c_str());
            if (!command.foreground)
                ::syslog(LOG_ERR, "the settings in %s were refused by the resident monitor",
                         command.settingsPath.c_str());
            report(reportFd, kExitFailed);
            return kExitFailed;
        }
    }
    status.attach(kl);

    // The control service.
    // Settings and switches reach the driver through the channel; the mount's
    // caches follow them (the mount is there once `mounted` is set).
    std::atomic<platform::fuse_backing::FuseMount*> mounted{nullptr};
    if (!control.start([&kl, &mounted, &status](const platform::ControlRequest& request) {
            platform::ControlAnswer answer = controlCall(kl, request);
            if (platform::fuse_backing::FuseMount* mount = mounted.load(std::memory_order_acquire))
                mount->followHookView();
            status.settingsChanged();
            return answer;
        })) {
        std::fprintf(stderr, "kl386: control channel %s: %s\n", control.path().c_str(),
                     std::strerror(control.lastError()));
        kl.reportStartFailure();
        report(reportFd, kExitFailed);
        return kExitFailed;
    }

    // Files, directories and nodes are made with the mode each request
    // carries, which already has the asking program's umask applied; the
    // daemon's own umask must not mask it a second time. The control
    // channel's socket and lock, made above, set their modes themselves.
    ::umask(0);
    // Every open through the mount holds a descriptor of SOURCE here; a
    // session's usual soft limit (1024) would refuse opens long before the
    // programs using the mount reach theirs.
    raiseDescriptorLimit();

    // The hook: the mount.
    platform::fuse_backing::MountSettings settings;
    settings.source = command.source;
    settings.mountPoint = command.mountPoint;
    settings.drive = command.drive;
    settings.maxThreads = command.threads;
    settings.spin = std::chrono::microseconds(command.spinMicroseconds);
    settings.debug = command.debug;
    settings.options = kl386::joinedFuseOptions(command);
    // Other users reach a mount of root's: each request is then performed
    // with its caller's credentials, as on the directory below.
    settings.actAsCaller = command.allowOther && ::geteuid() == 0;
    platform::fuse_backing::FuseMount mount(settings, kl);
    const auto result = mount.mount();
    if (result != platform::fuse_backing::FuseMount::MountResult::Mounted) {
        if (result == platform::fuse_backing::FuseMount::MountResult::SourceUnusable)
            std::fprintf(stderr, "kl386: %s: %s\n", command.source.c_str(), std::strerror(mount.lastError()));
        else if (const std::string device = fuseDeviceProblem(); !device.empty())
            std::fprintf(stderr, "kl386: cannot mount at %s: %s\n", command.mountPoint.c_str(), device.c_str());
        else if (command.allowOther && ::geteuid() != 0 && !fuseConfAllowsOther())
            std::fprintf(stderr,
                         "kl386: cannot mount at %s: -o allow_other is for root alone here, since /etc/fuse.conf "
                         "has no user_allow_other line; ask the administrator to add it, or mount without "
                         "allow_other (the mount is then yours alone)\n",
                         command.mountPoint.c_str());
        else
            std::fprintf(stderr, "kl386: cannot mount at %s\n", command.mountPoint.c_str());
        status.remove();
        kl.reportStartFailure();
        report(reportFd, kExitFailed);
        return kExitFailed;
    }
    mounted.store(&mount, std::memory_order_release);
    writeChannelMount(controlPath, command.mountPoint);
    status.settingsChanged();
    if (!kl.flags().test(driver::StateFlag::Active)) {
        // Said where the user looks: on the terminal that mounted and in the log.
        std::fprintf(stderr, "kl386: no settings are loaded: nothing will be encrypted at %s until they are "
                             "(klctl load FILE, or mount with --settings FILE)\n",
                     command.mountPoint.c_str());
        if (!command.foreground)
            ::syslog(LOG_WARNING, "no settings are loaded: nothing will be encrypted at %s until they are",
                     command.mountPoint.c_str());
    }
    if (!command.foreground) {
        report(reportFd, kExitStarted);
        (void)!::chdir("/");
        quietStandardStreams();
    }
    const int served = mount.serve();
    ::unlink(channelMountFile(controlPath).c_str());
    control.stop();
    status.remove();
    mounted.store(nullptr, std::memory_order_release);
    return served == 0 ? kExitStarted : kExitFailed;
}
