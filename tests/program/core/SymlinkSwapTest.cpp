// Another party swaps the name of the file a run works on for a symbolic
// link to a file elsewhere, and back, again and again, while the runs go on.
// Whatever moment a swap lands in, the file the link leads to never
// changes, nothing is added beside it, and a run that meets a swap fails
// with one message of its own. The swapping is done by another process: as
// the same user, and, where the tests run as root, as a second local user
// who owns the directory while root runs the program.

#include "library/include/korveld.h"
#include "program/core/FileWorkflow.h"
#include "program/core/linux/PosixWorkflowFiles.h"
#include "tests/program/core/CoreTestDoubles.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using core::EncryptMode;
using testsupport::Bytes;
namespace fs = std::filesystem;

constexpr int kRuns = 300;
constexpr long kSwapRounds = 5'000'000;  // far more than the runs take; bounded all the same

// A local user made for one test and removed after it.
class LocalUser {
public:
    explicit LocalUser(const std::string& tag) : m_name("tsr" + tag + std::to_string(::getpid())) {
        const std::string add = "useradd -M -N -s /usr/sbin/nologin " + m_name + " >/dev/null 2>&1";
        if (std::system(add.c_str()) != 0) return;
        if (const passwd* entry = ::getpwnam(m_name.c_str())) {
            m_uid = entry->pw_uid;
            m_gid = entry->pw_gid;
            m_made = true;
        }
    }
    ~LocalUser() {
        if (m_made) (void)std::system(("userdel " + m_name + " >/dev/null 2>&1").c_str());
    }
    bool made() const { return m_made; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

private:
    std::string m_name;
    bool m_made = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// A child process that exchanges two names of one directory at random
// short intervals, as `uid` where one is given, until it is stopped or has
// made its rounds.
class Swapper {
public:
    Swapper(const std::string& a, const std::string& b, std::optional<std::pair<uid_t, gid_t>> as) {
        m_pid = ::fork();
        if (m_pid != 0) return;
        if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->second) != 0 || ::setuid(as->first) != 0))
            ::_exit(3);
        unsigned state = static_cast<unsigned>(::getpid());
        for (long round = 0; round < kSwapRounds; ++round) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) ::_exit(4);
            state = state * 1103515245u + 12345u;
            const timespec pause{0, static_cast<long>((state >> 16) % 30'000)};
            ::nanosleep(&pause, nullptr);
        }
        ::_exit(0);
    }
    ~Swapper() { stop(); }
    // True when the child was still swapping (it did not fail).
    bool stop() {
        if (m_pid <= 0) return false;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    pid_t m_pid = -1;
};

struct SwapCase {
    const char* name;
    bool secondUser;
};

class SymlinkSwap : public ::testing::TestWithParam<SwapCase> {
protected:
    SymlinkSwap() : reporter(&display) {
        reporter.setWindowVisible(true);
        keys.keys["ABC     "] = "VALUE-OF-ABC    ";
        state.KeyFilePath = elsewhere.file("KEYS.DAT");
        state.VerifyToggle = false;
    }

    testsupport::TempDir work;
    testsupport::TempDir elsewhere;
    core::ProgramState state;
    core::MessageCatalogue catalogue;
    coretest::RecordingDisplay display;
    core::MessageReporter reporter;
    coretest::MapKeys keys;
    core::PosixWorkflowFiles disk;
    core::FileWorkflow workflow{state, catalogue, reporter, keys, disk};
};

bool isSymlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST_P(SymlinkSwap, TheLinksTargetNeverChangesAndTheSwappedRunSaysSo) {
    std::optional<LocalUser> user;
    if (GetParam().secondUser) {
        if (::geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
        user.emplace("swap");
        if (!user->made()) GTEST_SKIP() << "useradd could not make a user";
    }

    const Bytes original = testsupport::patternBytes(20000, 3);
    const Bytes victimBytes = testsupport::patternBytes(15000, 8);
    const std::string data = work.file("data.txt");
    const std::string link = work.file("link");
    const std::string victim = elsewhere.file("victim.txt");
    testsupport::writeFile(data, original);
    testsupport::writeFile(victim, victimBytes);
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    struct stat victimBefore {};
    ASSERT_EQ(::stat(victim.c_str(), &victimBefore), 0);
    if (user) {
        // The directory and its file are the second user's; the file the
        // link leads to is root's alone.
        ASSERT_EQ(::chown(work.path().c_str(), user->uid(), user->gid()), 0);
        ASSERT_EQ(::lchown(data.c_str(), user->uid(), user->gid()), 0);
        ASSERT_EQ(::lchown(link.c_str(), user->uid(), user->gid()), 0);
    }

    int failures = 0;
    {
        Swapper swapper(data, link,
                        user ? std::optional(std::pair(user->uid(), user->gid())) : std::nullopt);
        for (int run = 0; run < kRuns; ++run) {
            const std::size_t shownBefore = display.shown.size();
            const bool failed = run % 2 == 0
                                    ? workflow.CryptOneFile(data, "ABC     ", EncryptMode::kToggle) != 0
                                    : workflow.cryptFiles({data}, "ABC     ", EncryptMode::kToggle) != 0;
            if (!failed) {
                EXPECT_EQ(display.shown.size(), shownBefore) << "run " << run;
                continue;
            }
            ++failures;
            ASSERT_EQ(display.shown.size(), shownBefore + 1) << "run " << run << ": one message per failed run";
            const std::string& message = display.shown.back();
            EXPECT_EQ(message.rfind(data + "\n\r", 0), 0u) << message;
        }
        EXPECT_TRUE(swapper.stop()) << "the swapping process gave up early";
    }
    EXPECT_GT(failures, 0) << "no run met a swap";
    EXPECT_LT(failures, kRuns) << "no run got through between the swaps";

    // The file the link leads to is as it was, and nothing came beside it.
    EXPECT_EQ(testsupport::readFile(victim), victimBytes);
    struct stat victimAfter {};
    ASSERT_EQ(::stat(victim.c_str(), &victimAfter), 0);
    EXPECT_EQ(victimAfter.st_ino, victimBefore.st_ino);
    EXPECT_EQ(victimAfter.st_mtim.tv_sec, victimBefore.st_mtim.tv_sec);
    EXPECT_EQ(victimAfter.st_mtim.tv_nsec, victimBefore.st_mtim.tv_nsec);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(elsewhere.path())) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"victim.txt"});

    // The run's own file is whole: plain, or encrypted and decrypting to
    // its bytes. A backup left by a restore that met a swap holds them too.
    if (isSymlink(data)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    }
    ASSERT_TRUE(isSymlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path(victim));
    if (fs::exists(work.file("data.dec"))) {
        EXPECT_EQ(testsupport::readFile(work.file("data.dec")), original);
    }
    fs::remove(work.file("data.enc"));
    if (CHECKMARK(data.c_str()) != KORVELD_MARK_NONE) {
        ASSERT_EQ(workflow.CryptOneFile(data, "", EncryptMode::kDecrypt), 0) << display.shown.back();
    }
    EXPECT_EQ(testsupport::readFile(data), original);
}

