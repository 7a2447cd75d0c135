/*
 * Runs KeyFile against real files in a temporary directory and judges it by the bytes left on
 * disk. A test usually writes a key book with make(), logs in with verifyPassword(), which reads
 * the file and sets the login key word, and then adds, removes or re-keys under that word. Results
 * are read back through plainRecords(), through the raw bytes, or through a second KeyFile that
 * shares nothing with the first but the file. The failure tests hold to one rule: a change that is
 * refused or breaks off leaves the file as it was.
 */
#include "program/keys/KeyFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "library/include/korveld.h"
#include "tests/program/keys/KeyTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

namespace {

using keys::AppendResult;
using keys::KeyFile;
using keys::RemoveResult;
using keystest::Bytes;
using keystest::keyFileBytes;
using keystest::RecordingMessages;
using testsupport::readFile;
using testsupport::writeFile;

using Records = std::vector<std::pair<std::string, std::string>>;

std::string goldenPath() { return std::string(TESSARO_TEST_DATA) + "/keys-tidepool.dat"; }

// Each value is copied out of its view, so a list taken before a re-key can still be compared
// after it.
std::vector<std::pair<std::string, std::string>> plainRecords(KeyFile& file) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& record : file.records()) out.emplace_back(record.name, std::string(record.value.view()));
    return out;
}

// The mask drops the file type and keeps the permission bits, so a plain file can be compared with
// 0600. If stat fails, the test is marked failed and 0 comes back.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class KeyFileTest : public ::testing::Test {
protected:
    std::string path() const { return m_dir.file("KEYS.DAT"); }
    // A second call replaces the file under a KeyFile that is already open, which then has to log
    // in again to see the new content. The tail follows the last record and may be shorter than a
    // record.
    void make(const Records& records, const Bytes& tail = {}, std::string_view password = "secret") {
        writeFile(path(), keyFileBytes(password, records, tail));
        ::chmod(path().c_str(), 0600);
    }
    // The buffer between operations equals the file's first bytes.
    void expectBufferMatchesFile(const KeyFile& file) {
        Bytes onDisk = readFile(path());
        Bytes image = file.bufferImage();
        // The file may be longer than the buffer, as bytes past the key book are not held. A
        // shorter file would send the end iterator below past the data, so the check stops here
        // first.
        ASSERT_LE(image.size(), onDisk.size());
        EXPECT_EQ(image, Bytes(onDisk.begin(), onDisk.begin() + static_cast<std::ptrdiff_t>(image.size())));
    }

    testsupport::TempDir m_dir;
    RecordingMessages m_messages;
};

// ---- The golden file, made by an independent model of the cipher ----------

TEST_F(KeyFileTest, GoldenFileVerifiesAndListsItsKeysAsStored) {
    KeyFile file(goldenPath(), m_messages);
    EXPECT_TRUE(file.verifyPassword("tidepool"));
    // A record is 24 bytes: a name of 8 and a value of 16, both padded with blanks. "FIRST"
    // therefore comes back with eleven blanks.
    EXPECT_EQ(plainRecords(file), (Records{{"ALPHA   ", "FIRST           "},
                                           {"BETA    ", "B2B2B2B2B2B2B2B2"},
                                           {"GAMMA   ", "GAMMA RAYS      "}}));
    EXPECT_EQ(file.findKey("BETA    ").view(), "B2B2B2B2B2B2B2B2");
    EXPECT_EQ(file.findKey("ALPHA           ").view(), "FIRST           ") << "only the first 8 characters count";
    EXPECT_TRUE(file.findKey("ALPHA").empty()) << "callers pad names; an unpadded name matches nothing";
    EXPECT_TRUE(file.findKey("DELTA   ").empty());
    EXPECT_TRUE(m_messages.reported.empty());
}

TEST_F(KeyFileTest, RewritesReproduceTheGoldenBytes) {
    const Bytes golden = readFile(goldenPath());
    writeFile(path(), golden);
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("TIDEPOOL"));
    // GAMMA is the last record, so removing it and adding it again restores the order as well.
    // Removing ALPHA instead would bring it back at the end and the bytes would differ.
    ASSERT_EQ(file.removeKey("GAMMA   "), RemoveResult::Removed);
    ASSERT_EQ(file.appendKey("GAMMA", "GAMMA RAYS"), AppendResult::Added);
    EXPECT_EQ(readFile(path()), golden);

    ASSERT_TRUE(file.rekeyKeyFile("other"));
    // Shows that the re-key really changed the file. Otherwise the way back to the golden bytes
    // would also pass if both calls did nothing.
    EXPECT_NE(readFile(path()), golden);
    ASSERT_TRUE(file.rekeyKeyFile("tidepool"));
    EXPECT_EQ(readFile(path()), golden);
}

