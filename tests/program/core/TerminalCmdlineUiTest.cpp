/*
 * Checks the text a terminal user sees, first as strings from the static line builders, then as
 * bytes written by a whole object. The object tests draw into a memory stream, so the exact
 * output, control codes included, can be compared. A flag given at construction decides whether
 * progress and the summary are drawn; errors are printed even with it off.
 */
#include "program/core/TerminalCmdlineUi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

using core::TerminalCmdlineUi;

TEST(ProgressLine, ShowsBarNumberOfCountAndName) {
    // The bar follows the gauge pair, not the file count: 3 of 8 over 20 cells is 7.5, cut to 7
    // marks, whereas 2/4 would give 10.
    EXPECT_EQ(TerminalCmdlineUi::progressLine("report.txt", 2, 4, 3, 8, 80),
              "[#######-------------] 2/4 report.txt");
    EXPECT_EQ(TerminalCmdlineUi::progressLine("a", 4, 4, 8, 8, 80), "[####################] 4/4 a");
}

TEST(ProgressLine, StaysWithinTheTerminalKeepingTheNameEnd) {
    const std::string line = TerminalCmdlineUi::progressLine(std::string(100, 'n') + "END", 1, 1, 1, 2, 60);
    // Strictly less than the width: a line of exactly 60 characters fails too.
    EXPECT_LT(line.size(), 60u);
    EXPECT_EQ(line.substr(line.size() - 3), "END");
    EXPECT_NE(line.find("..."), std::string::npos);
}

TEST(ProgressLine, ControlCharactersInNamesAreNotSentToTheTerminal) {
    // The name carries a clear-screen sequence and a line feed; either would break a display that
    // redraws a single line.
    const std::string line = TerminalCmdlineUi::progressLine("a\033[2Jb\n", 1, 1, 0, 2, 80);
    EXPECT_EQ(line.find('\033'), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(SummaryLine, NamesFilesFailuresAndTheReport) {
    core::RunSummary summary;
    summary.files = 3;
    summary.failures = 1;
    summary.reportPath = "/home/u/tessaro.rep";
    EXPECT_EQ(TerminalCmdlineUi::summaryLine(summary), "tessaro: 3 files, 1 failed; report: /home/u/tessaro.rep");
    summary.files = 5;
    summary.processed = 3;
    summary.stopped = true;
    EXPECT_EQ(TerminalCmdlineUi::summaryLine(summary),
              "tessaro: 3 of 5 processed, stopped, 1 failed; report: /home/u/tessaro.rep");
    // With the stop flag off, the count comes from files (5) again, although processed still holds
    // 3.
    summary.stopped = false;
    summary.reportWritten = false;
    EXPECT_EQ(TerminalCmdlineUi::summaryLine(summary),
              "tessaro: 5 files, 1 failed; the report could not be written: /home/u/tessaro.rep");
}

TEST(TerminalCmdlineUi, DrawsNothingWhenNotATerminal) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    {
        TerminalCmdlineUi ui(stream, false);
        ui.setGauge(0, 2);
        ui.showFile("/d/a.txt", 1, 1);
        ui.setGauge(2, 2);
        core::RunSummary summary;
        summary.files = 1;
        summary.reportPath = "/d/tessaro.rep";
        ui.runEnded(summary);
        ui.showError("Wrong Password !");
    }
    // Closing flushes the stream, and only then are buffer and size sure to be current. The buffer
    // stays allocated for the caller to free.
    std::fclose(stream);
    EXPECT_EQ(std::string(buffer, size), "tessaro: Wrong Password !\n");
    std::free(buffer);
}

TEST(TerminalCmdlineUi, RedrawsOneLineAndEndsItWithTheSummary) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    {
        TerminalCmdlineUi ui(stream, true);
        ui.showFile("/d/a.txt", 1, 1);
        ui.setGauge(2, 2);
        core::RunSummary summary;
        summary.files = 1;
        summary.reportPath = "/d/tessaro.rep";
        ui.runEnded(summary);
    }
    std::fclose(stream);
    const std::string out(buffer, size);
    std::free(buffer);
    // Progress redraws one line with carriage returns: only the end of that
    // line and the summary end in a line feed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    // Carriage return and erase-to-end-of-line come before the redraw, so no remains of a longer
    // line stay visible. The directory is dropped from the name, and one file takes the singular.
    EXPECT_NE(out.find("\r\033[K[####################] 1/1 a.txt\ntessaro: 1 file, 0 failed; report: /d/tessaro.rep\n"),
              std::string::npos)
        << out;
}

}  // namespace
