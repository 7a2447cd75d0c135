// Every program of the system answers --help and -h with its usage on
// standard output and --version with its name and the project's version,
// exit code 0, nothing on standard error, and without touching anything:
// no display, no terminal, no key file, no control channel needed. A wrong
// command line gets one line that says what is wrong and where the usage
// is, and exit code 2.

#include "ProjectVersion.h"
#include "tests/support/CaseName.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Spawns the built programs for real and compares exit code, standard output and standard error
// with what is expected. The tests go through runIn, which starts one binary in a temporary
// directory with both streams redirected to files there, waits for its end and hands back a Ran.
// The tables kPrograms, allCases and the UsageErrorCase rows supply the parameters, and each case
// gets a directory of its own, so a key file or control channel found there can only come from
// that run. An exitCode of -1 means the program did not start or ended by a signal.
struct Ran {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// cannot tell the two apart. The loop ends at end of file (0) and on a read error (-1) alike and
// keeps what came before.
std::string readAll(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// Runs `binary arguments...` in `dir` with an environment that points every
// setting into `dir`, standard input from /dev/null.
Ran runIn(const testsupport::TempDir& dir, const std::string& binary, const std::vector<std::string>& arguments) {
    // posix_spawn takes arrays of char* ended by a null pointer, and those pointers lead into
    // these strings. So words and environment must be complete before argv and envp are filled,
    // since a later push_back could move the strings.
    std::vector<std::string> words = {binary};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir.path().string(),
        "XDG_RUNTIME_DIR=" + dir.path().string(),
        "XDG_DATA_HOME=" + dir.file("data"),
        "TESSARO_KEY_FILE=" + dir.file("KEYS.DAT"),
        "KL386_CONTROL=" + dir.file("control"),
        "TOLLGARD_AREA=" + dir.file("area"),
        "QT_QPA_PLATFORM=offscreen",
    };
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child in the order added, before the program starts; the change of
    // directory makes a bare file name among the arguments mean a file in dir.
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Plain files take the output instead of pipes, so the child cannot block on a full pipe while
    // the parent only waits. O_TRUNC keeps text of an earlier run in the same directory out of the
    // result.
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // no controlling terminal
    pid_t pid = -1;
    Ran ran;
    if (::posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status)) ran.exitCode = WEXITSTATUS(status);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ran.out = readAll(dir.file("out"));
    ran.err = readAll(dir.file("err"));
    return ran;
}

struct Program {
    const char* name;
    const char* binary;
    const char* usageStart;  // how its usage begins
};

const Program kPrograms[] = {
    {"tessaro", TESSARO_BINARY, "usage: tessaro"},
    {"tessaro-keys", TESSARO_KEYS_BINARY, "usage: tessaro-keys"},
    {"kl386", KL386_BINARY, "usage: kl386"},
    {"klctl", KLCTL_BINARY, "usage: klctl"},
    {"tollgard", TOLLGARD_BINARY, "usage: tollgard"},
    {"korveld-demo", KORVELD_DEMO_BINARY, "usage: korveld-demo"},
};

struct OptionCase {
    Program program;
    const char* option;
};

// Pairs each entry of kPrograms with the three options, so 6 programs give 18 cases, and a program
// added to the table is covered without further changes.
std::vector<OptionCase> allCases() {
    std::vector<OptionCase> cases;
    for (const Program& p : kPrograms)
        for (const char* option : {"--help", "-h", "--version"}) cases.push_back({p, option});
    return cases;
}

class StandardOptions : public testing::TestWithParam<OptionCase> {
protected:
    testsupport::TempDir m_dir;
};

TEST_P(StandardOptions, AnswerOnStandardOutputWithExitZero) {
    const OptionCase& c = GetParam();
    const Ran ran = runIn(m_dir, c.program.binary, {c.option});
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    if (std::string(c.option) == "--version") {
        EXPECT_EQ(ran.out, std::string(c.program.name) + " " + TESSARO_VERSION + "\n");
    } else {
        EXPECT_TRUE(ran.out.starts_with(c.program.usageStart)) << ran.out;
        // The prefix check looks only at the start of the output, so this second check rules out a
        // complaint about missing /E or /D further on.
        EXPECT_EQ(ran.out.find("neither /E nor /D"), std::string::npos) << ran.out;
    }
    // Nothing was made: no report, no key file, no channel.
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("tessaro.rep")));
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("KEYS.DAT")));
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("control")));
}

// GoogleTest accepts only ASCII letters, digits and underscores in parameter names and needs them
// unique in a suite. The hyphens are dropped and the joining underscore is kept: "tessaro-keys"
// with "--help" first becomes "tessaro-keys_--help", then "tessarokeys_help", while "-h" gives
// "tessarokeys_h".
std::string standardOptionsName(const testing::TestParamInfo<StandardOptions::ParamType>& info) {
    std::string name = std::string(info.param.program.name) + "_" + info.param.option;
    std::string clean;
    for (const char ch : name)
        if (std::isalnum(static_cast<unsigned char>(ch)))
            clean += ch;
        else if (ch == '_')
            clean += '_';
    return clean;
}