// ---- Password check ----------------------------------------------------------

TEST_F(KeyFileTest, PasswordIsTakenInUpperCaseAndWrongOnesFail) {
    // The file is made under the upper-case password, so the lower-case and mixed logins pass only
    // if verifyPassword() converts them.
    make({{"A", "1111"}}, {}, "SECRET");
    KeyFile file(path(), m_messages);
    EXPECT_TRUE(file.verifyPassword("secret"));
    EXPECT_TRUE(file.verifyPassword("SeCrEt"));
    EXPECT_FALSE(file.verifyPassword("secre"));
    EXPECT_FALSE(file.verifyPassword("secrets"));
    // "secrets" was the last password tried, so its key word has replaced the one from the good
    // logins.
    EXPECT_EQ(file.loginKeyWord(), KeyFile::passwordKeyWord("secrets")) << "the failed check still sets the key word";
}

TEST(PasswordKeyWord, IsTheUpperCaseKeyWordPlusOne) {
    EXPECT_EQ(KeyFile::passwordKeyWord(""), 1);
    // The sum is cut back to 16 bits, so a word of 0xFFFF would wrap to 0 instead of becoming
    // 0x10000.
    EXPECT_EQ(KeyFile::passwordKeyWord("abc"), static_cast<std::uint16_t>(CONVERT_TO_WORD("ABC") + 1));
    EXPECT_EQ(KeyFile::passwordKeyWord("abc"), KeyFile::passwordKeyWord("ABC"));
    // Only a..z change case: other bytes count as they are.
    EXPECT_NE(KeyFile::passwordKeyWord("\xe4"), KeyFile::passwordKeyWord("\xc4"));
    EXPECT_EQ(KeyFile::passwordKeyWord("a1-z"), static_cast<std::uint16_t>(CONVERT_TO_WORD("A1-Z") + 1));
}

TEST_F(KeyFileTest, KeyFileUnderTheBareKeyWordDoesNotVerify) {
    // The +1 is part of the rule: a file enciphered under CONVERT_TO_WORD of
    // the password itself must not open.
    Bytes check = testsupport::bytesOf("0123456789abcdefGRANTED!");
    // The plain text is a well-formed check record, 16 free bytes and then "GRANTED!", so the key
    // word, one too low, is all that can make the login fail.
    writeFile(path(), keystest::wordCiphered(check, static_cast<std::uint16_t>(CONVERT_TO_WORD("SECRET"))));
    KeyFile file(path(), m_messages);
    EXPECT_FALSE(file.verifyPassword("secret"));
}

TEST_F(KeyFileTest, MissingFileReportsThroughTheCatalogueAndNeverVerifies) {
    KeyFile file(path(), m_messages);
    EXPECT_FALSE(file.verifyPassword("secret"));
    EXPECT_EQ(m_messages.reported, std::vector<std::string>{"[Missing Keys File !]"});
    // Zero, not negative: nothing was read. A file that opens but is shorter than the check record
    // gives a negative length instead.
    EXPECT_EQ(file.keyAreaLength(), 0);
    EXPECT_TRUE(file.records().empty());
}

TEST_F(KeyFileTest, MissingFileKeepsWhatTheBufferHeld) {
    make({{"A", "1111"}});
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    const Bytes before = file.bufferImage();
    ASSERT_EQ(::unlink(path().c_str()), 0);
    file.readKeysBuffer();
    // A failed open leaves the buffer alone, so the old keys are still in memory and the loss of
    // the file shows up as one message.
    EXPECT_EQ(file.bufferImage(), before);
    EXPECT_EQ(m_messages.reported.size(), 1u);
}

// ---- Forged and truncated files: a clear outcome, nothing changed ---------

struct ForgedCase {
    const char* name;
    // A function and not the bytes themselves, so the content is built when the test runs and not
    // when the cases are registered.
    std::function<Bytes()> bytes;
};

// KeyFileTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class ForgedKeyFile : public KeyFileTest, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedKeyFile, NeverVerifiesAndIsNeverWritten) {
    const Bytes forged = GetParam().bytes();
    writeFile(path(), forged);
    KeyFile file(path(), m_messages);
    EXPECT_FALSE(file.verifyPassword("secret"));
    EXPECT_TRUE(file.findKey("ANYNAME ").empty());
    EXPECT_EQ(file.appendKey("NEW", "VALUE"), AppendResult::NotWritten);
    // Which refusal comes back is left open, since it may depend on the file's size and content.
    // Only a claimed removal would be wrong.
    EXPECT_NE(file.removeKey("ANYNAME "), RemoveResult::Removed);
    EXPECT_FALSE(file.rekeyKeyFile("other"));
    EXPECT_EQ(readFile(path()), forged);
    // The catalogue message is for a file that cannot be opened. One that opens but fails the
    // check is refused without a message.
    EXPECT_TRUE(m_messages.reported.empty());
    // Below 24 bytes the key area length turns negative, so code that uses it as a size or a loop
    // bound must look at the sign first.
    if (forged.size() < keys::kCheckRecordSize) {
        EXPECT_LT(file.keyAreaLength(), 0);
        EXPECT_TRUE(file.records().empty());
    }
}

