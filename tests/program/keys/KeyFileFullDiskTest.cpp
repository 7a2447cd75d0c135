// The key book on a file system that has run full: every rewrite fails part
// way, and the old key book must still be there, whole, afterwards.

#include <gtest/gtest.h>
#include <dirent.h>

#include "program/keys/KeyFile.h"
#include "tests/program/keys/KeyTestSupport.h"
#include "tests/support/FileMaker.h"
#include "tests/support/SmallFileSystem.h"

namespace {

using keys::AppendResult;
using keys::KeyFile;
using keys::RemoveResult;

// The names come back sorted because readdir promises no order. A directory that cannot be opened
// gives an empty list, which the comparison below would report.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(KeyFileOnFullDisk, FailedRewritesLeaveTheOldKeyBookWhole) {
    testsupport::SmallFileSystem fs(64 * 1024);
    if (!fs.available()) GTEST_SKIP() << fs.whyNot();
    const std::string path = fs.file("KEYS.DAT");
    testsupport::writeFile(path, keystest::keyFileBytes("secret", {{"A", "1111"}, {"B", "2222"}}));
    // Taken before the file system is filled, so it holds the 72 bytes of a good key book: the
    // check record and two keys, 24 bytes each.
    const auto before = testsupport::readFile(path);

    keystest::RecordingMessages messages;
    KeyFile file(path, messages);
    // The login sets the key word that the three changes work under. Without it they could fail
    // for a reason other than the full disk.
    ASSERT_TRUE(file.verifyPassword("secret"));
    fs.fill();

    EXPECT_EQ(file.appendKey("C", "3333"), AppendResult::NotWritten);
    EXPECT_EQ(file.removeKey("A       "), RemoveResult::NotWritten);
    EXPECT_FALSE(file.rekeyKeyFile("other"));
    EXPECT_EQ(file.loginKeyWord(), KeyFile::passwordKeyWord("secret"));

    EXPECT_EQ(testsupport::readFile(path), before);
    EXPECT_EQ(entries(fs.file("")), (std::vector<std::string>{"KEYS.DAT", "filler"})) << "no temporary file is left";
    // A second KeyFile has an empty buffer, so what it finds comes from the disk and not from what
    // the first one remembers.
    KeyFile again(path, messages);
    EXPECT_TRUE(again.verifyPassword("secret"));
    EXPECT_EQ(again.findKey("B       ").view(), "2222            ");

    // With room again, the same change goes through.
    ASSERT_EQ(::unlink(fs.file("filler").c_str()), 0);
    // No new login is needed, since the failed changes left the key word alone. 72 bytes less one
    // record of 24 gives the 48 below.
    EXPECT_EQ(file.removeKey("A       "), RemoveResult::Removed);
    EXPECT_EQ(testsupport::fileSize(path), 48u);
}

}  // namespace
