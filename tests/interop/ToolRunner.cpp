/*
 * Runs the built programs and shell commands as child processes, either to their end with their
 * output collected or in the background with a log file. All starts go through one fork-and-exec
 * helper, which puts the child into a session of its own, so that a run past its time limit can be
 * killed together with the processes it started in its group. Input is written in full before the
 * child starts, and output is read after the wait is over. A tool started in the background is
 * still to be reaped, which waitTool does.
 */
#include "tests/interop/ToolRunner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace interop {

namespace {

// Output and input go through anonymous memory files: a pipe could fill up
// while the child runs and we only wait.
int memoryFile(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

// Starts by rewinding, because the child wrote through a duplicate of this descriptor and both
// share one file offset, which now stands at the end of the output.
std::string readAll(int fd) {
    std::string text;
    if (::lseek(fd, 0, SEEK_SET) != 0) return text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// The child gets these strings as its whole environment and inherits nothing from the test
// process. A PATH is added unless the caller gave one.
std::vector<std::string> environmentStrings(const Environment& environment) {
    std::vector<std::string> strings;
    bool hasPath = false;
    for (const auto& [name, value] : environment) {
        strings.push_back(name + "=" + value);
        hasPath = hasPath || name == "PATH";
    }
    if (!hasPath) strings.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    return strings;
}

}  // namespace

// In the child, before exec: a private copy of the mount table without the
// kl386 mounts outside `keepBelow`. Detaching them here leaves them mounted
// for everyone else.
void hideForeignKl386Mounts(const std::string& keepBelow) {
    // Without the right to make a mount namespace this returns quietly, and the child goes on
    // seeing the mounts it had.
    if (::unshare(CLONE_NEWNS) != 0) return;
    // A new namespace can still pass unmounts on to the one it was copied from. Making the whole
    // tree private first keeps the detaching below inside this child.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const int fd = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The table is read to its end before anything is detached, because each detaching changes it.
    std::string table;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) table.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t line = 0;
    while (line < table.size()) {
        std::size_t end = table.find('\n', line);
        if (end == std::string::npos) end = table.size();
        const std::string entry = table.substr(line, end - line);
        line = end + 1;
        // The blanks at a, b and c bound the mount point and the type. In "kl386 /tmp/x/mnt
        // fuse.kl386 rw" they are at 5, 16 and 27. A line with fewer than three blanks is skipped.
        const std::size_t a = entry.find(' ');
        const std::size_t b = a == std::string::npos ? a : entry.find(' ', a + 1);
        const std::size_t c = b == std::string::npos ? b : entry.find(' ', b + 1);
        if (c == std::string::npos || entry.compare(b + 1, c - b - 1, "fuse.kl386") != 0) continue;
        const std::string point = entry.substr(a + 1, b - a - 1);
        // The added slash makes this a match on whole path parts: keeping /tmp/a does not keep
        // /tmp/ab/mnt, nor a mount at /tmp/a itself.
        if (point.compare(0, keepBelow.size() + 1, keepBelow + "/") != 0) ::umount2(point.c_str(), MNT_DETACH);
    }
}

namespace {

// Forks and execs; the child gets its own session (no controlling terminal),
// so a password prompt can never wait for a human.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& directory, const Environment& environment,
            int in, int out, int err, const std::string* keepMountsBelow = nullptr) {
    std::vector<std::string> envStrings = environmentStrings(environment);
    // These pointers lead into `arguments` and `envStrings`, so neither may change before the
    // exec.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    // The parent leaves here, with -1 if the fork failed. The child must not return into the
    // test's code, so each of its paths ends in the exec or in _exit.
    if (pid != 0) return pid;
    ::setsid();
    if (keepMountsBelow != nullptr) hideForeignKl386Mounts(*keepMountsBelow);
    // Exit code 126 means that the directory could not be entered, 127 that the exec failed. As
    // execve does not search PATH, the first argument has to be a path, and a relative one counts
    // from `directory`.
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

}  // namespace

// The tools are looked for beside the running test program, wherever the tests were started from.
std::string binaryDirectory() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

std::string binary(const std::string& name) { return binaryDirectory() + "/" + name; }

// A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
// added and the text opened again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// True just for an exit with code 0 within the bound; a signal, another code or a timeout gives
// false. The child is reaped on the way, so its pid must not be used afterwards.
bool waitTool(pid_t pid, std::chrono::milliseconds bound) {
    if (pid <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(-pid, SIGKILL);  // the child leads a session of its own
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

ToolResult runWith(const std::vector<std::string>& arguments, const std::string& directory,
                   const Environment& environment, const std::string& input, std::chrono::seconds bound,
                   const std::string* keepMountsBelow) {
    ToolResult result;
    const int in = memoryFile("stdin");
    const int out = memoryFile("stdout");
    const int err = memoryFile("stderr");
    // The input is rewound after writing because the child shares the offset and would otherwise
    // start reading at the end.
    if (in < 0 || out < 0 || err < 0 ||
        ::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) || ::lseek(in, 0, SEEK_SET) != 0) {
        result.errorOutput = "the runner could not make its memory files";
        for (int fd : {in, out, err}) if (fd >= 0) ::close(fd);
        return result;
    }
    const pid_t pid = spawn(arguments, directory, environment, in, out, err, keepMountsBelow);
    if (pid > 0) {
        const auto end = std::chrono::steady_clock::now() + bound;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                result.exited = WIFEXITED(status);
                // A child ended by a signal has no exit code and gets -1.
                result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(-pid, SIGKILL);  // the child leads a session of its own
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // After a timeout too, whatever the child wrote before it was killed is handed back.
    result.output = readAll(out);
    result.errorOutput = readAll(err);
    for (int fd : {in, out, err}) ::close(fd);
    return result;
}

}  // namespace

ToolResult runTool(const std::vector<std::string>& arguments, const std::string& directory,
                   const Environment& environment, const std::string& input, std::chrono::seconds bound) {
    return runWith(arguments, directory, environment, input, bound, nullptr);
}

ToolResult runToolSeeingOnlyMountsBelow(const std::string& keepBelow, const std::vector<std::string>& arguments,
                                        const std::string& directory, const Environment& environment,
                                        std::chrono::seconds bound) {
    return runWith(arguments, directory, environment, {}, bound, &keepBelow);
}

ToolResult runShell(const std::string& command, const std::string& directory, const Environment& environment,
                    std::chrono::seconds bound) {
    return runTool({"/bin/sh", "-c", command}, directory, environment, {}, bound);
}

pid_t startTool(const std::vector<std::string>& arguments, const std::string& directory,
                const Environment& environment, const std::string& logPath) {
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = -1;
    // Both streams share one open log file and so one offset, which keeps them from overwriting
    // each other. If a file could not be opened, the result is -1, which waitTool answers with
    // false.
    if (in >= 0 && log >= 0) pid = spawn(arguments, directory, environment, in, log, log);
    if (in >= 0) ::close(in);
    if (log >= 0) ::close(log);
    return pid;
}

}  // namespace interop