// The valid file has 48 bytes, so 23 cuts into the check record by one byte. A size above 48 would
// add zero bytes instead of cutting.
Bytes validPrefix(std::size_t size) {
    Bytes valid = keyFileBytes("secret", {{"A", "1111"}});
    valid.resize(size);
    return valid;
}

// The sizes lie just below, at and just above the 24-byte check record. 1000 bytes hold 40 whole
// records and 16 bytes over, and 100000 is far more than the key book reads.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ForgedKeyFile,
    ::testing::Values(ForgedCase{"Empty", [] { return Bytes{}; }},
                      ForgedCase{"ValidFileCutTo23", [] { return validPrefix(23); }},
                      ForgedCase{"Random23", [] { return testsupport::patternBytes(23, 1); }},
                      ForgedCase{"Random24", [] { return testsupport::patternBytes(24, 2); }},
                      ForgedCase{"Random25", [] { return testsupport::patternBytes(25, 3); }},
                      ForgedCase{"Random1000", [] { return testsupport::patternBytes(1000, 4); }},
                      ForgedCase{"Random100000", [] { return testsupport::patternBytes(100000, 5); }}),
    testsupport::caseName);

TEST_F(KeyFileTest, ValidFileCutTo23BytesNeverVerifiesWithItsPassword) {
    writeFile(path(), validPrefix(23));
    KeyFile file(path(), m_messages);
    EXPECT_FALSE(file.verifyPassword("secret"));
    EXPECT_LT(file.keyAreaLength(), 0);
}

TEST_F(KeyFileTest, CheckRecordAloneVerifiesWithNoKeys) {
    ASSERT_EQ(keys::createKeyFile(path(), "secret"), keys::CreateResult::Created);
    EXPECT_EQ(testsupport::fileSize(path()), 24u);
    EXPECT_EQ(modeOf(path()), 0600u);
    KeyFile file(path(), m_messages);
    EXPECT_TRUE(file.verifyPassword("SECRET"));
    // Zero here is a valid book without keys, which the login above tells apart from a file that
    // was never read.
    EXPECT_EQ(file.keyAreaLength(), 0);
    EXPECT_TRUE(file.records().empty());
}

TEST_F(KeyFileTest, CreateRefusesAnExistingFile) {
    make({{"A", "1111"}});
    const Bytes before = readFile(path());
    // Another password is used on purpose: had the file been created anew, its key would be lost
    // and the bytes would differ.
    EXPECT_EQ(keys::createKeyFile(path(), "other"), keys::CreateResult::AlreadyExists);
    EXPECT_EQ(readFile(path()), before);
}

TEST_F(KeyFileTest, CreatedFilesDifferInTheirFirstBytes) {
    // The uninterpreted part is random, so two files of one password differ.
    ASSERT_EQ(keys::createKeyFile(m_dir.file("one"), "secret"), keys::CreateResult::Created);
    ASSERT_EQ(keys::createKeyFile(m_dir.file("two"), "secret"), keys::CreateResult::Created);
    EXPECT_NE(readFile(m_dir.file("one")), readFile(m_dir.file("two")));
}

// ---- Partial records --------------------------------------------------------

class PartialRecord : public KeyFileTest, public ::testing::WithParamInterface<std::size_t> {};

// With a tail of 12 the file has 24 + 72 + 12 = 108 bytes. The key area counts the 72 of whole
// records only, and the removal writes 24 + 48 = 72 bytes, so the tail goes too.
TEST_P(PartialRecord, IsIgnoredAndDroppedByRemove) {
    const std::size_t r = GetParam();
    make({{"A", "1111"}, {"B", "2222"}, {"C", "3333"}}, testsupport::patternBytes(r, 9));
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_EQ(file.recordCount(), 3);
    EXPECT_EQ(file.keyAreaLength(), 72);
    ASSERT_EQ(file.removeKey("B       "), RemoveResult::Removed);
    EXPECT_EQ(testsupport::fileSize(path()), 24u + 24u * 2);
    EXPECT_EQ(plainRecords(file), (Records{{"A       ", "1111            "}, {"C       ", "3333            "}}));
}

