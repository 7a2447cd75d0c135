// korveld-demo, the program the walkthrough runs: a C program that uses the
// library only through korveld.h and libkorveld.so.

#include "tests/library/LibraryFixture.h"

#include <cstdio>
#include <sys/wait.h>

namespace {

using librarytest::LibraryFiles;

// A status of -1 means that the pipe could not be opened or the shell did not exit normally.
struct DemoRun {
    int status = -1;
    std::string output;
};

DemoRun runDemo(const std::string& file, const std::string& keyLine) {
    // The key line is an argument of printf, not its format, so a % or backslash in it arrives
    // unchanged. Neither string may hold a single quote, which would end the quoting.
    const std::string command = "printf '%s\\n' '" + keyLine + "' | '" + KORVELD_DEMO + "' '" + file + "' 2>&1";
    DemoRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        run.output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    // The shell returns the status of a pipeline's last command, here the demo's and not printf's.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(LibraryFiles, DemoEncryptsMarksReadsBackAndDecrypts) {
    const auto plain = testsupport::patternBytes(30000, 31);
    const std::string file = make("sample", plain);
    const DemoRun run = runDemo(file, "tide pool");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("CHECKMARK after: marked, word cipher (RwTk3.00)"), std::string::npos) << run.output;
    char word[8];
    // Going through 16 unsigned bits keeps a negative word to four digits: -2 gives 0xfffe, not
    // 0xfffffffe, which would overrun the buffer's eight bytes.
    std::snprintf(word, sizeof word, "0x%04x",
                  static_cast<unsigned>(static_cast<std::uint16_t>(CONVERT_TO_WORD("tide pool"))));
    EXPECT_NE(run.output.find(std::string("key word ") + word), std::string::npos) << run.output;
    EXPECT_EQ(testsupport::readFile(file), plain);
}

TEST_F(LibraryFiles, DemoReportsAMissingFile) {
    const DemoRun run = runDemo(path("missing"), "");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("result 1  (failed)"), std::string::npos) << run.output;
}

}  // namespace
