// More open files than the served-file table holds: an encrypted file, or a
// new one that the rules mark for encryption, is never served as stored. The
// default table holds far more files than the old platform's 100; a table
// that is truly full refuses the open (ENFILE) with "Overflow in PH " and
// leaves every file as it was.

#include <gtest/gtest.h>

#include <cerrno>

#include "driver/Driver.h"
#include "driver/DriverTexts.h"
#include "library/src/WordCipher.h"
#include "tests/driver/DriverFixtures.h"
#include "tests/driver/LibraryOracle.h"
#include "tests/support/CaseName.h"

namespace {

using driver::StateFlag;
using drivertest::AreaBuilder;
using drivertest::Bytes;
using drivertest::DriverHarness;
using drivertest::LibraryOracle;
using platform::FileRequest;
namespace texts = driver::texts;

// The same key and key name go into the loaded area and into the files that the oracle encrypts,
// so the driver can read what the tests store.
constexpr const char* kKey = "SECRET";
constexpr const char* kKeyName = "REPORTS";
constexpr std::uint8_t kRO = platform::kAccessReadOnly;
constexpr std::uint8_t kWO = platform::kAccessWriteOnly;
constexpr std::uint8_t kRW = platform::kAccessReadWrite;

// The number makes each file's text different, so data that ended up in the wrong file would show:
// numbered("plaintext-", 7) gives "plaintext-7" and a newline.
Bytes numbered(const std::string& prefix, int n) { return drivertest::bytesOf(prefix + std::to_string(n) + "\n"); }

driver::DriverOptions withLimit(std::size_t limit) {
    driver::DriverOptions options;
    options.servedFileLimit = limit;
    return options;
}

// Joins a driver over a file system in memory with an oracle that makes encrypted files
// independently of the driver. Tests open, read and write through h, and prepare or inspect the
// stored bytes through h.fs, which takes no slot in the table.
class ManyServedFiles : public testing::Test {
protected:
    explicit ManyServedFiles(std::size_t limit = driver::ServedFileTable::kDefaultLimit) : h(withLimit(limit)) {}

    void SetUp() override {
        ASSERT_TRUE(oracle.ready()) << "no temporary directory for the library's files";
        AreaBuilder area;
        // C:\DATA is the one marked place: new files under DATA/ are to be encrypted, those under
        // OTHER/ are not.
        area.keyText(kKey).keyName(kKeyName).app(0, "").rules({{0x01, "C:\\DATA"}});
        h.load(area);
        ASSERT_TRUE(h.driver.flags().test(StateFlag::Active));
    }

    // Returns the stored bytes, so that a test can check later that they have not changed.
    Bytes storeEncrypted(const std::string& path, const Bytes& plain) {
        Bytes stored = oracle.encryptedFile(plain, kKey, kKeyName);
        h.fs.put(path, stored);
        return stored;
    }
    // What the file holds as the program reads it, from its stored bytes.
    Bytes decrypted(const std::string& path) {
        const Bytes stored = h.fs.stored(path);
        EXPECT_GE(stored.size(), 40U) << path << " has no header";
        // EXPECT does not end the function, so this return keeps the iterators below within a file
        // shorter than its header.
        if (stored.size() < 40) return stored;
        EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 8), drivertest::bytesOf("RwTk3.00")) << path;
        // The cipher's offset 0 is the first byte after the 40-byte header, not the start of the
        // file.
        return drivertest::referenceCipher(Bytes(stored.begin() + 40, stored.end()), 0, LibraryOracle::keyWordOf(kKey));
    }
    std::size_t overflowMessages() const {
        return static_cast<std::size_t>(
            std::count(h.messages.texts.begin(), h.messages.texts.end(), std::string(texts::kTableOverflow)));
    }

    DriverHarness h;
    LibraryOracle oracle;
};

// fsstress with four processes holds over 200 files open at once.
constexpr int kManyFiles = 300;