TEST_P(PartialRecord, StaysBehindARekey) {
    const std::size_t r = GetParam();
    const Bytes tail = testsupport::patternBytes(r, 11);
    make({{"A", "1111"}}, tail);
    const Bytes before = readFile(path());
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    ASSERT_TRUE(file.rekeyKeyFile("other"));
    const Bytes after = readFile(path());
    ASSERT_EQ(after.size(), before.size());
    // The tail is no record, so the re-key copies it as it stands and does not encipher it again.
    EXPECT_EQ(Bytes(after.end() - static_cast<std::ptrdiff_t>(r), after.end()), tail);
    // The first 16 bytes of the check record are carried over unchanged. The password is checked
    // by the 8 bytes after them.
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 16), Bytes(before.begin(), before.begin() + 16));
}

TEST_P(PartialRecord, IsOverwrittenByAnAppendedRecord) {
    make({{"A", "1111"}}, testsupport::patternBytes(GetParam(), 12));
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    ASSERT_EQ(file.appendKey("B", "2222"), AppendResult::Added);
    // The new record starts at 48, right behind the last whole one. A tail of 23 made the file 71
    // bytes long, so it grows by one, and no tail is long enough to show behind the new record.
    EXPECT_EQ(testsupport::fileSize(path()), 72u);
    EXPECT_EQ(plainRecords(file), (Records{{"A       ", "1111            "}, {"B       ", "2222            "}}));
}

// The shortest tail, one of half a record, and the longest that is still not a whole record.
INSTANTIATE_TEST_SUITE_P(TailBytes, PartialRecord, ::testing::Values(1, 12, 23),
                         testsupport::numberedName("Tail"));

// ---- Search, add, remove ------------------------------------------------------

TEST_F(KeyFileTest, LaterOfTwoEqualNamesIsFoundAndRemoved) {
    // appendKey() refuses a name that is already there, so a book with the same name twice has to
    // be built by hand. The search must prefer the last match, and removing that one brings the
    // earlier back into view.
    make({{"A", "FIRST"}, {"B", "2222"}, {"A", "LATER"}});
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_EQ(file.findKey("A       ").view(), "LATER           ");
    ASSERT_EQ(file.removeKey("A       "), RemoveResult::Removed);
    EXPECT_EQ(plainRecords(file), (Records{{"A       ", "FIRST           "}, {"B       ", "2222            "}}));
    EXPECT_EQ(file.findKey("A       ").view(), "FIRST           ");
}

TEST_F(KeyFileTest, NamesCompareOnAllEightBytesCaseSensitively) {
    make({{"abc", "lower"}});
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_TRUE(file.findKey("ABC     ").empty());
    EXPECT_EQ(file.findKey("abc     ").view(), "lower           ");
    // Lower-case records are never written by the key book: read, but never changed.
    EXPECT_EQ(file.removeKey("abc     "), RemoveResult::WrongPassword);

    // The record now reads as a proper key, so the removal gets as far as comparing names. Before,
    // it was refused although the name matched.
    make({{"ABC", "UPPER"}});
    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_EQ(file.removeKey("abc     "), RemoveResult::NotFound);
}

// The twin of a real password logs in (the format's check leaves one bit of
// the key word unchecked) but reads every record as garbage: no change of
// the key book is made under it, so no key is lost, and the real password
// still works afterwards.
TEST_F(KeyFileTest, TwinOfThePasswordChangesNothing) {
    make({{"HARBOUR", "HARBOUR LIGHTS"}, {"ANCHOR", "ANCHOR CHAIN"}, {"TIDE", "SPRING TIDE"}});
    const Bytes before = readFile(path());
    const std::string twin = keystest::twinPassword("secret");
    // An empty result would mean that no twin was found, and the checks below would then try some
    // other wrong password.
    ASSERT_FALSE(twin.empty());
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword(twin)) << "the check record passes the twin";
    // A passed login is therefore not enough for a change: the records must also read as keys
    // under the same key word.
    EXPECT_FALSE(file.recordsReadAsKeys());
    EXPECT_EQ(file.appendKey("NEW", "NEW VALUE"), AppendResult::WrongPassword);
    EXPECT_EQ(file.removeKey("ANCHOR  "), RemoveResult::WrongPassword);
    // A re-key would decipher the records into garbage and encipher that under the new password,
    // after which the old one could no longer recover them.
    EXPECT_FALSE(file.rekeyKeyFile("OTHER"));
    EXPECT_EQ(readFile(path()), before);

    // Logging in again on the same object replaces the twin's key word, so no new KeyFile is
    // needed.
    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_TRUE(file.recordsReadAsKeys());
    EXPECT_EQ(file.findKey("ANCHOR  ").view(), "ANCHOR CHAIN    ");
    EXPECT_EQ(file.appendKey("NEW", "NEW VALUE"), AppendResult::Added);
}

