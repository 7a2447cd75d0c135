// kl386: the transparent encryption driver as a FUSE file system. Start-up
// runs in the driver's order: refuse a second copy (silently), look for the
// resident monitor and take its communication area, open the control
// service, and install the hook by mounting. Only a complete start-up counts:
// in the background, the command returns when the mount is there, with the
// exit code of the start-up.

#include "driver/Driver.h"
#include "driver/app/MountCommand.h"
#include "platform/ControlProtocol.h"
#include "platform/ControlService.h"
#include "platform/fuse/FuseMount.h"
#include "platform/linux/ControlChannel.h"
#include "platform/linux/DriverMessageLog.h"
#include "platform/linux/MonitorAreaFile.h"
#include "platform/linux/ProcessSecrets.h"
#include "platform/linux/ProcFsIdentity.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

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
        std::fprintf(stderr, "kl386: %s\n%s", message.c_str(), kl386::kUsage);
        return kExitUsage;
    }
    if (command.help) {
        std::fputs(kl386::kUsage, stdout);
        return kExitStarted;
    }
    command.source = absolute(command.source);
    command.mountPoint = absolute(command.mountPoint);

    // A second copy for the same control channel refuses to start, without
    // a message.
    const platform::linux_backing::ControlPath controlPath =
        platform::linux_backing::resolveControlPath(platform::linux_backing::MakeDirectory::Yes);
    if (!controlPath.problem.empty()) {
        std::fprintf(stderr, "kl386: %s\n", controlPath.problem.c_str());
        return kExitFailed;
    }
    ControlServer control(controlPath.path, ::getuid());
    switch (control.claim()) {
    case ControlServer::ClaimResult::Claimed:
        break;
    case ControlServer::ClaimResult::AlreadyRunning:
        return kExitFailed;
    case ControlServer::ClaimResult::Failed:
        std::fprintf(stderr, "kl386: control channel %s: %s\n", control.path().c_str(),
                     std::strerror(control.lastError()));
        return kExitFailed;
    }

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
                           : platform::linux_backing::DriverMessageLog::Sink::SystemLog);
    platform::linux_backing::ProcFsIdentity identity;
    driver::DriverOptions options;
    if (command.quietPrograms) options.quietPrograms = *command.quietPrograms;
    driver::Driver kl(messages, identity, std::move(options));

    // The resident monitor and its communication area.
    platform::linux_backing::MonitorAreaFile monitor(platform::linux_backing::monitorAreaPath());
    kl.startUp(&monitor);

    // The control service.
    if (!control.start([&kl](const platform::ControlRequest& request) { return controlCall(kl, request); })) {
        std::fprintf(stderr, "kl386: control channel %s: %s\n", control.path().c_str(),
                     std::strerror(control.lastError()));
        kl.reportStartFailure();
        report(reportFd, kExitFailed);
        return kExitFailed;
    }

    // The hook: the mount.
    platform::fuse_backing::MountSettings settings;
    settings.source = command.source;
    settings.mountPoint = command.mountPoint;
    settings.drive = command.drive;
    settings.maxThreads = command.threads;
    settings.spin = std::chrono::microseconds(command.spinMicroseconds);
    settings.debug = command.debug;
    platform::fuse_backing::FuseMount mount(settings, kl);
    const auto mounted = mount.mount();
    if (mounted != platform::fuse_backing::FuseMount::MountResult::Mounted) {
        if (mounted == platform::fuse_backing::FuseMount::MountResult::SourceUnusable)
            std::fprintf(stderr, "kl386: %s: %s\n", command.source.c_str(), std::strerror(mount.lastError()));
        else
            std::fprintf(stderr, "kl386: cannot mount at %s\n", command.mountPoint.c_str());
        kl.reportStartFailure();
        report(reportFd, kExitFailed);
        return kExitFailed;
    }
    if (!command.foreground) {
        report(reportFd, kExitStarted);
        (void)!::chdir("/");
        quietStandardStreams();
    }
    const int served = mount.serve();
    control.stop();
    return served == 0 ? kExitStarted : kExitFailed;
}
