/*
 * Checks how a driver message becomes a single line of text and how that line reaches standard
 * error. The first two tests call the static logLine on a message with and without a path,
 * comparing whole strings. The last one lets show write through descriptor 2, which is pointed at
 * a temporary file for the duration and then read back.
 */
#include "platform/linux/DriverMessageLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using platform::DriverMessage;
using platform::linux_backing::DriverMessageLog;

constexpr std::string_view kRefusal =
    "The file you are trying to access was encrypted with a different KEY. Access is now denied."
    "\n\r\n\r\n\r\n\r";

TEST(DriverMessageLog, LogLineDropsTheClosingLineBreaksAndKeepsTheText) {
    DriverMessage message;
    message.text = kRefusal;
    EXPECT_EQ(DriverMessageLog::logLine(message),
              "KELDORAN (tm): The file you are trying to access was encrypted with a different KEY. "
              "Access is now denied.");
    // The four closing pairs vanish, while the inner pair turns into two blanks, one per
    // character.
    message.text = "two\n\rlines\n\r\n\r\n\r\n\r";
    EXPECT_EQ(DriverMessageLog::logLine(message), "KELDORAN (tm): two  lines");
}

TEST(DriverMessageLog, MessageAboutAFileNamesItWithTheMountAndTheProgram) {
    DriverMessage message;
    message.text = kRefusal;
    // In a path the newline becomes a question mark, unlike the blank used in message text.
    message.path = "/Docs/a\nb.txt";
    message.program = "CAT";
    EXPECT_EQ(DriverMessageLog::logLine(message, "/home/ann/plain"),
              "KELDORAN (tm): The file you are trying to access was encrypted with a different KEY. "
              "Access is now denied. (/home/ann/plain/Docs/a?b.txt, opened by CAT)")
        << "a control character in a name cannot break the line";
    // A mount at the root must not yield a doubled slash before Docs.
    EXPECT_EQ(DriverMessageLog::logLine(message, "/"),
              "KELDORAN (tm): The file you are trying to access was encrypted with a different KEY. "
              "Access is now denied. (/Docs/a?b.txt, opened by CAT)");
}

TEST(DriverMessageLog, ShowWritesOneLineToStandardError) {
    char path[] = "/tmp/kl386-messages-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // Keeps the real standard error open under another number so that it can be put back before
    // the checks report.
    const int saved = ::dup(2);
    ::dup2(fd, 2);
    {
        DriverMessageLog log(DriverMessageLog::Sink::StandardError);
        DriverMessage message;
        message.text = kRefusal;
        log.show(message);
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Reading at most 511 bytes into a zeroed buffer keeps a closing zero for the string
    // comparison.
    char buffer[512] = {};
    ASSERT_GT(::pread(fd, buffer, sizeof buffer - 1, 0), 0);
    ::close(fd);
    ::unlink(path);
    EXPECT_STREQ(buffer, "kl386: KELDORAN (tm): The file you are trying to access was encrypted with a different KEY. "
                         "Access is now denied.\n");
}

}  // namespace