TEST(KeyRecordReading, AcceptsWhatTheKeyBookWritesOnly) {
    EXPECT_TRUE(keys::readsAsKeyRecord("HARBOUR ", "HARBOUR LIGHTS  "));
    // The width counts bytes, not characters: the name is five bytes of text, with Ä taking two,
    // and three blanks.
    EXPECT_TRUE(keys::readsAsKeyRecord("K\xC3\x84SE   ", "\xE2\x82\xAC UND \xC3\x9C   "));  // UTF-8: Ä, €, Ü
    EXPECT_TRUE(keys::readsAsKeyRecord("ABCDEFGH", "[{}] 0123456789!"));
    EXPECT_FALSE(keys::readsAsKeyRecord("        ", "VALUE           ")) << "no name";
    EXPECT_FALSE(keys::readsAsKeyRecord("@TGD    ", "VALUE           ")) << "the monitor's mark";
    EXPECT_FALSE(keys::readsAsKeyRecord("harbour ", "VALUE           ")) << "lower case";
    EXPECT_FALSE(keys::readsAsKeyRecord("HARBOUR ", "VALUE\x0A         ")) << "a control character";
    // The length is given because a bare literal would end at the zero byte and the test would see
    // "VAL" only.
    EXPECT_FALSE(keys::readsAsKeyRecord("HARBOUR ", std::string("VAL\0E           ", 16))) << "a zero byte";
    // 0xA0 can only continue a UTF-8 sequence, and no lead byte comes before it.
    EXPECT_FALSE(keys::readsAsKeyRecord("HARBOU\xA0 ", "VALUE           ")) << "not UTF-8";
    // C2 85 is well-formed UTF-8 for U+0085, so a check of the encoding alone would let it
    // through.
    EXPECT_FALSE(keys::readsAsKeyRecord("HARBOUR ", "VALUE\xC2\x85         ")) << "a C1 control";
}

TEST_F(KeyFileTest, ValueEndsAtAZeroByte) {
    // The explicit length of 7 keeps the bytes behind the zero in the record. They are stored, but
    // the value read back stops before them and has no blanks at its end.
    make({{"Z", std::string("AB\0CDEF", 7)}});
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_EQ(file.findKey("Z       ").view(), "AB");
}

TEST_F(KeyFileTest, AppendedKeyIsLastAndPadded) {
    make({{"A", "1111"}});
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    ASSERT_EQ(file.appendKey("NEWKEY", "VALUE"), AppendResult::Added);
    EXPECT_EQ(testsupport::fileSize(path()), 72u);
    EXPECT_EQ(plainRecords(file), (Records{{"A       ", "1111            "}, {"NEWKEY  ", "VALUE           "}}));
    // The append has to bring the buffer up to date itself, as no login or read comes between it
    // and this check.
    expectBufferMatchesFile(file);
}

TEST_F(KeyFileTest, NameThatPadsToAnExistingOneWritesNothing) {
    make({{"AB", "1111"}});
    const Bytes before = readFile(path());
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_EQ(file.appendKey("AB", "2222"), AppendResult::AlreadyThere);
    // appendKey() pads the name before it searches, so "AB" and "AB" with six blanks are the same
    // key. findKey() leaves the padding to its caller.
    EXPECT_EQ(file.appendKey("AB      ", "2222"), AppendResult::AlreadyThere);
    EXPECT_EQ(readFile(path()), before);
    expectBufferMatchesFile(file);
}

TEST_F(KeyFileTest, RemovingAnUnknownNameWritesNothing) {
    make({{"A", "1111"}});
    const Bytes before = readFile(path());
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_EQ(file.removeKey("B       "), RemoveResult::NotFound);
    EXPECT_EQ(readFile(path()), before);
}

TEST_F(KeyFileTest, BookHoldsFiftyKeysAndRefusesTheFiftyFirst) {
    ASSERT_EQ(keys::createKeyFile(path(), "secret"), keys::CreateResult::Created);
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    for (int k = 0; k < KeyFile::kCapacity; ++k)
        ASSERT_EQ(file.appendKey("K" + std::to_string(k), "VALUE" + std::to_string(k)), AppendResult::Added) << k;
    const Bytes full = readFile(path());
    // 24 bytes of check record and 50 records of 24 make 1224, exactly what one read takes in. A
    // further record would lie where no read reaches it.
    EXPECT_EQ(full.size(), KeyFile::kReadSize);
    // A full book has no result of its own: it is refused with the same NotWritten as a failed
    // write.
    EXPECT_EQ(file.appendKey("ONEMORE", "VALUE"), AppendResult::NotWritten);
    EXPECT_EQ(readFile(path()), full);
    // Every key that was added reads back, the last one included.
    EXPECT_EQ(file.records().size(), static_cast<std::size_t>(KeyFile::kCapacity));
    EXPECT_EQ(file.findKey("K49     ").view(), "VALUE49         ");
    // The removal frees one place, so the name that was just refused now fits.
    ASSERT_EQ(file.removeKey("K0      "), RemoveResult::Removed);
    EXPECT_EQ(file.appendKey("ONEMORE", "VALUE"), AppendResult::Added);
    expectBufferMatchesFile(file);
}

