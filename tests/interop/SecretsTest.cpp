// Secrets outlive their use nowhere another process could read them: no core
// dump of a program that holds a password or a key text is ever written,
// and the password a program took from its environment is gone from
// /proc/<pid>/environ.

#include "tests/interop/InteropFixture.h"
#include "tests/support/CaseName.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace interop {
namespace {

using namespace std::chrono_literals;

// A program started with core dumps allowed without limit, in `directory`,
// with its standard input a pipe that stays open (so a program reading a
// value from it waits there) until the program is gone.
class DumpableRun {
public:
    // `keepMountsBelow`: the run sees no kl386 mount outside it (tessaro
    // signals every one it sees).
    DumpableRun(const std::vector<std::string>& arguments, const std::string& directory,
                const Environment& environment, const std::string& keepMountsBelow = {}) {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        std::vector<std::string> envStrings;
        envStrings.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
        for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
        std::vector<char*> argv, envp;
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (std::string& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setsid();
            if (!keepMountsBelow.empty()) hideForeignKl386Mounts(keepMountsBelow);
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_CORE, &unlimited);
            ::dup2(input[0], 0);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (::chdir(directory.c_str()) != 0) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(input[0]);
        m_input = input[1];
    }
    ~DumpableRun() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_input >= 0) ::close(m_input);
    }
    pid_t pid() const { return m_pid; }
    bool alive() {
        if (m_pid <= 0 || m_reaped) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_reaped = true;
            return false;
        }
        return true;
    }
    // Sends a signal whose default action dumps core and waits for the end.
    void dumpCore() {
        ::kill(m_pid, SIGQUIT);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    bool m_reaped = false;
};

bool coresGoToTheWorkingDirectory() {
    std::ifstream in("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(in, pattern);
    return !pattern.empty() && pattern.find('/') == std::string::npos && pattern.find('|') == std::string::npos;
}

bool anyCoreIn(const std::string& directory) {
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().string().rfind("core", 0) == 0) return true;
    return false;
}

// A listening socket that never accepts: a client's request sits in the
// backlog, and the client waits for its answer.
class SilentListener {
public:
    explicit SilentListener(const std::string& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~SilentListener() {
        if (m_fd >= 0) ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    bool ok() const { return m_fd >= 0; }

private:
    std::string m_path;
    int m_fd = -1;
};

bool mountedAt(const std::string& mountPoint) {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line))
        if (line.find(" " + mountPoint + " ") != std::string::npos) return true;
    return false;
}

enum class Holder { KeyTool, Klctl, Window, Driver };

struct DumpCase {
    const char* name;
    Holder holder;
};

void PrintTo(const DumpCase& c, std::ostream* out) { *out << c.name; }

class CoreDump : public InteropTest, public testing::WithParamInterface<DumpCase> {};

TEST_P(CoreDump, IsNeverWrittenByAProgramThatHoldsASecret) {
    if (!coresGoToTheWorkingDirectory())
        GTEST_SKIP() << "the kernel's core_pattern does not write cores into the working directory";
    useGoldenKeyBook();
    const std::string cwd = work();
    testsupport::writeFile(work("load.conf"), testsupport::bytesOf("key = harbour lights\nkey-name = HARBOUR\n"));
    ::chmod(work("load.conf").c_str(), 0600);

    // The facility itself: a program that holds nothing dumps core here.
    {
        testsupport::TempDir control;
        DumpableRun sleeper({"/bin/sleep", "30"}, control.path().string(), environment());
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(sleeper.alive());
        sleeper.dumpCore();
        if (!anyCoreIn(control.path().string())) GTEST_SKIP() << "no core dump is written on this machine";
    }

    std::vector<std::string> command;
    std::optional<SilentListener> listener;
    const std::string source = home.file("source"), mountPoint = home.file("mnt");
    switch (GetParam().holder) {
    case Holder::KeyTool:  // logged in, waits for the new key's value
        command = {binary("tessaro-keys"), "add", "NEWKEY"};
        break;
    case Holder::Klctl:  // the settings read, waits for the driver's answer
        listener.emplace(home.file("kl386.control"));
        ASSERT_TRUE(listener->ok());
        command = {binary("klctl"), "load", "load.conf"};
        break;
    case Holder::Window:  // the login dialog of the windowed program
        environment()["QT_QPA_PLATFORM"] = "offscreen";
        command = {binary("tessaro")};
        break;
    case Holder::Driver:
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        std::filesystem::create_directory(source);
        std::filesystem::create_directory(mountPoint);
        command = {binary("kl386"), "-f", source, mountPoint};
        break;
    }
    DumpableRun run(command, cwd, environment(),
                    GetParam().holder == Holder::Window ? home.path().string() : std::string());
    ASSERT_GT(run.pid(), 0);
    for (int i = 0; i < 50 && run.alive(); ++i) {
        if (GetParam().holder == Holder::Driver && mountedAt(mountPoint) && i >= 3) break;
        if (GetParam().holder != Holder::Driver && i >= 8) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(run.alive()) << "the program ended before it could be made to dump";
    run.dumpCore();
    if (GetParam().holder == Holder::Driver) (void)std::system(("umount -l " + shellQuoted(mountPoint)).c_str());
    EXPECT_FALSE(anyCoreIn(cwd)) << "a core dump was written in " << cwd;
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, CoreDump,
                         testing::Values(DumpCase{"KeyToolLoggedIn", Holder::KeyTool},
                                         DumpCase{"KlctlWithTheSettings", Holder::Klctl},
                                         DumpCase{"WindowAtItsLogin", Holder::Window},
                                         DumpCase{"DriverServingAMount", Holder::Driver}),
                         testsupport::caseName);

std::string environmentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class PasswordSetting : public InteropTest {};

TEST_F(PasswordSetting, IsWipedFromTheKeyToolsEnvironmentOnceTaken) {
    useGoldenKeyBook();
    DumpableRun run({binary("tessaro-keys"), "add", "NEWKEY"}, work(), environment());
    ASSERT_GT(run.pid(), 0);
    // Logged in by now: the tool waits for the value on its standard input.
    std::string environ;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        environ = environmentOf(run.pid());
        if (environ.find("=harbour") == std::string::npos) break;
    }
    ASSERT_TRUE(run.alive());
    EXPECT_NE(environ.find("TESSARO_KEY_FILE="), std::string::npos) << "the environment was not read";
    EXPECT_EQ(environ.find("=harbour"), std::string::npos) << "the password is still in /proc/<pid>/environ";
}

}  // namespace
}  // namespace interop
