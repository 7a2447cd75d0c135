#include "program/core/FileSearch.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <unistd.h>

namespace {

struct FullPathCase {
    const char* name;
    const char* pattern;
    const char* expected;
};

class FullPath : public ::testing::TestWithParam<FullPathCase> {};

TEST_P(FullPath, JoinsAndTidiesWithoutChangingWhatItNames) {
    EXPECT_EQ(core::fullPathOf(GetParam().pattern, "/home/u"), std::optional<std::string>(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Specs, FullPath,
    ::testing::Values(FullPathCase{"Relative", "a.txt", "/home/u/a.txt"},
                      FullPathCase{"DotPrefix", "./d/*.txt", "/home/u/d/*.txt"},
                      FullPathCase{"Absolute", "/data/x.txt", "/data/x.txt"},
                      FullPathCase{"DoubledSlashes", "//data//./x", "/data/x"},
                      FullPathCase{"DotDotStays", "../v/x", "/home/u/../v/x"}),
    testsupport::caseName);

TEST(FullPathLimits, PathsUpToThePlatformLimitWorkAndLongerOnesAreRefused) {
    std::string longest = "/";
    while (longest.size() + 201 < PATH_MAX - 1) longest += std::string(200, 'd') + "/";
    longest += std::string(PATH_MAX - 1 - longest.size(), 'f');
    ASSERT_EQ(longest.size(), static_cast<std::size_t>(PATH_MAX - 1));
    EXPECT_EQ(core::fullPathOf(longest, "/"), longest);
    EXPECT_EQ(core::fullPathOf(longest + "x", "/"), std::nullopt);
    EXPECT_EQ(core::fullPathOf(std::string(NAME_MAX + 1, 'n'), "/tmp"), std::nullopt);
}

class FileSearch : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"b.txt", "a.txt", "c.TXT", "notes.doc", ".hidden.txt", "x[1].txt"})
            testsupport::writeFile(dir.file(name), testsupport::bytesOf("data"));
        testsupport::writeFile(dir.file("readonly.txt"), testsupport::bytesOf("data"));
        testsupport::setMode(dir.file("readonly.txt"), 0444);
        std::filesystem::create_directory(dir.file("folder.txt"));
        std::filesystem::create_symlink(dir.file("a.txt"), dir.file("link.txt"));
    }
    std::vector<std::string> names(const std::vector<std::string>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(std::filesystem::path(p).filename().string());
        return out;
    }
    testsupport::TempDir dir;
};

TEST_F(FileSearch, PatternFindsRegularVisibleFilesSorted) {
    EXPECT_EQ(names(core::findMatchingFiles(dir.file("*.txt"))),
              (std::vector<std::string>{"a.txt", "b.txt", "readonly.txt", "x[1].txt"}));
}

TEST_F(FileSearch, PatternIsCaseSensitiveAsThePlatformIs) {
    EXPECT_EQ(names(core::findMatchingFiles(dir.file("*.TXT"))), std::vector<std::string>{"c.TXT"});
}

TEST_F(FileSearch, ExistingNameStandsForItselfEvenWithGlobCharacters) {
    EXPECT_EQ(names(core::findMatchingFiles(dir.file("x[1].txt"))), std::vector<std::string>{"x[1].txt"});
}

TEST_F(FileSearch, HiddenLinkedAndDirectoryNamesAreNotFound) {
    for (const char* name : {".hidden.txt", "link.txt", "folder.txt", "missing.txt"})
        EXPECT_TRUE(core::findMatchingFiles(dir.file(name)).empty()) << name;
}

TEST_F(FileSearch, GlobCharactersInTheDirectoryPartAreNotExpanded) {
    std::filesystem::create_directory(dir.file("sub"));
    testsupport::writeFile(dir.file("sub/in.txt"), testsupport::bytesOf("x"));
    EXPECT_TRUE(core::findMatchingFiles(dir.file("s*/in.txt")).empty());
    EXPECT_EQ(names(core::findMatchingFiles(dir.file("sub/*"))), std::vector<std::string>{"in.txt"});
}

TEST_F(FileSearch, MissingDirectoryFindsNothing) {
    EXPECT_TRUE(core::findMatchingFiles(dir.file("nowhere/*.txt")).empty());
}

}  // namespace
