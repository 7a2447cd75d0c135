// What the driver relies on of the file system below, checked on the memory
// fake the driver's tests use and on the mount's real backing over a
// temporary directory: the fake must not let a test pass that the real
// backing would fail.

#include <gtest/gtest.h>

#include "tests/driver/DriverFixtures.h"
#include "tests/driver/SourceDirectory.h"

namespace {

using drivertest::Bytes;
using platform::FileFunction;
using platform::FileRequest;
using platform::ParsedPath;

// Each test body runs once for every type in Backings. The members come from a base class that
// depends on the type parameter, so the tests have to reach them through this->.
template <typename Below>
class FileSystemBelowContract : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test opens files on a
        // backing without a directory.
        if (!fs.ready()) GTEST_SKIP() << "no temporary directory for the source";
    }
    // Resets the whole request before the open, so a handle still held in it would be lost: close
    // first, then reuse the request. The access mode goes into flags and the O_ bits into
    // openFlags, and the result is the error code, with 0 for success.
    int open(const std::string& name, std::uint8_t access, int openFlags, FileRequest& request) {
        m_path = ParsedPath::fromMountPath(name);
        request = FileRequest{};
        request.flags = access;
        request.openFlags = openFlags;
        request.createMode = 0600;
        request.parsedPath = &m_path;
        return fs.perform(FileFunction::Open, request);
    }
    Below fs;

private:
    // Requests point at this member rather than own a path, so it has to outlive them. The next
    // open() overwrites it, which changes the path seen by an earlier request as well.
    ParsedPath m_path;
};

// No name generator: ctest names a typed case after its type
// ("FileSystemBelowContract.ReadsStopAtTheEnd<drivertest::SourceDirectory>")
// only when GoogleTest numbers the types.
using Backings = testing::Types<drivertest::MemoryFileSystem, drivertest::SourceDirectory>;
TYPED_TEST_SUITE(FileSystemBelowContract, Backings);

TYPED_TEST(FileSystemBelowContract, OpenReportsTheActionAndTheStoredSize) {
    FileRequest r;
    // A failed open has to report its code twice, as the return value and in the request's error
    // field.
    EXPECT_EQ(this->open("missing", platform::kAccessReadOnly, 0, r), ENOENT);
    EXPECT_EQ(r.error, ENOENT);

    ASSERT_EQ(this->open("f", platform::kAccessReadWrite, O_CREAT, r), 0);
    EXPECT_EQ(r.options, platform::kActionCreated);
    EXPECT_EQ(r.position, 0);
    Bytes data = drivertest::bytesOf("0123456789");
    // The open used position to report the size, so the offset is set anew before the write. The
    // length is both input and output: 10 bytes asked for, 10 reported as written.
    r.position = 0;
    r.length = 10;
    r.data = data.data();
    ASSERT_EQ(this->fs.writeFile(r), 0);
    EXPECT_EQ(r.length, 10U);
    ASSERT_EQ(this->fs.closeFile(r), 0);

    // O_CREAT on a file that exists must leave it alone: the action is "opened existing", and
    // position carries the stored size, 10.
    ASSERT_EQ(this->open("f", platform::kAccessReadOnly, O_CREAT, r), 0);
    EXPECT_EQ(r.options, platform::kActionOpenedExisting);
    EXPECT_EQ(r.position, 10);
    ASSERT_EQ(this->fs.closeFile(r), 0);
    EXPECT_EQ(this->open("f", platform::kAccessReadWrite, O_CREAT | O_EXCL, r), EEXIST);

    // Truncation happens at the open itself, so the reported size is already 0 and the file is
    // empty without any write.
    ASSERT_EQ(this->open("f", platform::kAccessReadWrite, O_TRUNC, r), 0);
    EXPECT_EQ(r.options, platform::kActionReplaced);
    EXPECT_EQ(r.position, 0);
    ASSERT_EQ(this->fs.closeFile(r), 0);
    EXPECT_TRUE(this->fs.stored("f").empty());
}

TYPED_TEST(FileSystemBelowContract, ReadsStopAtTheEnd) {
    this->fs.put("f", drivertest::bytesOf("abcdef"));
    FileRequest r;
    ASSERT_EQ(this->open("f", platform::kAccessReadOnly, 0, r), 0);
    Bytes buffer(10);
    r.data = buffer.data();
    // The file has 6 bytes, so 10 bytes asked for at offset 4 give only 2, "ef", and the call
    // still succeeds.
    r.position = 4;
    r.length = 10;
    ASSERT_EQ(this->fs.readFile(r), 0);
    EXPECT_EQ(r.length, 2U);
    EXPECT_EQ(buffer[0], 'e');
    // Offset 6 is exactly the end: the read succeeds with length 0 instead of failing. The length
    // has to be set again because the read before it left 2 there.
    r.position = 6;
    r.length = 10;
    ASSERT_EQ(this->fs.perform(FileFunction::Read, r), 0);
    EXPECT_EQ(r.length, 0U);
    r.position = -1;
    r.length = 1;
    EXPECT_EQ(this->fs.readFile(r), EINVAL);
    ASSERT_EQ(this->fs.closeFile(r), 0);
}

