/*
 * Checks where a message ends up: in the display while the window is visible, otherwise appended
 * to a report file. Each report entry is the message, a line end, a line of dashes and another
 * line end. The tests use a recording display and a temporary directory, and compare the report as
 * a whole, so extra or missing bytes would show.
 */
#include "program/core/MessageReporter.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

struct RecordingDisplay : core::MessageDisplay {
    std::vector<std::string> shown;
    // Keeps a copy, since the view need not outlive the call.
    void showError(std::string_view text) override { shown.emplace_back(text); }
};

std::string readText(const std::string& path) {
    const auto bytes = testsupport::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(MessageRep, FirstMessageCreatesTheReportAndLaterOnesAppend) {
    testsupport::TempDir dir;
    core::MessageReporter reporter(nullptr, dir.file("tessaro.rep"));
    reporter.MessageRep("/x/a.txt\n\rFile Not Found !");
    reporter.MessageRep("second");
    EXPECT_EQ(readText(dir.file("tessaro.rep")),
              "/x/a.txt\n\rFile Not Found !\r\n---------\r\nsecond\r\n---------\r\n");
}

TEST(MessageRep, GoesToTheBoxExactlyWhileTheWindowIsVisible) {
    testsupport::TempDir dir;
    RecordingDisplay display;
    core::MessageReporter reporter(&display, dir.file("tessaro.rep"));
    reporter.setWindowVisible(true);
    reporter.MessageRep("boxed");
    // Has to be checked before the window is hidden, because the next message creates the file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("tessaro.rep")));
    reporter.setWindowVisible(false);
    reporter.MessageRep("logged");
    EXPECT_EQ(display.shown, std::vector<std::string>{"boxed"});
    EXPECT_EQ(readText(dir.file("tessaro.rep")), "logged\r\n---------\r\n");
}

TEST(MessageRep, RelativeReportFollowsTheCurrentDirectory) {
    testsupport::TempDir dir;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    core::MessageReporter reporter;
    reporter.MessageRep("here");
    // The current directory belongs to the whole process, so it is put back before the check and
    // before the temporary directory goes away.
    std::filesystem::current_path(before);
    EXPECT_EQ(readText(dir.file("tessaro.rep")), "here\r\n---------\r\n");
}

TEST(MessageRep, UnwritableReportIsDroppedWithoutNotice) {
    testsupport::TempDir dir;
    // The parent directory does not exist, and the reporter must not create it.
    core::MessageReporter reporter(nullptr, dir.file("missing-dir/tessaro.rep"));
    reporter.MessageRep("lost");  // must simply return
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing-dir")));
}

}  // namespace
