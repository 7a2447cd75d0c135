// Which of the hiding of a file removed while open and the last close of it
// removes the hidden name: always exactly the one that comes last.
#include "platform/fuse/RemovedOpens.h"

#include <gtest/gtest.h>

namespace {

using platform::fuse_backing::RemovedOpens;

const RemovedOpens::FileId kFile{1, 42};
const RemovedOpens::FileId kOther{1, 43};

TEST(RemovedOpens, HiddenWhileOpenIsRemovedByTheLastCloseOnly) {
    RemovedOpens removed;
    removed.opened(kFile);
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    EXPECT_EQ(removed.closed(kFile), std::nullopt);
    EXPECT_EQ(removed.closed(kFile), std::optional<std::string>("d/.fuse_hidden1"));
    // Nothing is left of it: a later open and close remove nothing.
    removed.opened(kFile);
    EXPECT_EQ(removed.closed(kFile), std::nullopt);
}

TEST(RemovedOpens, HiddenAfterTheLastCloseIsRemovedByTheHiding) {
    RemovedOpens removed;
    removed.opened(kFile);
    EXPECT_EQ(removed.closed(kFile), std::nullopt);
    EXPECT_TRUE(removed.hidden(kFile, "d/.fuse_hidden1"));
}

TEST(RemovedOpens, OpensOfAnotherFileDoNotKeepIt) {
    RemovedOpens removed;
    removed.opened(kOther);
    EXPECT_TRUE(removed.hidden(kFile, "d/.fuse_hidden1"));
    EXPECT_EQ(removed.closed(kOther), std::nullopt);
}

TEST(RemovedOpens, HiddenFileGivenAnotherNameIsKept) {
    RemovedOpens removed;
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.renamedAway("d/.fuse_hidden1");
    EXPECT_EQ(removed.closed(kFile), std::nullopt);
}

TEST(RemovedOpens, HiddenFileInAFolderMovedAwayIsKept) {
    RemovedOpens removed;
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.renamedAway("dd");  // only a name that begins like the folder's
    removed.renamedAway("d");
    EXPECT_EQ(removed.closed(kFile), std::nullopt);
}

TEST(RemovedOpens, RenameOfANameThatOnlyBeginsLikeItChangesNothing) {
    RemovedOpens removed;
    removed.opened(kFile);
    EXPECT_FALSE(removed.hidden(kFile, "d/.fuse_hidden1"));
    removed.renamedAway("d/.fuse_hidden");
    removed.renamedAway("d/.fuse_hidden12");
    EXPECT_EQ(removed.closed(kFile), std::optional<std::string>("d/.fuse_hidden1"));
}

}  // namespace