TEST_F(KeyFileTest, BytesPastTheBookStayThroughARekey) {
    Records fifty;
    for (int k = 0; k < KeyFile::kCapacity; ++k) fifty.emplace_back("K" + std::to_string(k), "V" + std::to_string(k) + "XXX");
    const Bytes beyond = testsupport::patternBytes(300, 21);
    make(fifty, beyond);
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    // The 300 bytes behind the book would make twelve more records, but the count stops at the
    // capacity.
    EXPECT_EQ(file.recordCount(), KeyFile::kCapacity);
    ASSERT_TRUE(file.rekeyKeyFile("other"));
    const Bytes after = readFile(path());
    // The rewrite has to copy what lies past the buffer from the old file: 1224 + 300 = 1524
    // bytes. Writing the buffer alone would cut them off.
    ASSERT_EQ(after.size(), KeyFile::kReadSize + beyond.size());
    EXPECT_EQ(Bytes(after.begin() + static_cast<std::ptrdiff_t>(KeyFile::kReadSize), after.end()), beyond);
}

// ---- Re-keying -----------------------------------------------------------------

TEST_F(KeyFileTest, RekeyChangesThePasswordAndKeepsEveryKey) {
    make({{"A", "1111"}, {"B", "2222222222222222"}});
    const Bytes before = readFile(path());
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    const auto keysBefore = plainRecords(file);
    ASSERT_TRUE(file.rekeyKeyFile("newpass"));
    // The key word moves on with the file, so the same object can go on reading and changing keys
    // without another login.
    EXPECT_EQ(file.loginKeyWord(), KeyFile::passwordKeyWord("NEWPASS"));
    EXPECT_EQ(plainRecords(file), keysBefore);
    const Bytes after = readFile(path());
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 16), Bytes(before.begin(), before.begin() + 16));
    expectBufferMatchesFile(file);

    // This object reads the file from the start, which shows that the new password is on the disk
    // and not just in the first object's memory.
    KeyFile fresh(path(), m_messages);
    EXPECT_FALSE(fresh.verifyPassword("secret"));
    EXPECT_TRUE(fresh.verifyPassword("NEWPASS"));
    EXPECT_EQ(plainRecords(fresh), keysBefore);
}

// ---- Files that cannot be written, or changed under the program --------------

TEST_F(KeyFileTest, ReadOnlyFileIsNeverWrittenAndTheLoginKeyWordStays) {
    make({{"A", "1111"}});
    ::chmod(path().c_str(), 0400);
    // Putting a new file in place of an old one needs write permission on the directory only, so
    // the refusals below must come from the mode of the file itself.
    const Bytes before = readFile(path());
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_EQ(file.appendKey("B", "2222"), AppendResult::NotWritten);
    EXPECT_EQ(file.removeKey("A       "), RemoveResult::NotWritten);
    EXPECT_FALSE(file.rekeyKeyFile("other"));
    EXPECT_EQ(file.loginKeyWord(), KeyFile::passwordKeyWord("secret"));
    EXPECT_EQ(readFile(path()), before);
    EXPECT_TRUE(m_messages.reported.empty()) << "a key file that cannot be written is not reported";
    expectBufferMatchesFile(file);
}

TEST_F(KeyFileTest, FailedRewriteLeavesFileBufferAndKeyWordAsTheyWere) {
    make({{"A", "1111"}, {"B", "2222"}});
    const Bytes before = readFile(path());
    keystest::ControlledStorage storage;
    KeyFile file(path(), m_messages, nullptr, &storage);
    ASSERT_TRUE(file.verifyPassword("secret"));
    // Set after the login, so the reads work and just the rewrites fail.
    storage.failRewrites = true;
    EXPECT_EQ(file.appendKey("C", "3333"), AppendResult::NotWritten);
    expectBufferMatchesFile(file);
    // Two records of 24. It would be 72 if the failed append had left its record in the buffer,
    // and 24 after the removal below if that were not taken back.
    EXPECT_EQ(file.keyAreaLength(), 48);
    EXPECT_EQ(file.removeKey("A       "), RemoveResult::NotWritten);
    expectBufferMatchesFile(file);
    EXPECT_EQ(file.keyAreaLength(), 48);
    EXPECT_FALSE(file.rekeyKeyFile("other"));
    expectBufferMatchesFile(file);
    EXPECT_EQ(file.loginKeyWord(), KeyFile::passwordKeyWord("secret"));
    EXPECT_EQ(readFile(path()), before);
    // Each of the three changes reached the storage once, so they failed in the write and were not
    // turned away earlier.
    EXPECT_EQ(storage.rewrites, 3);
}