INSTANTIATE_TEST_SUITE_P(Programs, StandardOptions, testing::ValuesIn(allCases()), standardOptionsName);

// A file named like an option is still a file to tessaro.
TEST(StandardOptionsOfTessaro, AnExistingFileNamedHelpIsAFileNotTheOption) {
    testsupport::TempDir dir;
    { std::ofstream(dir.file("--help")) << "plain"; }
    // runIn starts the program inside dir, so the argument --help names the file just written
    // there.
    const Ran ran = runIn(dir, TESSARO_BINARY, {"--help"});
    EXPECT_NE(ran.exitCode, 0) << "no /E or /D: the run refuses its arguments";
    EXPECT_EQ(ran.out.find("usage: tessaro                  opens the window"), std::string::npos);
}

struct UsageErrorCase {
    const char* name;
    const char* binary;
    std::vector<std::string> arguments;
    const char* line;  // all that standard error holds
};

class UsageErrors : public testing::TestWithParam<UsageErrorCase> {
protected:
    testsupport::TempDir m_dir;
};

TEST_P(UsageErrors, GetOneLineThatPointsToTheUsageAndExitCodeTwo) {
    const UsageErrorCase& c = GetParam();
    const Ran ran = runIn(m_dir, c.binary, c.arguments);
    EXPECT_EQ(ran.exitCode, 2);
    EXPECT_EQ(ran.err, c.line);
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("control")));
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("KEYS.DAT")));
}

// The kl386 rows with an unknown option still pass src and mnt, so the message about missing paths
// cannot come up in place of the expected one; "-f src" gives just one of the two paths and does
// bring it up.
INSTANTIATE_TEST_SUITE_P(
    Programs, UsageErrors,
    testing::Values(
        UsageErrorCase{"kl386_UnknownOption",
                       KL386_BINARY,
                       {"--bogus", "src", "mnt"},
                       "kl386: unknown option --bogus (kl386 --help shows the usage)\n"},
        UsageErrorCase{"kl386_UnknownMountOption",
                       KL386_BINARY,
                       {"src", "mnt", "-o", "bogus=1"},
                       "kl386: unknown mount option bogus=1 (kl386 --help shows the usage)\n"},
        UsageErrorCase{"kl386_NoMountPoint",
                       KL386_BINARY,
                       {"-f", "src"},
                       "kl386: SOURCE and MOUNTPOINT are needed (kl386 --help shows the usage)\n"},
        UsageErrorCase{"klctl_UnknownCommand",
                       KLCTL_BINARY,
                       {"--bogus"},
                       "klctl: unknown command \"--bogus\" (klctl --help shows the usage)\n"},
        UsageErrorCase{"klctl_ControlWithoutPath",
                       KLCTL_BINARY,
                       {"status", "--control"},
                       "klctl: --control takes the path of a control channel (klctl --help shows the usage)\n"},
        UsageErrorCase{"tessarokeys_UnknownOption",
                       TESSARO_KEYS_BINARY,
                       {"--bogus", "list"},
                       "tessaro-keys: unknown option --bogus (tessaro-keys --help shows the usage)\n"},
        UsageErrorCase{"tessarokeys_UnknownCommand",
                       TESSARO_KEYS_BINARY,
                       {"erase"},
                       "tessaro-keys: unknown command erase (tessaro-keys --help shows the usage)\n"},
        UsageErrorCase{
            "tessarokeys_KeyFileWithoutFile",
            TESSARO_KEYS_BINARY,
            {"list", "--key-file"},
            "tessaro-keys: --key-file takes the path of a key file (tessaro-keys --help shows the usage)\n"}),
    testsupport::caseName);

// Without any argument the usage itself is the answer, on standard error.
class NoArguments : public testing::TestWithParam<Program> {};

TEST_P(NoArguments, ShowTheUsageOnStandardErrorWithExitCodeTwo) {
    testsupport::TempDir dir;
    const Ran ran = runIn(dir, GetParam().binary, {});
    EXPECT_EQ(ran.exitCode, 2);
    // The usage is searched for anywhere in err, so a line ahead of it is allowed, whereas the
    // output of --help must begin with it.
    EXPECT_NE(ran.err.find(GetParam().usageStart), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
}

// Leaves out the hyphen, which GoogleTest does not take in a test name: "tessaro-keys" becomes
// "tessarokeys".
std::string programName(const testing::TestParamInfo<Program>& program) {
    std::string name;
    for (const char ch : std::string(program.param.name))
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
    return name;
}

// Picked by position: indexes 1 to 3 are tessaro-keys, kl386 and klctl. Inserting or reordering
// rows in kPrograms changes which programs are run here without any compile error.
INSTANTIATE_TEST_SUITE_P(Programs, NoArguments, testing::Values(kPrograms[1], kPrograms[2], kPrograms[3]), programName);

}  // namespace