INSTANTIATE_TEST_SUITE_P(Swaps, SymlinkSwap,
                         ::testing::Values(SwapCase{"BySameUser", false}, SwapCase{"ByTheDirectorysOwner", true}),
                         testsupport::caseName);

// The directory named in the run's paths is exchanged with another one, the
// same file names in both, again and again. Each run holds the directory it
// found at its first check: no step of a file lands in the other directory,
// so every file of both ends whole, plain or encrypted from its own bytes,
// never with the bytes of its namesake.
TEST(DirectorySwap, NoStepOfAFileLandsInTheOtherDirectory) {
    testsupport::TempDir work;
    const std::string named = work.file("project");
    const std::string other = work.file("decoy");
    ASSERT_EQ(::mkdir(named.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    constexpr int kFiles = 6;
    std::vector<std::string> list;
    auto originalOf = [](const std::string& directory, int i) {
        const auto seed = static_cast<std::uint32_t>(i + (directory == "decoy" ? 50 : 0));
        return testsupport::patternBytes(9000 + 100 * static_cast<std::size_t>(i), seed);
    };
    // Which directory is which, whatever names they have at the end.
    testsupport::writeFile(named + "/whose", testsupport::bytesOf("project"));
    testsupport::writeFile(other + "/whose", testsupport::bytesOf("decoy"));
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        testsupport::writeFile(named + "/" + name, originalOf("project", i));
        testsupport::writeFile(other + "/" + name, originalOf("decoy", i));
        list.push_back(named + "/" + name);
    }

    core::ProgramState state;
    state.KeyFilePath = work.file("KEYS.DAT");
    state.VerifyToggle = false;
    core::MessageCatalogue catalogue;
    coretest::RecordingDisplay display;
    core::MessageReporter reporter(&display);
    reporter.setWindowVisible(true);
    coretest::MapKeys keys;
    keys.keys["ABC     "] = "VALUE-OF-ABC    ";
    core::PosixWorkflowFiles disk;
    core::FileWorkflow workflow(state, catalogue, reporter, keys, disk);
    {
        Swapper swapper(named, other, std::nullopt);
        for (int run = 0; run < 120; ++run) {
            if (run % 2 == 0)
                (void)workflow.cryptFiles(list, "ABC     ", EncryptMode::kToggle);
            else
                (void)workflow.CryptOneFile(list[static_cast<std::size_t>(run) % list.size()], "ABC     ",
                                            EncryptMode::kToggle);
        }
        EXPECT_TRUE(swapper.stop()) << "the swapping process gave up early";
    }

    for (const char* name : {"project", "decoy"}) {
        const std::string directory = work.file(name);
        const Bytes marker = testsupport::readFile(directory + "/whose");
        const std::string whose(marker.begin(), marker.end());
        for (int i = 0; i < kFiles; ++i) {
            const std::string stem = directory + "/f" + std::to_string(i);
            if (fs::exists(stem + ".dec")) {
                EXPECT_EQ(testsupport::readFile(stem + ".dec"), originalOf(whose, i)) << stem;
            }
            fs::remove(stem + ".enc");
            if (CHECKMARK((stem + ".txt").c_str()) != KORVELD_MARK_NONE) {
                ASSERT_EQ(workflow.CryptOneFile(stem + ".txt", "", EncryptMode::kDecrypt), 0) << stem;
            }
            const Bytes now = testsupport::readFile(stem + ".txt");
            const bool namesakes = now == originalOf(whose == "decoy" ? "project" : "decoy", i);
            EXPECT_EQ(now, originalOf(whose, i)) << stem << " of " << whose << (namesakes ? ": its namesake's bytes" : "");
        }
    }
}

}  // namespace