TEST_F(KeyFileTest, WriteFailingPartWayLeavesTheOldFileWhole) {
    // A file-size limit stops the rewrite in the middle of copying the bytes
    // past the key book, after the new head went out whole.
    Records fifty;
    for (int k = 0; k < KeyFile::kCapacity; ++k) fifty.emplace_back("K" + std::to_string(k), "VALUE");
    make(fifty, testsupport::patternBytes(3000, 31));
    const Bytes before = readFile(path());
    // The limit is set in a child because it holds for the whole process, and a lowered hard limit
    // cannot be raised again without privilege.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The rewrite needs 1224 + 3000 = 4224 bytes and may write 2224: the head fits, and the
        // copy stops after 1000 of the bytes behind it. With SIGXFSZ ignored, the write returns an
        // error instead of ending the child.
        const rlimit limit{KeyFile::kReadSize + 1000, KeyFile::kReadSize + 1000};
        RecordingMessages messages;
        KeyFile file(path(), messages);
        // The child leaves through _exit so that it does not run the fixture's cleanup or the rest
        // of the tests on files the parent still uses.
        if (!file.verifyPassword("secret")) ::_exit(3);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(file.rekeyKeyFile("other") ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Rules out an end by a signal, for which the exit status would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no login, 4: the rewrite claimed success";
    EXPECT_EQ(readFile(path()), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "the half-written temporary file is gone";
    KeyFile file(path(), m_messages);
    EXPECT_TRUE(file.verifyPassword("secret"));
    EXPECT_EQ(file.records().size(), static_cast<std::size_t>(KeyFile::kCapacity));
}

TEST_F(KeyFileTest, AppendToAFileCutBelowTheCheckRecordWritesNothing) {
    make({{"A", "1111"}});
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    Bytes cut = readFile(path());
    cut.resize(10);
    writeFile(path(), cut);
    // The buffer still holds the whole book from the login, so this refusal depends on looking at
    // the file again before writing.
    EXPECT_EQ(file.appendKey("B", "2222"), AppendResult::NotWritten);
    EXPECT_EQ(readFile(path()), cut);
    // NotFound, although A was there at login: the removal searches what the file holds now, and
    // ten bytes hold no record.
    EXPECT_EQ(file.removeKey("A       "), RemoveResult::NotFound);
    EXPECT_FALSE(file.rekeyKeyFile("other"));
    EXPECT_EQ(readFile(path()), cut);
}

TEST_F(KeyFileTest, FileRekeyedElsewhereIsNotWrittenUnderTheOldKeyWord) {
    make({{"A", "1111"}});
    KeyFile mine(path(), m_messages);
    ASSERT_TRUE(mine.verifyPassword("secret"));
    KeyFile other(path(), m_messages);
    ASSERT_TRUE(other.verifyPassword("secret"));
    ASSERT_TRUE(other.rekeyKeyFile("elsewhere"));
    const Bytes rekeyed = readFile(path());

    // The key word from the login no longer fits the file. Writing under it would leave a book
    // enciphered partly under one password and partly under another, so the check record has to be
    // tested again before each change.
    EXPECT_EQ(mine.appendKey("B", "2222"), AppendResult::NotWritten);
    EXPECT_EQ(mine.removeKey("A       "), RemoveResult::NotWritten);
    EXPECT_FALSE(mine.rekeyKeyFile("third"));
    EXPECT_EQ(readFile(path()), rekeyed);
    KeyFile check(path(), m_messages);
    EXPECT_TRUE(check.verifyPassword("elsewhere"));
}

TEST_F(KeyFileTest, RewrittenFileIsReadableByItsOwnerOnly) {
    make({{"A", "1111"}});
    ::chmod(path().c_str(), 0644);
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    // The file starts as 0644, and the rewrite does not carry that mode over: the new file is for
    // its owner alone.
    ASSERT_EQ(file.appendKey("B", "2222"), AppendResult::Added);
    EXPECT_EQ(modeOf(path()), 0600u);
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(KeyFileTest, AnotherWriterHoldingTheFileKeepsUsOut) {
    make({{"A", "1111"}});
    const Bytes before = readFile(path());
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    // An flock belongs to the open file and not to the process, so this second descriptor stands
    // in for another program.
    const int other = ::open(path().c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    // The lock must be tried without waiting. This same thread holds it, so a blocking call would
    // never return.
    EXPECT_EQ(file.appendKey("B", "2222"), AppendResult::NotWritten);
    EXPECT_EQ(file.removeKey("A       "), RemoveResult::NotWritten);
    EXPECT_FALSE(file.rekeyKeyFile("other"));
    EXPECT_EQ(readFile(path()), before);
    ::close(other);
    // Closing the descriptor released the lock. The append works without a new login, so the
    // refusals did not disturb the key word.
    EXPECT_EQ(file.appendKey("B", "2222"), AppendResult::Added);
}

TEST_F(KeyFileTest, KeyFileBehindASymbolicLinkIsReplacedWhereItLies) {
    const std::string real = m_dir.file("real.dat");
    testsupport::writeFile(real, keyFileBytes("secret", {{"A", "1111"}}));
    ASSERT_EQ(::symlink(real.c_str(), path().c_str()), 0);
    KeyFile file(path(), m_messages);
    ASSERT_TRUE(file.verifyPassword("secret"));
    // Putting the new file in place under the link's own name would replace the link and leave
    // real.dat with the old keys. The link has to be followed first.
    ASSERT_EQ(file.appendKey("B", "2222"), AppendResult::Added);
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    EXPECT_EQ(testsupport::fileSize(real), 72u);
}

struct NotAFileCase {
    const char* name;
    std::function<void(const std::string&)> make;
};

class NotARegularFile : public KeyFileTest, public ::testing::WithParamInterface<NotAFileCase> {};

// Opening a fifo for reading normally waits until someone opens it for writing, and nobody does
// here, so a plain blocking open would hang the test.
TEST_P(NotARegularFile, CountsAsMissingAndNeverHangs) {
    GetParam().make(path());
    KeyFile file(path(), m_messages);
    EXPECT_FALSE(file.verifyPassword("secret"));
    EXPECT_EQ(m_messages.reported, std::vector<std::string>{"[Missing Keys File !]"});
    EXPECT_EQ(file.appendKey("B", "2222"), AppendResult::NotWritten);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotARegularFile,
    ::testing::Values(NotAFileCase{"Directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
                      NotAFileCase{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }}),
    testsupport::caseName);

// ---- The monitor's privilege around every read -------------------------------

class MonitorBracket : public KeyFileTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(MonitorBracket, ReadRaisesThePrivilegeAndPutsTheFlagByteBack) {
    make({{"A", "1111"}});
    keystest::FakeMonitorLink link;
    link.flags() = GetParam();
    keys::MonitorInterface monitor(link);
    keystest::ControlledStorage storage;
    std::vector<std::uint8_t> flagsDuringRead;
    // The flag byte is noted at the moment the storage reads, as it has already been put back when
    // verifyPassword() returns.
    storage.onRead = [&] { flagsDuringRead.push_back(link.flags()); };
    KeyFile file(path(), m_messages, &monitor, &storage);
    // Handing over the monitor is not enough: its privilege is used only once it is marked
    // present.
    file.setMonitorPresent(true);

    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_EQ(link.flags(), GetParam());
    ::unlink(path().c_str());
    file.readKeysBuffer();  // cannot open: the byte still comes back
    EXPECT_EQ(link.flags(), GetParam());
    // One read from the login and one from the attempt on the deleted file. The privilege is
    // raised before it is known whether the file opens.
    ASSERT_EQ(flagsDuringRead.size(), 2u);
    // For 0xFF the bit is set before the read as well, so clearing it afterwards would be wrong:
    // the saved byte must come back whole.
    for (std::uint8_t during : flagsDuringRead) EXPECT_EQ(during, GetParam() | platform::monitor_area::kPrivilegeBit);
    ASSERT_FALSE(link.requests.empty());
    EXPECT_EQ(link.requests.front().bx, keys::MonitorInterface::kRaisePrivilegeBx);
}

// 0x40 and 0xBF are complements, so any single bit is set in one and clear in the other. 0x00 and
// 0xFF add the bytes with no bit and every bit set.
INSTANTIATE_TEST_SUITE_P(FlagBytes, MonitorBracket, ::testing::Values(0x00, 0x40, 0xBF, 0xFF),
                         testsupport::numberedName("Flags"));

TEST_F(KeyFileTest, WithoutTheMonitorNoCallIsMade) {
    make({{"A", "1111"}});
    keystest::FakeMonitorLink link;
    keys::MonitorInterface monitor(link);
    // The monitor is passed in but never marked present, so the login has to read the file without
    // a single request to it.
    KeyFile file(path(), m_messages, &monitor);
    ASSERT_TRUE(file.verifyPassword("secret"));
    EXPECT_TRUE(link.requests.empty());
}

}  // namespace