// All 300 files are opened before the first write and closed after the last, so their slots are
// taken at the same time. The contents are checked after the closes, from the stored bytes.
TEST_F(ManyServedFiles, NewFilesHeldOpenTogetherAreAllStoredEncrypted) {
    std::vector<FileRequest> opens;
    for (int i = 0; i < kManyFiles; ++i) {
        opens.push_back(h.open("DATA/F" + std::to_string(i), kWO, O_CREAT));
        ASSERT_EQ(opens.back().error, 0) << i;
    }
    for (int i = 0; i < kManyFiles; ++i) {
        Bytes text = numbered("plaintext-", i);
        ASSERT_EQ(h.write(opens[i], 0, text), 0) << i;
    }
    for (FileRequest& file : opens) ASSERT_EQ(h.close(file), 0);
    EXPECT_EQ(overflowMessages(), 0U);
    for (int i = 0; i < kManyFiles; ++i)
        EXPECT_EQ(decrypted("DATA/F" + std::to_string(i)), numbered("plaintext-", i)) << i;
}

// Opens of one file take a slot each, so a single file can fill the table as well as many can.
TEST_F(ManyServedFiles, ExistingEncryptedFileOpenedManyTimesReadsPlainAndAppendsEncrypted) {
    const Bytes plain = drivertest::bytesOf("the body\n");
    storeEncrypted("DATA/R.TXT", plain);
    std::vector<FileRequest> opens;
    for (int i = 0; i < kManyFiles; ++i) {
        opens.push_back(h.open("DATA/R.TXT", kRW));
        ASSERT_EQ(opens.back().error, 0) << i;
        // The position after the open is the plain size, 9 for this text, and not the stored size,
        // which is 40 larger.
        ASSERT_EQ(opens.back().position, static_cast<std::int64_t>(plain.size())) << i;
    }
    // The read asks for 100 bytes but must end with the 9 plain ones.
    for (FileRequest& file : opens) ASSERT_EQ(h.read(file, 0, 100), plain);
    // The last open appends at the end the program sees.
    ASSERT_EQ(h.write(opens.back(), static_cast<std::int64_t>(plain.size()), "appended\n"), 0);
    for (FileRequest& file : opens) ASSERT_EQ(h.close(file), 0);
    EXPECT_EQ(overflowMessages(), 0U);
    EXPECT_EQ(decrypted("DATA/R.TXT"), drivertest::bytesOf("the body\nappended\n"));
}

// A table of three slots, all taken by served files.
class FullServedTable : public ManyServedFiles {
protected:
    static constexpr std::size_t kLimit = 3;
    FullServedTable() : ManyServedFiles(kLimit) {}

    void SetUp() override {
        ManyServedFiles::SetUp();
        // A failed ASSERT in the base SetUp leaves that function alone, so this one has to stop by
        // itself before it uses the harness.
        if (IsSkipped() || HasFatalFailure()) return;
        held = drivertest::bytesOf("held open\n");
        storeEncrypted("DATA/HELD.TXT", held);
        for (std::size_t i = 0; i < kLimit; ++i) {
            opens.push_back(h.open("DATA/HELD.TXT", kRO));
            ASSERT_TRUE(h.driver.isServed(opens.back().systemFileNumber));
        }
        // Taken after the three opens, so a refused open must bring the count back to exactly this
        // value.
        handlesBefore = h.fs.openHandles();
    }

    Bytes held;
    std::vector<FileRequest> opens;
    std::size_t handlesBefore = 0;
};

struct OverflowCase {
    const char* name;
    // What lies at the path before the open. It decides how the result is checked: a file that was
    // absent must stay absent, the others must keep their bytes.
    enum class Stored { Nothing, Encrypted, Plain } stored;
    const char* path;
    std::uint8_t access;
    int openFlags;
};

void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second testing::Test
// beside the one FullServedTable already has.
class FullServedTableOpens : public FullServedTable, public testing::WithParamInterface<OverflowCase> {};

