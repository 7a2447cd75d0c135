// The real tessaro binary on a real X server: the main window opens without a
// login dialog (the key file is made for the factory password) and a
// screenshot of the screen shows it, not an empty screen; and a command-line
// run started away from a terminal works through its progress window.

#include <QColor>
#include <QImage>
#include <QSet>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

struct Child {
    pid_t pid = -1;
    ~Child() { stop(); }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// Starts `argv` in `cwd` with extra environment, output to `log`; `keepFd` is
// left open in the child.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& cwd, const std::string& log, int keepFd = -1, const std::string& input = "/dev/null") {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int in = ::open(input.c_str(), O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    for (int fd = 3; fd < 256; ++fd)
        if (fd != keepFd) ::close(fd);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& cwd, const std::string& log, const std::string& input = "/dev/null") {
    const pid_t pid = spawn(argv, environment, cwd, log, -1, input);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A screen with a window on it has many colours (text, pictures, frames);
// an empty screen has one or two.
bool showsAWindow(const QImage& image) {
    if (image.isNull()) return false;
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    return colours.size() >= 16;
}

// A private X server for one test, on a display number it picks itself, and
// a key file made for the factory password.
class OnXServer : public ::testing::Test {
protected:
    void SetUp() override {
        const auto xvfb = onPath("Xvfb");
        if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
        // Without a runtime directory the program's Qt makes
        // /tmp/runtime-USER and leaves it there; the test's own goes with it.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0') {
            ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
            m_setRuntime = true;
        }
        ASSERT_EQ(runToEnd({bin + "/tessaro-keys", "init"}, {keyFile, password, noMonitor}, dir.path().string(), log), 0)
            << readAll(log);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // -noreset: the server stays up between clients. Without it, it
        // resets as each last client goes (a screenshot, a search for the
        // window, polled while tessaro starts), and tessaro connecting
        // meanwhile finds no server.
        server.pid = spawn({*xvfb, "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "800x600x24",
                            "-nolisten", "tcp", "-noreset"},
                           {}, dir.path().string(), log, pipeFds[1]);
        ::close(pipeFds[1]);
        std::string number;
        char c = 0;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(pipeFds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << readAll(log);
        display = "DISPLAY=:" + number;
    }

    const std::string bin = TESSARO_BIN_DIR;
    testsupport::TempDir dir;
    const std::string log = dir.file("run.log");
    const std::string keyFile = "TESSARO_KEY_FILE=" + dir.file("KEYS.DAT");
    const std::string password = "TESSARO_PASSWORD=TIDEPOOL";
    // Nothing of the machine's own: no monitor, no catalogue.
    const std::string noMonitor = "TOLLGARD_AREA=" + dir.file("none.area");
    const std::string noCatalogue = "TESSARO_CATALOGUE=" + dir.file("none.MSG");
    std::string display;
    Child server;

    void TearDown() override {
        if (m_setRuntime) ::unsetenv("XDG_RUNTIME_DIR");
    }

private:
    bool m_setRuntime = false;
};

TEST_F(OnXServer, TheMainWindowOfTheRealProgramAppears) {
    const auto import = onPath("import");
    if (!import) GTEST_SKIP() << "import is not installed (Debian package imagemagick)";
    std::ofstream(dir.file("report.txt")) << std::string(3000, 'r');
    std::ofstream(dir.file("letter.doc")) << std::string(1500, 'l');

    // The key file opens with the factory password: no login dialog may
    // stand in front of the window.
    Child program;
    program.pid = spawn({bin + "/tessaro"}, {display, keyFile, noMonitor, noCatalogue}, dir.path().string(), log);
    const std::string shot = dir.file("screenshot.png");
    QImage image;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        const pid_t ended = ::waitpid(program.pid, nullptr, WNOHANG);
        // Reaped: stop() must not signal the number, which may be another
        // process's by now.
        if (ended == program.pid) program.pid = -1;
        ASSERT_EQ(ended, 0) << "tessaro ended early: " << readAll(log);
        if (runToEnd({*import, "-window", "root", shot}, {display}, dir.path().string(), log) != 0) continue;
        image.load(QString::fromStdString(shot));
        if (showsAWindow(image)) break;
    }
    EXPECT_TRUE(showsAWindow(image)) << "the screen stayed empty; log: " << readAll(log);
    EXPECT_EQ(image.width(), 800);
    EXPECT_EQ(image.height(), 600);
    program.stop();
}

// The window carries the program's icon (the one the desktop entry names),
// so that task lists and title bars show it.
TEST_F(OnXServer, TheMainWindowCarriesTheProgramsIcon) {
    const auto xdotool = onPath("xdotool");
    const auto xprop = onPath("xprop");
    if (!xdotool || !xprop) GTEST_SKIP() << "xdotool or xprop is not installed (Debian packages xdotool, x11-utils)";
    Child program;
    program.pid = spawn({bin + "/tessaro"}, {display, keyFile, noMonitor, noCatalogue}, dir.path().string(), log);
    const std::string found = dir.file("window.txt");
    std::string window;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (window.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(::waitpid(program.pid, nullptr, WNOHANG), 0) << "tessaro ended early: " << readAll(log);
        std::ofstream(found, std::ios::trunc).close();
        (void)runToEnd({*xdotool, "search", "--onlyvisible", "--class", "tessaro"}, {display}, dir.path().string(),
                       found);
        std::istringstream lines(readAll(found));
        std::getline(lines, window);
    }
    ASSERT_FALSE(window.empty()) << "no window of class tessaro appeared; log: " << readAll(log);
    const std::string icon = dir.file("icon.txt");
    ASSERT_EQ(runToEnd({*xprop, "-id", window, "_NET_WM_ICON"}, {display}, dir.path().string(), icon), 0);
    const std::string property = readAll(icon);
    EXPECT_NE(property.find("Icon (48 x 48)"), std::string::npos) << property.substr(0, 300);
    program.stop();
}

TEST_F(OnXServer, ACommandLineRunAwayFromATerminalWorksThroughItsProgressWindow) {
    std::ofstream(dir.file("value.key")) << "HARBOURLIGHTS\n";
    ASSERT_EQ(runToEnd({bin + "/tessaro-keys", "add", "HARBOUR"}, {keyFile, password, noMonitor}, dir.path().string(), log,
                       dir.file("value.key")),
              0)
        << readAll(log);
    const std::string plain(5000, 'p');
    std::ofstream(dir.file("minutes.txt")) << plain;
    std::ofstream(dir.file("budget.txt")) << plain;
    const std::vector<std::string> environment = {display, keyFile, password, noMonitor, noCatalogue};
    EXPECT_EQ(runToEnd({bin + "/tessaro", "/E", "/K=harbour", "*.txt"}, environment, dir.path().string(), log), 0)
        << readAll(log);
    for (const char* name : {"minutes.txt", "budget.txt"})
        EXPECT_EQ(readAll(dir.file(name)).substr(0, 8), "RwTk4.00") << name << "; log: " << readAll(log);
    EXPECT_EQ(runToEnd({bin + "/tessaro", "/D", "*.txt"}, environment, dir.path().string(), log), 0)
        << readAll(log);
    for (const char* name : {"minutes.txt", "budget.txt"})
        EXPECT_EQ(readAll(dir.file(name)), plain) << name << "; log: " << readAll(log);
}

}  // namespace
