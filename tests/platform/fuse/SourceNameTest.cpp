// The way to a name below SOURCE: a path shorter than PATH_MAX taken whole,
// a longer one's directory reached by steps (pieces or single components)
// that never follow a symbolic link.

#include "platform/fuse/SourceName.h"
#include "tests/support/CaseName.h"
#include "tests/support/DeepTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using platform::fuse_backing::SourceName;
using testsupport::componentsOfLength;
using testsupport::joined;

const char* stepsName(SourceName::Steps steps) { return steps == SourceName::Steps::Pieces ? "Pieces" : "Components"; }

}  // namespace

namespace platform::fuse_backing {

void PrintTo(SourceName::Steps steps, std::ostream* out) {
    *out << (steps == SourceName::Steps::Pieces ? "Pieces" : "Components");
}

}  // namespace platform::fuse_backing

namespace {

bool sameInode(int a, int b) {
    struct stat x {};
    struct stat y {};
    return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// SOURCE in a private directory, with the file "f" at the end of a tree of
// directories made by steps.
class SourceTree : public testing::Test {
protected:
    void SetUp() override {
        m_source = ::open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_source, 0);
    }
    void TearDown() override {
        for (const std::string& top : m_tops) EXPECT_TRUE(testsupport::removeTree(m_source, top)) << top;
        ::close(m_source);
    }
    // Makes `components` below SOURCE and the file "f" in the deepest; the
    // deepest directory's descriptor (the caller closes it).
    int makeTree(const std::vector<std::string>& components) {
        if (!components.empty()) m_tops.push_back(components.front());
        const int deepest = testsupport::makeDirectories(m_source, components);
        EXPECT_GE(deepest, 0) << std::strerror(errno);
        if (deepest < 0) return -1;
        const int file = ::openat(deepest, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(file, 0) << std::strerror(errno);
        ::close(file);
        return deepest;
    }

    testsupport::TempDir m_dir;
    int m_source = -1;
    std::vector<std::string> m_tops;
};

TEST_F(SourceTree, ShortPathsAreTakenWholeFromSource) {
    // The longest path the kernel takes in one call: PATH_MAX - 1 bytes.
    const std::vector<std::string> directory = componentsOfLength(PATH_MAX - 1 - 2);
    const int deepest = makeTree(directory);
    ASSERT_GE(deepest, 0);
    ::close(deepest);
    for (const std::string& path : {joined(directory) + "/f", std::string("."), std::string(directory.front())}) {
        SCOPED_TRACE(path.size());
        const SourceName name(m_source, path.c_str());
        EXPECT_EQ(name.error(), 0);
        EXPECT_FALSE(name.stepped());
        EXPECT_EQ(name.dirFd(), m_source);
        EXPECT_EQ(name.name(), path.c_str());
        struct stat st {};
        EXPECT_EQ(::fstatat(name.dirFd(), name.name(), &st, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
    }
}

// A long path's directory part, made of runs of components of the given
// lengths joined by '/': where its pieces must be cut.
struct LengthCase {
    const char* name;
    std::vector<std::size_t> runs;
};

const LengthCase kLengths[] = {
    // With "/f" the whole path is PATH_MAX bytes: one byte too many.
    {"PathOfPathMax", {PATH_MAX - 2}},
    // The directory is the longest piece the kernel takes.
    {"DirectoryOfOnePiece", {PATH_MAX - 1}},
    // One byte more than a piece: it must be cut at a '/'.
    {"DirectoryOfPathMax", {PATH_MAX}},
    // A '/' right after the longest piece, and one a byte later.
    {"SlashAfterLongestPiece", {PATH_MAX - 1, 300}},
    {"SlashOneByteTooFar", {PATH_MAX, 300}},
    {"SeveralPieces", {PATH_MAX - 1, PATH_MAX - 1, PATH_MAX, 1000}},
};

void PrintTo(const LengthCase& lengths, std::ostream* out) { *out << lengths.name; }

std::vector<std::string> directoryOf(const LengthCase& lengths, char letter) {
    std::vector<std::string> components;
    for (const std::size_t run : lengths.runs) {
        const std::vector<std::string> part = componentsOfLength(run, letter);
        components.insert(components.end(), part.begin(), part.end());
        ++letter;
    }
    return components;
}

class LongSourceName : public SourceTree,
                       public testing::WithParamInterface<std::tuple<SourceName::Steps, LengthCase>> {};

TEST_P(LongSourceName, ReachesTheDirectoryByStepsAndKeepsTheLastName) {
    const auto& [steps, lengths] = GetParam();
    const std::vector<std::string> directory = directoryOf(lengths, 'a');
    const int deepest = makeTree(directory);
    ASSERT_GE(deepest, 0);
    const std::string path = joined(directory) + "/f";
    ASSERT_GE(path.size(), std::size_t{PATH_MAX});
    struct stat direct {};
    EXPECT_EQ(::fstatat(m_source, path.c_str(), &direct, AT_SYMLINK_NOFOLLOW), -1);
    EXPECT_EQ(errno, ENAMETOOLONG) << "the kernel takes the whole path after all";

    const SourceName name(m_source, path.c_str(), steps);
    EXPECT_EQ(name.error(), 0) << std::strerror(name.error());
    EXPECT_TRUE(name.stepped());
    EXPECT_TRUE(sameInode(name.dirFd(), deepest));
    EXPECT_EQ(name.name(), path.c_str() + path.size() - 1);
    struct stat st {};
    struct stat expected {};
    ASSERT_EQ(::fstatat(deepest, "f", &expected, 0), 0);
    ASSERT_EQ(::fstatat(name.dirFd(), name.name(), &st, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_ino, expected.st_ino);
    ::close(deepest);
}

// Cases of a way of stepping and a named case: "Pieces_FirstComponent".
template <typename Case>
std::string stepsCaseName(const testing::TestParamInfo<std::tuple<SourceName::Steps, Case>>& info) {
    return std::string(stepsName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongSourceName,
                         testing::Combine(testing::Values(SourceName::Steps::Pieces, SourceName::Steps::Components),
                                          testing::ValuesIn(kLengths)),
                         stepsCaseName<LengthCase>);

// Where a directory of a long path was replaced by a symbolic link to it,
// counted in components.
struct LinkCase {
    const char* name;
    std::size_t at;
};

void PrintTo(const LinkCase& link, std::ostream* out) { *out << link.name; }

class PlantedLink : public SourceTree, public testing::WithParamInterface<std::tuple<SourceName::Steps, LinkCase>> {};

TEST_P(PlantedLink, IsNeverFollowed) {
    const auto& [steps, link] = GetParam();
    // Pieces of 20 components of 200 bytes each, 42 components in all.
    const std::vector<std::string> directory = componentsOfLength(42 * 201 - 1);
    ASSERT_EQ(directory.size(), 42U);
    const int deepest = makeTree(directory);
    ASSERT_GE(deepest, 0);
    ::close(deepest);
    const std::size_t at = link.at == 0 ? 0 : link.at == SIZE_MAX ? directory.size() - 1 : link.at;
    // The directory moves aside and a link to it takes its name: followed,
    // the walk would end at the very same file.
    const std::vector<std::string> above(directory.begin(), directory.begin() + static_cast<std::ptrdiff_t>(at));
    const int parent = testsupport::openDirectories(m_source, above);
    ASSERT_GE(parent, 0);
    ASSERT_EQ(::renameat(parent, directory[at].c_str(), parent, "aside"), 0);
    ASSERT_EQ(::symlinkat("aside", parent, directory[at].c_str()), 0);
    if (at == 0) m_tops.push_back("aside");
    ::close(parent);

    const std::string path = joined(directory) + "/f";
    const SourceName name(m_source, path.c_str(), steps);
    // ELOOP from openat2; ENOTDIR where a single component's O_NOFOLLOW
    // meets the link itself.
    EXPECT_TRUE(name.error() == ELOOP || name.error() == ENOTDIR) << std::strerror(name.error());
    EXPECT_EQ(name.dirFd(), -1);
    struct stat st {};
    EXPECT_NE(::fstatat(name.dirFd(), name.name(), &st, AT_SYMLINK_NOFOLLOW), 0);
}

const LinkCase kLinks[] = {
    {"FirstComponent", 0},
    {"MiddleOfAPiece", 7},
    {"LastOfTheFirstPiece", 19},
    {"FirstOfTheSecondPiece", 20},
    {"LastDirectory", SIZE_MAX},  // the last directory, whatever the depth
};

INSTANTIATE_TEST_SUITE_P(Places, PlantedLink,
                         testing::Combine(testing::Values(SourceName::Steps::Pieces, SourceName::Steps::Components),
                                          testing::ValuesIn(kLinks)),
                         stepsCaseName<LinkCase>);

class LongSourceNameFailure : public SourceTree, public testing::WithParamInterface<SourceName::Steps> {};

TEST_P(LongSourceNameFailure, NamesNothingAndSaysWhy) {
    const std::vector<std::string> directory = componentsOfLength(2 * PATH_MAX);
    const int deepest = makeTree(directory);
    ASSERT_GE(deepest, 0);
    ::close(deepest);
    // A directory missing on the way, and a file where a directory should be.
    std::vector<std::string> missing = directory;
    missing[missing.size() - 2] = "gone";
    std::vector<std::string> throughFile = directory;
    throughFile.push_back("f");
    throughFile.push_back("x");
    for (const auto& [components, error] : {std::pair{missing, ENOENT}, std::pair{throughFile, ENOTDIR}}) {
        const std::string path = joined(components) + "/g";
        const SourceName name(m_source, path.c_str(), GetParam());
        EXPECT_EQ(name.error(), error) << std::strerror(name.error());
        EXPECT_EQ(name.dirFd(), -1);
        EXPECT_STREQ(name.name(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, LongSourceNameFailure,
                         testing::Values(SourceName::Steps::Pieces, SourceName::Steps::Components),
                         [](const testing::TestParamInfo<SourceName::Steps>& steps) {
                             return std::string(stepsName(steps.param));
                         });

}  // namespace
