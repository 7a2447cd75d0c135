// tessaro-keys killed at every step of rewriting the key book (passwd, add,
// remove): strace delivers SIGKILL on entry to each system call from the
// opening of the key file for writing to the end. Afterwards the key file is
// the old book or the new one, never anything else; and the next change
// succeeds and leaves no temporary file behind, whatever the killed run left.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

#include "tests/program/keys/RunProgram.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using keystest::RunResult;
using keystest::runProgram;
using testsupport::Bytes;
using Env = std::map<std::string, std::string>;

constexpr const char* kStrace = "/usr/bin/strace";

struct Step {
    std::string call;  // the system call's name
    int ordinal = 0;   // which call of that name, from 1
    std::string line;  // as traced, for the failure message
};

// The system calls of a run, in order, from the first that opens the key
// file for writing.
const std::set<std::string> kFileCalls = {
    "openat", "open", "read", "pread64", "write", "pwrite64", "fsync", "fdatasync", "rename", "renameat",
    "renameat2", "unlink", "unlinkat", "close", "flock", "fcntl", "fchmod", "fchown", "ftruncate", "lseek",
    "fstat", "newfstatat", "statx", "linkat", "fallocate"};

std::vector<Step> stepsOfRewrite(const std::string& trace, const std::string& keyFile) {
    std::vector<Step> steps;
    std::map<std::string, int> seen;
    std::istringstream in(trace);
    std::string line;
    const std::regex call(R"(^\d+\s+([a-z_0-9]+)\()");
    bool rewriting = false;
    while (std::getline(in, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, call)) continue;
        const std::string name = match[1];
        const int ordinal = ++seen[name];
        if (!rewriting && name == "openat" && line.find("\"" + keyFile + "\"") != std::string::npos &&
            line.find("O_RDWR") != std::string::npos)
            rewriting = true;
        // Only the calls that touch files: how often a process asks for
        // random bytes, memory or the time varies from run to run, and a
        // kill at the Nth of those might never come.
        if (rewriting && kFileCalls.count(name) != 0) steps.push_back({name, ordinal, line});
    }
    return steps;
}

std::vector<std::string> temporariesIn(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("KEYS.DAT.", 0) == 0) found.push_back(entry.path().string());
    return found;
}

struct KillCase {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string input;
};

class KeyBookKilled : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override {
        if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed: no way to kill at each step";
    }
    std::string keyFile() const { return m_dir.file("KEYS.DAT"); }
    RunResult keys(const std::vector<std::string>& args, Env env = {}, const std::string& input = {},
                   const std::vector<std::string>& straceArgs = {}) {
        env.emplace("TESSARO_KEY_FILE", keyFile());
        env.emplace("TOLLGARD_AREA", m_dir.file("no-monitor.area"));
        if (straceArgs.empty()) return runProgram(TESSARO_KEYS_BIN, args, env, input);
        std::vector<std::string> all = straceArgs;
        all.push_back(TESSARO_KEYS_BIN);
        all.insert(all.end(), args.begin(), args.end());
        return runProgram(kStrace, all, env, input);
    }
    testsupport::TempDir m_dir;
};

TEST_P(KeyBookKilled, LeavesTheOldOrTheNewBookAndTheNextChangeCleansUp) {
    const KillCase& c = GetParam();
    ASSERT_EQ(keys({"init"}, {{"TESSARO_PASSWORD", "secret"}}).exitCode, 0);
    ASSERT_EQ(keys({"add", "KEPT"}, {{"TESSARO_PASSWORD", "secret"}}, "KEPTVALUE\n").exitCode, 0);
    ASSERT_EQ(keys({"add", "GOING"}, {{"TESSARO_PASSWORD", "secret"}}, "GOINGVALUE\n").exitCode, 0);
    const Bytes before = testsupport::readFile(keyFile());

    // The new book, and the steps that make it, from a run that is not killed.
    const std::string trace = m_dir.file("trace.txt");
    const RunResult traced = keys(c.args, c.env, c.input, {"-f", "-qq", "-o", trace});
    ASSERT_EQ(traced.exitCode, 0) << traced.err;
    const Bytes after = testsupport::readFile(keyFile());
    ASSERT_NE(after, before);
    std::ifstream traceIn(trace);
    const std::string traceText((std::istreambuf_iterator<char>(traceIn)), {});
    const std::vector<Step> steps = stepsOfRewrite(traceText, keyFile());
    ASSERT_GE(steps.size(), 5u) << traceText;
    fs::remove(trace);

    for (const Step& step : steps) {
        SCOPED_TRACE("killed on entry to " + step.line);
        testsupport::writeFile(keyFile(), before);
        ::chmod(keyFile().c_str(), 0600);
        const RunResult killed = keys(c.args, c.env, c.input,
                                      {"-f", "-qq", "-o", "/dev/null", "-e",
                                       "inject=" + step.call + ":signal=KILL:when=" + std::to_string(step.ordinal)});
        EXPECT_EQ(killed.exitCode, -1) << "not killed: " << killed.err;
        const Bytes now = testsupport::readFile(keyFile());
        EXPECT_TRUE(now == before || now == after) << "the key file is neither the old book nor the new one";

        // The next change goes through, and nothing of the killed run stays.
        const bool rekeyed = c.env.count("TESSARO_NEW_PASSWORD") != 0 && now == after;
        const RunResult next =
            keys({"add", "LATER"}, {{"TESSARO_PASSWORD", rekeyed ? "fresh" : "secret"}}, "LATERVALUE\n");
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_EQ(temporariesIn(m_dir.path().string()), std::vector<std::string>{}) << "a temporary file stayed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KeyBookKilled,
    ::testing::Values(KillCase{"Add", {"add", "NEW"}, {{"TESSARO_PASSWORD", "secret"}}, "NEWVALUE\n"},
                      KillCase{"Remove", {"remove", "GOING"}, {{"TESSARO_PASSWORD", "secret"}}, ""},
                      KillCase{"Passwd", {"passwd"}, {{"TESSARO_PASSWORD", "secret"}, {"TESSARO_NEW_PASSWORD", "fresh"}},
                               ""}),
    testsupport::caseName);

}  // namespace
