// Which of the hiding of a file removed while open, the last close of it and
// the last open by its hidden name under way removes the hidden name:
// always exactly the one that comes last.
#include "platform/fuse/RemovedOpens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::fuse_backing::RemovedOpens;

const RemovedOpens::FileId kFile{1, 42};
const RemovedOpens::FileId kOther{1, 43};

// The table with a remover that notes what it was asked to remove.
class RemovedOpensTable : public testing::Test {
protected:
    // The names removed since the last call, in order.
    std::vector<std::string> removedNow() {
        std::vector<std::string> names;
        names.swap(m_removed);
        return names;
    }

    std::vector<std::string> m_removed;
    RemovedOpens removed{[this](const RemovedOpens::FileId& file, const std::string& name) {
        EXPECT_EQ(file, kFile) << "a removal of another file's name " << name;
        m_removed.push_back(name);
    }};
};

using Names = std::vector<std::string>;

TEST_F(RemovedOpensTable, HiddenWhileOpenIsRemovedByTheLastCloseOnly) {
    removed.opened(kFile);
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.closed(kFile);
    EXPECT_EQ(removedNow(), Names{});
    removed.closed(kFile);
    EXPECT_EQ(removedNow(), Names{"d/.fuse_hidden1"});
    // Nothing is left of it: a later open and close remove nothing.
    removed.opened(kFile);
    removed.closed(kFile);
    EXPECT_EQ(removedNow(), Names{});
}

TEST_F(RemovedOpensTable, HiddenAfterTheLastCloseIsRemovedByTheHiding) {
    removed.opened(kFile);
    removed.closed(kFile);
    EXPECT_TRUE(removed.hidden(kFile, "d/.fuse_hidden1"));
    EXPECT_EQ(removedNow(), Names{});  // the caller removes it
}

TEST_F(RemovedOpensTable, OpensOfAnotherFileDoNotKeepIt) {
    removed.opened(kOther);
    EXPECT_TRUE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.closed(kOther);
    EXPECT_EQ(removedNow(), Names{});
}

TEST_F(RemovedOpensTable, HiddenFileGivenAnotherNameIsKept) {
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.renamedAway("d/.fuse_hidden1");
    removed.closed(kFile);
    EXPECT_EQ(removedNow(), Names{});
}

TEST_F(RemovedOpensTable, HiddenFileInAFolderMovedAwayIsKept) {
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.renamedAway("dd");  // only a name that begins like the folder's
    removed.renamedAway("d");
    removed.closed(kFile);
    EXPECT_EQ(removedNow(), Names{});
}

TEST_F(RemovedOpensTable, RenameOfANameThatOnlyBeginsLikeItChangesNothing) {
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.renamedAway("d/.fuse_hidden");
    removed.renamedAway("d/.fuse_hidden12");
    removed.closed(kFile);
    EXPECT_EQ(removedNow(), Names{"d/.fuse_hidden1"});
}

// ---- an open by the hidden name under way as the last close comes

// The last close falls while an open by the hidden name is under way: the
// name stays for that open, which, once counted, is the one whose close
// removes it.
TEST_F(RemovedOpensTable, OpenUnderWayAtTheLastCloseKeepsTheNameUntilItsOwnClose) {
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.openingBegins("d/.fuse_hidden1");
    removed.closed(kFile);
    EXPECT_EQ(removedNow(), Names{});
    removed.opened(kFile);
    removed.openingEnds("d/.fuse_hidden1");
    EXPECT_EQ(removedNow(), Names{});
    removed.closed(kFile);
    EXPECT_EQ(removedNow(), Names{"d/.fuse_hidden1"});
}