// Every open that would have to be served is refused, and the file is left as
// it was: a new file is not made, an existing one keeps its bytes.
TEST_P(FullServedTableOpens, AreRefusedAndLeaveTheFileAsItWas) {
    const OverflowCase& c = GetParam();
    Bytes before;
    if (c.stored == OverflowCase::Stored::Encrypted)
        before = storeEncrypted(c.path, drivertest::bytesOf("stored secret\n"));
    if (c.stored == OverflowCase::Stored::Plain) {
        before = drivertest::bytesOf("plain before\n");
        h.fs.put(c.path, before);
    }
    int result = 0;
    // The error must arrive in both places, as the result of the call and in the request.
    FileRequest file = h.open(c.path, c.access, c.openFlags, DriverHarness::kPid, &result);
    EXPECT_EQ(result, ENFILE);
    EXPECT_EQ(file.error, ENFILE);
    EXPECT_EQ(overflowMessages(), 1U);
    EXPECT_EQ(h.fs.openHandles(), handlesBefore) << "the refused open left a handle open";
    if (c.stored == OverflowCase::Stored::Nothing)
        EXPECT_EQ(h.fs.files.count(c.path), 0U) << "a file was made for a refused open";
    else
        EXPECT_EQ(h.fs.stored(c.path), before);
}

// Encrypted files need a slot wherever they lie, hence the cases under OTHER/. A plain file needs
// one when O_TRUNC replaces it in the marked place, since it is then treated like a new file. The
// O_TRUNC cases also show that the refusal comes before the old contents are cut off.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullServedTableOpens,
    testing::Values(
        OverflowCase{"EncryptedReadOnly", OverflowCase::Stored::Encrypted, "OTHER/E.TXT", kRO, 0},
        OverflowCase{"EncryptedForAppending", OverflowCase::Stored::Encrypted, "OTHER/E.TXT", kWO, O_APPEND},
        OverflowCase{"EncryptedTruncated", OverflowCase::Stored::Encrypted, "DATA/E.TXT", kWO, O_TRUNC},
        OverflowCase{"NewInMarkedPlace", OverflowCase::Stored::Nothing, "DATA/NEW.TXT", kWO, O_CREAT},
        OverflowCase{"NewExclusiveInMarkedPlace", OverflowCase::Stored::Nothing, "DATA/NEW.TXT", kRW, O_CREAT | O_EXCL},
        OverflowCase{"PlainReplacedInMarkedPlace", OverflowCase::Stored::Plain, "DATA/P.TXT", kWO, O_TRUNC}),
    testsupport::caseName);

// The counterpart of the refused cases, with the table still full: a plain file in the marked
// place opened without truncation, files outside it, and a new file opened read-only can do
// without a slot. They must open without an error and without the overflow message.
TEST_F(FullServedTable, FilesThatNeedNoServiceStillOpen) {
    h.fs.put("DATA/P.TXT", drivertest::bytesOf("plain in data\n"));
    h.fs.put("OTHER/P.TXT", drivertest::bytesOf("plain elsewhere\n"));
    FileRequest plainInData = h.open("DATA/P.TXT", kRW);
    FileRequest plainElsewhere = h.open("OTHER/P.TXT", kRO);
    FileRequest newElsewhere = h.open("OTHER/NEW.TXT", kWO, O_CREAT);
    FileRequest newReadOnly = h.open("DATA/RO.TXT", kRO, O_CREAT);
    for (FileRequest* file : {&plainInData, &plainElsewhere, &newElsewhere, &newReadOnly}) {
        EXPECT_EQ(file->error, 0);
        EXPECT_FALSE(h.driver.isServed(file->systemFileNumber));
    }
    EXPECT_EQ(h.read(plainInData, 0, 100), drivertest::bytesOf("plain in data\n"));
    EXPECT_EQ(overflowMessages(), 0U);
}

// The same open is tried twice with one close between them. The first fails with all three slots
// taken; closing opens[0] frees one slot while the other two stay in use, and the second open is
// served and stored encrypted.
TEST_F(FullServedTable, ClosingAServedFileMakesRoomAgain) {
    int result = 0;
    (void)h.open("DATA/NEW.TXT", kWO, O_CREAT, DriverHarness::kPid, &result);
    ASSERT_EQ(result, ENFILE);
    ASSERT_EQ(h.close(opens[0]), 0);
    FileRequest file = h.open("DATA/NEW.TXT", kWO, O_CREAT);
    ASSERT_EQ(file.error, 0);
    EXPECT_TRUE(h.driver.isServed(file.systemFileNumber));
    ASSERT_EQ(h.write(file, 0, "now served\n"), 0);
    ASSERT_EQ(h.close(file), 0);
    EXPECT_EQ(decrypted("DATA/NEW.TXT"), drivertest::bytesOf("now served\n"));
}

}  // namespace
