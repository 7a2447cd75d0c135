/*
 * Starts a built program as a child process, collects its standard error through a pipe and
 * reports how it ended; two helpers create key files and read text files for the tests. start and
 * startProgram fork the child and leave the read end of the pipe in m_errorPipe, and wait drains
 * that pipe, reaps the child and closes the pipe; run is start followed by wait. There is one
 * m_errorPipe per runner, so a started run has to be waited for before the same runner starts the
 * next.
 */
#include "tests/cli/TessaroRunner.h"

#include "program/keys/KeyFile.h"
#include "tests/support/FileMaker.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace clitest {

namespace {

class SilentMessages final : public keys::KeyMessages {
public:
    std::string translateText(std::string_view text) const override { return std::string(text); }
    void messageRep(std::string_view) override {}
};

}  // namespace

TessaroRunner::TessaroRunner(std::string home) : m_keyFile(home + "/KEYS.DAT") {
    m_environment["PATH"] = "/usr/bin:/bin";
    m_environment["HOME"] = home;
    m_environment["TZ"] = "UTC";
    m_environment["TESSARO_KEY_FILE"] = m_keyFile;
    m_environment["TESSARO_CATALOGUE"] = home + "/no-catalogue.MSG";
    m_environment["TOLLGARD_AREA"] = home + "/no-monitor.area";
    m_environment["XDG_RUNTIME_DIR"] = home;
}

pid_t TessaroRunner::start(const std::vector<std::string>& arguments, const std::string& directory) {
    return startProgram(TESSARO_BINARY, arguments, directory);
}

pid_t TessaroRunner::startProgram(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& directory) {
    int pipeFds[2];
    // Both ends close on exec; the copies that dup2 makes in the child do not carry that flag, so
    // the program keeps the pipe only as its standard streams.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : m_environment) envStrings.push_back(name + "=" + value);
    std::vector<char*> env;
    for (auto& s : envStrings) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::setsid();  // no controlling terminal: a login prompt cannot block
        ::dup2(pipeFds[1], STDERR_FILENO);
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(m_outputCaptured ? pipeFds[1] : devNull, STDOUT_FILENO);
        // The directory changes before execve, so a relative program path would be looked up from
        // there; PATH is not searched. A failure of either call shows up as exit code 127.
        if (::chdir(directory.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), env.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has just given up its write end; while it held that, wait would never see end of
    // file.
    m_errorPipe = pipeFds[0];
    return pid;
}

RunResult TessaroRunner::wait(pid_t pid, std::chrono::seconds bound) {
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char buffer[4096];
    bool pipeOpen = true;
    for (;;) {
        int status = 0;
        if (pipeOpen) {
            pollfd p{m_errorPipe, POLLIN, 0};
            // Reading while the program still runs keeps it from blocking on a full pipe; the 20
            // ms limit lets the loop reach waitpid and the deadline when nothing is printed.
            if (::poll(&p, 1, 20) > 0) {
                const ssize_t n = ::read(m_errorPipe, buffer, sizeof buffer);
                if (n > 0) result.errorOutput.append(buffer, static_cast<std::size_t>(n));
                else pipeOpen = false;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Output may still sit in the pipe when the program has been reaped, so the rest is
            // read up to end of file.
            while (pipeOpen) {
                const ssize_t n = ::read(m_errorPipe, buffer, sizeof buffer);
                if (n > 0) result.errorOutput.append(buffer, static_cast<std::size_t>(n));
                else pipeOpen = false;
            }
            if (WIFEXITED(status)) {
                result.exited = true;
                result.exitCode = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                result.signal = WTERMSIG(status);
            }
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // A run stopped here keeps exited false, exitCode -1 and signal 0, so this text is
            // what tells it from other endings.
            result.errorOutput += "\n<time bound exceeded>";
            break;
        }
    }
    ::close(m_errorPipe);
    m_errorPipe = -1;
    return result;
}

RunResult TessaroRunner::run(const std::vector<std::string>& arguments, const std::string& directory,
                             std::chrono::seconds bound) {
    return wait(start(arguments, directory), bound);
}

void makeKeyFile(const std::string& path, const std::string& password,
                 const std::vector<std::pair<std::string, std::string>>& keys) {
    if (keys::createKeyFile(path, password) != keys::CreateResult::Created)
        throw std::runtime_error("cannot create key file " + path);
    SilentMessages messages;
    keys::KeyFile keyFile(path, messages);
    if (!keyFile.verifyPassword(password)) throw std::runtime_error("new key file does not verify");
    for (const auto& [name, value] : keys)
        if (keyFile.appendKey(name, value) != keys::AppendResult::Added) throw std::runtime_error("appendKey");
}

std::string readText(const std::string& path) {
    if (!std::filesystem::exists(path)) return "<none>";
    const auto bytes = testsupport::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace clitest