// The open under way fails (or finds another file there): the name it kept
// goes as it ends, with the last of several.
TEST_F(RemovedOpensTable, FailedOpensUnderWayRemoveTheNameWithTheLastOfThem) {
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.openingBegins("d/.fuse_hidden1");
    removed.openingBegins("d/.fuse_hidden1");
    removed.closed(kFile);
    removed.openingEnds("d/.fuse_hidden1");
    EXPECT_EQ(removedNow(), Names{});
    removed.openingEnds("d/.fuse_hidden1");
    EXPECT_EQ(removedNow(), Names{"d/.fuse_hidden1"});
    removed.opened(kFile);
    removed.closed(kFile);
    EXPECT_EQ(removedNow(), Names{});
}

// Opens by other names, or by the hidden name before and after, change
// nothing of when it goes.
TEST_F(RemovedOpensTable, OpensUnderWayByOtherNamesDoNotKeepIt) {
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.openingBegins("d/.fuse_hidden2");
    removed.openingBegins("e/.fuse_hidden1");
    removed.closed(kFile);
    EXPECT_EQ(removedNow(), Names{"d/.fuse_hidden1"});
    removed.openingEnds("d/.fuse_hidden2");
    removed.openingEnds("e/.fuse_hidden1");
    removed.openingEnds("d/.fuse_hidden1");  // never begun: ignored
    EXPECT_EQ(removedNow(), Names{});
}

// Hidden after its last close, while an open by the new name is under way
// (a program that opens a name just then): the name waits for that open.
TEST_F(RemovedOpensTable, HiddenWhileAnOpenOfTheNameIsUnderWayWaitsForIt) {
    removed.openingBegins("d/.fuse_hidden1");
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.openingEnds("d/.fuse_hidden1");
    EXPECT_EQ(removedNow(), Names{"d/.fuse_hidden1"});
}

// A hidden file kept for an open under way and then given another name by a
// program is the program's: the open's end removes nothing, and nothing of
// it is left to remove later.
TEST_F(RemovedOpensTable, KeptFileRenamedAwayIsNobodysToRemove) {
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.openingBegins("d/.fuse_hidden1");
    removed.closed(kFile);
    removed.renamedAway("d/.fuse_hidden1");
    removed.openingEnds("d/.fuse_hidden1");
    EXPECT_EQ(removedNow(), Names{});
    removed.opened(kFile);
    removed.closed(kFile);
    EXPECT_EQ(removedNow(), Names{});
}

// ---- the links a file removed while open shows

// For each state of a file, the links hidden of one and of two that SOURCE
// counts: a removed file shows one link less than SOURCE has, whoever takes
// it off (libfuse, for a node it still marks hidden, in its answers to stat
// but not to a change of attributes), and never fewer than it has.
TEST_F(RemovedOpensTable, RemovedFileShowsTheLinksItHasLeft) {
    const auto hides = [&](unsigned one, unsigned two) {
        EXPECT_EQ(removed.linksToHide(kFile, 1), one);
        EXPECT_EQ(removed.linksToHide(kFile, 2), two);
        EXPECT_EQ(removed.linksToHide(kFile, 0), 0U);
        EXPECT_EQ(removed.linksToHide(kOther, 1), 0U);
    };
    {
        SCOPED_TRACE("open, not removed");
        removed.opened(kFile);
        hides(0, 0);
    }
    {
        SCOPED_TRACE("hidden while open: libfuse takes a link off another's, only in stat");
        EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
        hides(1, 0);
    }
    {
        SCOPED_TRACE("kept for an open under way, libfuse's mark gone with the last release");
        removed.openingBegins("d/.fuse_hidden1");
        removed.closed(kFile);
        hides(1, 1);
        removed.opened(kFile);
        removed.openingEnds("d/.fuse_hidden1");
        hides(1, 1);
    }
    {
        SCOPED_TRACE("given another name by a program");
        removed.renamedAway("d/.fuse_hidden1");
        hides(0, 0);
    }
    {
        SCOPED_TRACE("closed: nothing known of it");
        removed.closed(kFile);
        hides(0, 0);
    }
}

}  // namespace