TYPED_TEST(FileSystemBelowContract, AccessModeOfTheFlagsCounts) {
    this->fs.put("f", drivertest::bytesOf("abc"));
    FileRequest r;
    Bytes buffer(3);
    ASSERT_EQ(this->open("f", platform::kAccessWriteOnly, 0, r), 0);
    r.data = buffer.data();
    r.length = 3;
    r.position = 0;
    // perform() applies the access mode of the open, while readFile() below reads through the same
    // write-only open.
    EXPECT_EQ(this->fs.perform(FileFunction::Read, r), EBADF) << "the program's read of a write-only open";
    // The driver's own read goes through it all the same, and the open stays
    // one for writing.
    r.position = 1;
    r.length = 3;
    ASSERT_EQ(this->fs.readFile(r), 0);
    // Three bytes asked for at offset 1 of "abc" leave 2 to read, so the third byte of the buffer
    // is not compared.
    EXPECT_EQ(r.length, 2U);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2), drivertest::bytesOf("bc"));
    r.position = 0;
    r.length = 3;
    EXPECT_EQ(this->fs.perform(FileFunction::Read, r), EBADF);
    Bytes more = drivertest::bytesOf("xyz");
    r.data = more.data();
    // Offset 3 is the end of "abc", so the write appends and the file becomes "abcxyz".
    r.position = 3;
    r.length = 3;
    ASSERT_EQ(this->fs.writeFile(r), 0);
    ASSERT_EQ(this->fs.closeFile(r), 0);
    EXPECT_EQ(this->fs.stored("f"), drivertest::bytesOf("abcxyz"));

    ASSERT_EQ(this->open("f", platform::kAccessReadOnly, 0, r), 0);
    r.data = buffer.data();
    r.length = 3;
    r.position = 0;
    EXPECT_EQ(this->fs.writeFile(r), EBADF);
    r.position = 1;
    // Only failure is required here, not a particular code, unlike the write above, which must
    // give EBADF.
    EXPECT_NE(this->fs.truncateFile(r), 0);
    ASSERT_EQ(this->fs.closeFile(r), 0);
}

TYPED_TEST(FileSystemBelowContract, WritesPastTheEndLeaveZerosAndTruncateSetsTheLength) {
    FileRequest r;
    ASSERT_EQ(this->open("f", platform::kAccessReadWrite, O_CREAT, r), 0);
    Bytes data = drivertest::bytesOf("xy");
    r.data = data.data();
    r.length = 2;
    // Two bytes at offset 5 of an empty file make it 7 long, with zeros in the five places before
    // them.
    r.position = 5;
    ASSERT_EQ(this->fs.perform(FileFunction::Write, r), 0);
    std::int64_t size = -1;
    ASSERT_EQ(this->fs.fileSize(r, size), 0);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(this->fs.stored("f"), (Bytes{0, 0, 0, 0, 0, 'x', 'y'}));

    // Truncate takes the new length from position. Cutting to 3 and then growing to 9 also shows
    // that the old 'x' and 'y' at offsets 5 and 6 do not come back: all nine bytes must be zero.
    r.position = 3;
    ASSERT_EQ(this->fs.perform(FileFunction::Truncate, r), 0);
    ASSERT_EQ(this->fs.fileSize(r, size), 0);
    EXPECT_EQ(size, 3);
    r.position = 9;
    ASSERT_EQ(this->fs.truncateFile(r), 0);
    EXPECT_EQ(this->fs.stored("f"), Bytes(9, 0));

    // What flags means depends on the function: access mode for an open, origin for a seek,
    // finality for a close. The seek replaces the offset in position with the absolute one, here 9
    // - 2 = 7.
    r.flags = platform::kSeekFromEnd;
    r.position = -2;
    ASSERT_EQ(this->fs.perform(FileFunction::Seek, r), 0);
    EXPECT_EQ(r.position, 7);
    r.flags = platform::kCloseFinal;
    ASSERT_EQ(this->fs.perform(FileFunction::Close, r), 0);
}

// A close marked as not final must succeed and yet leave the handle usable, so the same request
// can still read all three bytes. Only the final close ends the open.
TYPED_TEST(FileSystemBelowContract, CloseThatIsNotFinalKeepsTheOpen) {
    this->fs.put("f", drivertest::bytesOf("abc"));
    FileRequest r;
    ASSERT_EQ(this->open("f", platform::kAccessReadOnly, 0, r), 0);
    r.flags = platform::kCloseNotFinal;
    ASSERT_EQ(this->fs.perform(FileFunction::Close, r), 0);
    Bytes buffer(3);
    r.data = buffer.data();
    r.length = 3;
    r.position = 0;
    ASSERT_EQ(this->fs.readFile(r), 0);
    EXPECT_EQ(buffer, drivertest::bytesOf("abc"));
    r.flags = platform::kCloseFinal;
    ASSERT_EQ(this->fs.perform(FileFunction::Close, r), 0);
}

}  // namespace
