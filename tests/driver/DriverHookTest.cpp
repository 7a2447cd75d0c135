/*
 * Runs the driver against an in-memory file system and checks both what programs see and what ends
 * up stored. The fixture loads an area (key, key name, rules) into a harness; opens, reads, writes
 * and closes then pass through the driver to `h.fs`, whose `performed` list shows the requests as
 * the file system received them. A second implementation, the `oracle`, makes the encrypted files
 * and bodies that the driver's results are compared with. Whether an open is served is settled
 * when it is made, so area, exemptions and processes must be set up before it, while `failWith` is
 * often set after it so that the open itself succeeds. The later fixtures build on the first one
 * and add parameters, a designated program or a monitor.
 */
#include <gtest/gtest.h>

#include <limits>

#include "driver/Driver.h"
#include "driver/DriverTexts.h"
#include "driver/ProgramFiles.h"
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
using drivertest::MemoryFileSystem;
using platform::FileFunction;
using platform::FileRequest;
namespace texts = driver::texts;

// Files stored under this text and `kKeyName` pass the fixture's key check. Tests that need a
// refusal store theirs under "ANOTHER" instead.
constexpr const char* kKey = "SECRET";
constexpr const char* kKeyName = "REPORTS";
constexpr std::uint8_t kRO = platform::kAccessReadOnly;
constexpr std::uint8_t kWO = platform::kAccessWriteOnly;
constexpr std::uint8_t kRW = platform::kAccessReadWrite;

// A linear congruential generator, so the same size and start give the same bytes on every run and
// a failure can be repeated. A size of 0 gives an empty vector.
Bytes plainText(std::size_t size, unsigned randomStart = 1) {
    Bytes bytes(size);
    // Multiplying by a large odd constant sets neighbouring starts far apart, so starts 1 and 3
    // give unrelated bytes. The unsigned arithmetic wraps at 32 bits by definition.
    std::uint32_t x = randomStart * 2654435761U + 17;
    for (auto& b : bytes) {
        x = x * 1103515245U + 12345U;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after very few
        // steps; the lowest one merely alternates.
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

// Googletest builds a new fixture for each test, so the served table, the exempt processes and the
// messages start empty. A test that needs another area loads it over the one from `SetUp`.
class ServedFiles : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here also skips the test body, which could not make its encrypted files
        // without the oracle's directory.
        ASSERT_TRUE(oracle.ready()) << "no temporary directory for the library's files";
        AreaBuilder area;
        // `app(0, "")` designates no program, so files are served to every process that is not
        // exempt. The rule marks C:\DATA, which the tests reach as DATA/ on drive number 3; it
        // decides about new and replaced files, while existing encrypted files are recognised by
        // their header.
        area.keyText(kKey).keyName(kKeyName).app(0, "").rules({{0x01, "C:\\DATA"}});
        h.load(area);
        ASSERT_TRUE(h.driver.flags().test(StateFlag::Active));
    }

    // A file as the library encrypts it, stored at `path`.
    Bytes storeEncrypted(const std::string& path, const Bytes& plain, const std::string& key = kKey,
                         const std::string& name = kKeyName, std::uint8_t level = 0, const char* method = "000") {
        // With the default arguments the file matches the loaded area and is served. Tests change
        // one argument at a time to make the key check fail.
        Bytes stored = oracle.encryptedFile(plain, key, name, level, method);
        // The header takes 40 bytes and the body is as long as the plain text, so plain byte n is
        // stored at n + 40. This is an EXPECT because ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_EQ(stored.size(), plain.size() + 40);
        // Puts the bytes straight into the file map, past the driver, so nothing is added to
        // `h.fs.performed`.
        h.fs.files[path] = stored;
        return stored;
    }
    // The 16-bit word made from the key text. It masks the body, and the header keeps it at bytes
    // 28 and 29.
    std::uint16_t keyWord() const { return LibraryOracle::keyWordOf(kKey); }

    DriverHarness h;
    LibraryOracle oracle;
};

// ------------------------------------------------------------ existing files

TEST_F(ServedFiles, LibraryEncryptedFileReadsBackPlain) {
    const Bytes plain = plainText(1000);
    storeEncrypted("DATA/REPORT.TXT", plain);
    FileRequest file = h.open("DATA/REPORT.TXT", kRO);
    ASSERT_EQ(file.error, 0);
    EXPECT_EQ(file.position, 1000);  // the size the open reports, header left out
    EXPECT_TRUE(h.driver.isServed(file.systemFileNumber));

    EXPECT_EQ(h.read(file, 0, 10), Bytes(plain.begin(), plain.begin() + 10));
    EXPECT_EQ(h.fs.performed.back().request.position, 40);  // physical bytes 40 to 49
    // Starts and ends inside the file, away from the header, so the mask has to be found from the
    // position and not from earlier reads.
    EXPECT_EQ(h.read(file, 130, 200), Bytes(plain.begin() + 130, plain.begin() + 330));
    EXPECT_EQ(file.position, 130);  // the caller's position is left as it asked
    // Asking for 5000 bytes of a 1000-byte file gives the 1000 there are. A read that starts
    // exactly at the end gives none and is no error, as the next line shows.
    EXPECT_EQ(h.read(file, 0, 5000), plain);
    EXPECT_TRUE(h.read(file, 1000, 10).empty());
    EXPECT_TRUE(h.messages.texts.empty());
}

// Reads a single byte in mid-file with no read before it. The mask depends on the position, so the
// driver must work out counter and turned word for 130 directly.
TEST_F(ServedFiles, ReadAtPosition130StartsWithCounter126AndTheWordTurnedByTwo) {
    const Bytes plain = plainText(300);
    const Bytes stored = storeEncrypted("DATA/R.TXT", plain);
    FileRequest file = h.open("DATA/R.TXT", kRO);
    const Bytes one = h.read(file, 130, 1);
    ASSERT_EQ(one.size(), 1U);
    const std::uint16_t turned = korveld::rotateLeft16(keyWord(), 2);
    // Masking is an XOR, so stored byte XOR plain byte gives back the mask. Plain position 130 is
    // stored at 40 + 130 = 170. The casts bring both sides, which XOR widens to int, back to one
    // byte.
    EXPECT_EQ(static_cast<std::uint8_t>(stored[170] ^ one[0]), static_cast<std::uint8_t>(126 ^ (turned & 0xFF)));
}

// Seeks are translated both ways. The end of the 540 stored bytes is reported as 500, and a seek
// to 10 reaches the file system as 50 but comes back to the caller as 10.
TEST_F(ServedFiles, SeekFromTheEndReportsTheLogicalSize) {
    storeEncrypted("DATA/R.TXT", plainText(500));
    FileRequest file = h.open("DATA/R.TXT", kRO);
    // The open's request is used again for the seek: `flags` now names the origin, and `position`
    // carries the offset in and the resulting logical position out.
    file.flags = platform::kSeekFromEnd;
    file.position = 0;
    ASSERT_EQ(h.driver.onRequest(FileFunction::Seek, 3, file, h.fs), 0);
    EXPECT_EQ(file.position, 500);
    file.flags = platform::kSeekFromStart;
    file.position = 10;
    ASSERT_EQ(h.driver.onRequest(FileFunction::Seek, 3, file, h.fs), 0);
    EXPECT_EQ(h.fs.performed.back().request.position, 50);
    EXPECT_EQ(file.position, 10);
}

// Header bytes must not be reachable through a served file. The stored file has 90 bytes, so 60
// before the end is 30, and the logical position -10 is stored place 30 as well. Each refusal
// gives its own message.
TEST_F(ServedFiles, SeekIntoTheHeaderIsRefused) {
    storeEncrypted("DATA/R.TXT", plainText(50));
    FileRequest file = h.open("DATA/R.TXT", kRO);
    file.flags = platform::kSeekFromEnd;
    file.position = -60;  // stored position 30: inside the header
    EXPECT_EQ(h.driver.onRequest(FileFunction::Seek, 3, file, h.fs), EINVAL);
    file.flags = platform::kSeekFromStart;
    file.position = -10;
    EXPECT_EQ(h.driver.onRequest(FileFunction::Seek, 3, file, h.fs), EINVAL);
    EXPECT_EQ(h.messages.texts.size(), 2U);
}

TEST_F(ServedFiles, PositionsAreSixtyFourBit) {
    storeEncrypted("DATA/R.TXT", plainText(50));
    FileRequest file = h.open("DATA/R.TXT", kRO);
    // The braces make the shift happen in 64 bits. Cut to 32 bits, 5 GiB would turn into 1 GiB, so
    // a position that is narrowed anywhere on the way shows up in the check below.
    const std::int64_t fiveGiB = std::int64_t{5} << 30;
    int result = -1;
    EXPECT_TRUE(h.read(file, fiveGiB, 10, &result).empty());
    // A read far past the end succeeds with no bytes, as at the exact end. The request still
    // reaches the file system, moved by the 40 header bytes.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(h.fs.performed.back().request.position, fiveGiB + 40);
    // Positions whose stored place would not fit are refused, not wrapped.
    (void)h.read(file, std::numeric_limits<std::int64_t>::max() - 20, 10, &result);
    EXPECT_EQ(result, EINVAL);
    FileRequest created = h.create("DATA/NEW.TXT");
    // The start still fits, since max - 41 + 40 is max - 1, but two bytes from there would end at
    // max + 1. The check therefore has to cover the end of the write and not just its start.
    EXPECT_EQ(h.write(created, std::numeric_limits<std::int64_t>::max() - 41, "xx"), EINVAL);
    EXPECT_EQ(h.truncate(created, std::numeric_limits<std::int64_t>::max()), EINVAL);
    // The refused write and truncate left the new file with nothing but its header.
    EXPECT_EQ(h.fs.stored("DATA/NEW.TXT").size(), 40U);
}

// Going back 1000 from the end of 90 stored bytes lands before the start of the file itself, not
// merely in the header. The caller gets the error and one message is shown.
TEST_F(ServedFiles, FailedSeekIsReported) {
    storeEncrypted("DATA/R.TXT", plainText(50));
    FileRequest file = h.open("DATA/R.TXT", kRO);
    file.flags = platform::kSeekFromEnd;
    file.position = -1000;
    EXPECT_EQ(h.driver.onRequest(FileFunction::Seek, 3, file, h.fs), EINVAL);
    EXPECT_EQ(h.messages.texts, std::vector<std::string>{std::string(texts::kSeekError)});
}

// One way in which a stored file differs from the loaded area. `name` labels the case; the other
// fields go to `storeEncrypted` in place of its defaults.
struct RefusalCase {
    const char* name;
    const char* key;
    const char* keyName;
    std::uint8_t level;
};

// `WithParamInterface` adds the parameter alone. `ServedFiles` is already a `testing::Test`, so
// deriving from `TestWithParam` as well would bring in a second copy of that base.
class KeyMismatch : public ServedFiles, public testing::WithParamInterface<RefusalCase> {};

// Opens for reading and writing, where a wrong decision could damage the file. The header can be
// examined after the file has been opened, so a refusal must also undo that open: no handle left,
// no slot taken, no byte changed.
TEST_P(KeyMismatch, OpenIsRefusedWithAccessDeniedAndTheFileLeftAsItWas) {
    const Bytes stored =
        storeEncrypted("DATA/R.TXT", plainText(100), GetParam().key, GetParam().keyName, GetParam().level);
    int result = 0;
    FileRequest file = h.open("DATA/R.TXT", kRW, 0, DriverHarness::kPid, &result);
    EXPECT_EQ(result, platform::kAccessDenied);
    EXPECT_EQ(file.error, platform::kAccessDenied);
    EXPECT_EQ(h.fs.openHandles(), 0U);  // what the driver opened, it closed
    EXPECT_EQ(h.fs.files["DATA/R.TXT"], stored);
    EXPECT_EQ(h.driver.servedCount(), 0U);
    EXPECT_EQ(h.messages.texts, std::vector<std::string>{std::string(texts::kDifferentKey)});
}

// Each case changes one property and keeps the others right, so name, level and key word are each
// shown to count. "REPORTSX" begins with the whole loaded name; a comparison that stopped after
// its seven characters would let it pass.
INSTANTIATE_TEST_SUITE_P(Keys, KeyMismatch,
                         testing::Values(RefusalCase{"OtherKeyName", kKey, "OTHERS", 0},
                                         RefusalCase{"OtherLevel", kKey, kKeyName, 1},
                                         RefusalCase{"OtherKeyWord", "ANOTHER", kKeyName, 0},
                                         RefusalCase{"LongerKeyName", kKey, "REPORTSX", 0}),
                         testsupport::caseName);

// `message` tells whether the user is to see a message for this executable. The access is denied
// in either case.
struct QuietCase {
    const char* name;
    const char* executable;
    bool message;
};

class RefusalMessage : public ServedFiles, public testing::WithParamInterface<QuietCase> {};

// The result of the open is the same for every program; the caller's executable decides about the
// message alone. The refusal is recorded even when nothing is shown.
TEST_P(RefusalMessage, IsLeftOutForTheProgramsThatBrowseFiles) {
    storeEncrypted("DATA/R.TXT", plainText(100), "ANOTHER");
    // The harness looks up executables by process number, so 55 here has to be the number handed
    // to the open below.
    h.processes.executables[55] = GetParam().executable;
    int result = 0;
    (void)h.open("DATA/R.TXT", kRO, 0, 55, &result);
    EXPECT_EQ(result, platform::kAccessDenied);
    EXPECT_EQ(h.messages.texts.size(), GetParam().message ? 1U : 0U);
    // Shown or not, the refusal is kept for klctl status.
    const std::vector<driver::Refusal> refusals = h.driver.recentRefusals();
    ASSERT_EQ(refusals.size(), 1U);
    EXPECT_EQ(refusals[0].path, "/DATA/R.TXT");
    EXPECT_GT(refusals[0].time, 0);
    if (GetParam().message) {
        EXPECT_EQ(h.messages.paths, std::vector<std::string>{"/DATA/R.TXT"}) << "the message names the file";
        EXPECT_EQ(h.messages.programs, std::vector<std::string>{refusals[0].program});
    }
}

// Thirteen refusals, R0 to R12, are made one after the other. With R3 as the oldest one left, the
// list holds ten, so a new entry pushes out the oldest once the list is full.
TEST_F(ServedFiles, OnlyTheLastRefusalsAreKept) {
    for (int i = 0; i < 13; ++i) {
        const std::string name = "DATA/R" + std::to_string(i) + ".TXT";
        storeEncrypted(name, plainText(10), "ANOTHER");
        h.processes.executables[56] = "/usr/bin/cat";
        int result = 0;
        (void)h.open(name, kRO, 0, 56, &result);
        ASSERT_EQ(result, platform::kAccessDenied);
    }
    const std::vector<driver::Refusal> refusals = h.driver.recentRefusals();
    ASSERT_EQ(refusals.size(), driver::kRefusalsKept);
    EXPECT_EQ(refusals.front().path, "/DATA/R3.TXT") << "the oldest go first";
    EXPECT_EQ(refusals.back().path, "/DATA/R12.TXT");
    // The recorded program is the last part of the executable's path in capitals: /usr/bin/cat
    // becomes CAT.
    EXPECT_EQ(refusals.back().program, "CAT");
}

// The quiet programs are given with both kinds of path separator and in both letter cases, so the
// match must not depend on one form of path. The editor shows that an ordinary program does get
// the message.
INSTANTIATE_TEST_SUITE_P(Programs, RefusalMessage,
                         testing::Values(QuietCase{"Explorer", "C:\\WINDOWS\\EXPLORER.EXE", false},
                                         QuietCase{"Nautilus", "/usr/bin/nautilus", false},
                                         QuietCase{"Thumbnailer", "/usr/bin/gdk-pixbuf-thumbnailer", false},
                                         QuietCase{"Editor", "/usr/bin/gedit", true},
                                         QuietCase{"UnknownProcess", "", true}),
                         testsupport::caseName);

// The area's name is "@OWN" and the file's is "@SOMEONE", yet the file is served: two names that
// begin with "@" need not be equal. Key word and level still agree here. The area has no rules
// either, which shows that existing files are recognised without them.
TEST_F(ServedFiles, MonitorKeyNamesPassTheNameCheck) {
    AreaBuilder area;
    area.keyText(kKey).keyName("@OWN").app(0, "");
    h.load(area);
    const Bytes plain = plainText(64);
    storeEncrypted("DATA/R.TXT", plain, kKey, "@SOMEONE");
    FileRequest file = h.open("DATA/R.TXT", kRO);
    ASSERT_EQ(file.error, 0);
    EXPECT_EQ(h.read(file, 0, 64), plain);
}

// A file that must pass through the driver untouched, given as its path and its exact stored
// bytes. The path matters because the extension can be the reason.
struct PlainCase {
    const char* name;
    const char* path;
    Bytes stored;
};

class ServedPlain : public ServedFiles, public testing::WithParamInterface<PlainCase> {};

// For an unserved file the open reports the full stored size, with no 40 bytes taken off, and a
// read returns what is stored, including anything that looks like a header. The read asks for 1000
// bytes, more than the longest case holds.
TEST_P(ServedPlain, FileIsSeenAsStored) {
    h.fs.files[GetParam().path] = GetParam().stored;
    FileRequest file = h.open(GetParam().path, kRO);
    ASSERT_EQ(file.error, 0);
    EXPECT_FALSE(h.driver.isServed(file.systemFileNumber));
    EXPECT_EQ(file.position, static_cast<std::int64_t>(GetParam().stored.size()));
    EXPECT_EQ(h.read(file, 0, 1000), GetParam().stored);
}

// Writes the mark over the first bytes of otherwise arbitrary content. `size` must be at least the
// length of the mark, or the copy would run past the end of the vector.
Bytes withMark(std::string_view mark, std::size_t size) {
    Bytes bytes = plainText(size);
    std::copy(mark.begin(), mark.end(), bytes.begin());
    return bytes;
}

// Each case has a different reason to stay plain. The 39-byte file carries the right mark but is
// one byte short of a header, and the program file has mark and length right but is ruled out by
// its extension.
INSTANTIATE_TEST_SUITE_P(Files, ServedPlain,
                         testing::Values(PlainCase{"BlowfishMarked", "DATA/B.TXT", withMark("RwTk4.00", 200)},
                                         PlainCase{"ShorterThanTheHeader", "DATA/S.TXT", withMark("RwTk3.00", 39)},
                                         PlainCase{"NotMarked", "DATA/P.TXT", plainText(200)},
                                         PlainCase{"Empty", "DATA/E.TXT", Bytes{}},
                                         PlainCase{"ProgramFile", "DATA/TOOL.EXE", withMark("RwTk3.00", 200)}),
                         testsupport::caseName);

// The file is encrypted under the loaded key and would be served under another extension. The read
// returns all 140 stored bytes, header included.
TEST_F(ServedFiles, ProgramFilesAreNeverServedEvenWhenEncrypted) {
    const Bytes stored = storeEncrypted("DATA/RUN.COM", plainText(100));
    FileRequest file = h.open("DATA/RUN.COM", kRO);
    EXPECT_EQ(h.read(file, 0, 1000), stored);
}

// ---------------------------------------------------------------- new files

TEST_F(ServedFiles, NewFileInAMarkedPlaceGetsTheDriversHeaderAndReadsEmpty) {
    FileRequest file = h.create("DATA/NEW.TXT");
    ASSERT_EQ(file.error, 0);
    EXPECT_TRUE(h.driver.isServed(file.systemFileNumber));
    EXPECT_EQ(file.position, 0);
    const Bytes& stored = h.fs.files["DATA/NEW.TXT"];
    ASSERT_EQ(stored.size(), 40U);
    // The header is built by hand: the mark in bytes 0 to 7, the seven letters of the key name
    // from byte 8, and the key word at 28 and 29, low byte first. The rest is zero, including byte
    // 24, which holds the level and is 0 in this area.
    Bytes expected(40, 0);
    std::copy_n("RwTk3.00", 8, expected.begin());
    std::copy_n(kKeyName, 7, expected.begin() + 8);
    expected[28] = static_cast<std::uint8_t>(keyWord() & 0xFF);
    expected[29] = static_cast<std::uint8_t>(keyWord() >> 8);
    EXPECT_EQ(stored, expected);
    EXPECT_TRUE(h.read(file, 0, 100).empty());
    ASSERT_EQ(h.close(file), 0);

    // Opening the file again makes the driver recognise a header that it wrote itself. The 40
    // stored bytes are reported as size 0.
    FileRequest again = h.open("DATA/NEW.TXT", kRO);
    EXPECT_TRUE(h.driver.isServed(again.systemFileNumber));
    EXPECT_EQ(again.position, 0);
}

// Writes the same data in uneven pieces that meet at 1, 128, 428 and 4428. The stored body must
// equal one encryption of the whole, so the mask has to follow the file position and not start
// afresh with each write.
TEST_F(ServedFiles, WrittenDataIsStoredAsTheLibraryEncryptsIt) {
    const Bytes plain = plainText(7000, 3);
    FileRequest file = h.create("DATA/NEW.TXT");
    std::size_t at = 0;
    for (std::size_t chunk : {1U, 127U, 300U, 4000U, 2572U}) {
        Bytes piece(plain.begin() + static_cast<std::ptrdiff_t>(at),
                    plain.begin() + static_cast<std::ptrdiff_t>(at + chunk));
        // The driver has to hand masked bytes to the file system, but the buffer belongs to the
        // program, which may go on using it. The copy shows that it comes back unchanged.
        const Bytes before = piece;
        ASSERT_EQ(h.write(file, static_cast<std::int64_t>(at), piece), 0);
        EXPECT_EQ(piece, before) << "the caller's buffer changed";
        EXPECT_EQ(file.length, chunk);
        at += chunk;
    }
    // Makes sure the pieces add up to the full 7000 bytes, so that the comparisons below cover all
    // of the data.
    ASSERT_EQ(at, plain.size());
    const Bytes& stored = h.fs.files["DATA/NEW.TXT"];
    ASSERT_EQ(stored.size(), plain.size() + 40);
    EXPECT_EQ(Bytes(stored.begin() + 40, stored.end()), oracle.encryptByWord(plain, keyWord(), 0));
    EXPECT_EQ(h.read(file, 0, 10000), plain);
}

// OTHER lies under no rule, so the file gets no header and the written bytes are stored as they
// come.
TEST_F(ServedFiles, NewFileOutsideTheRulesStaysPlain) {
    FileRequest file = h.create("OTHER/NEW.TXT");
    EXPECT_FALSE(h.driver.isServed(file.systemFileNumber));
    ASSERT_EQ(h.write(file, 0, "plain"), 0);
    EXPECT_EQ(h.fs.files["OTHER/NEW.TXT"], drivertest::bytesOf("plain"));
}

// The place is marked, but a read-only open cannot bring in data that would need encrypting. The
// file stays empty, without a header, and counts as plain.
TEST_F(ServedFiles, CreateOpenedReadOnlyGetsNoHeader) {
    FileRequest file = h.open("DATA/NEW.TXT", kRO, O_CREAT);
    ASSERT_EQ(file.error, 0);
    EXPECT_FALSE(h.driver.isServed(file.systemFileNumber));
    EXPECT_TRUE(h.fs.files["DATA/NEW.TXT"].empty());
}

// The program's bytes would go on plain where the rules want them encrypted:
// the open fails with the file system's error and leaves no part of a header.
TEST_F(ServedFiles, HeaderThatCannotBeWrittenFailsTheOpenAndLeavesTheFileEmpty) {
    // Fails the driver's own header write and nothing else. The open before it succeeds, so the
    // driver holds an open file that it has to close again when it gives up.
    h.fs.failWith = [](MemoryFileSystem::Entry entry, FileFunction, const FileRequest&) {
        return entry == MemoryFileSystem::Entry::WriteFile ? ENOSPC : 0;
    };
    int result = -1;
    FileRequest file = h.open("DATA/NEW.TXT", kRW, O_CREAT, DriverHarness::kPid, &result);
    EXPECT_EQ(result, ENOSPC);
    EXPECT_EQ(file.error, ENOSPC);
    EXPECT_FALSE(h.driver.isServed(file.systemFileNumber));
    EXPECT_EQ(h.fs.openHandles(), 0U);
    EXPECT_TRUE(h.fs.files["DATA/NEW.TXT"].empty());
    EXPECT_EQ(h.messages.texts, std::vector<std::string>{std::string(texts::kCannotCreateEncrypted)});
}

// A write-only open stays one below: the file system checks the program for
// writing alone, and the driver reads the header on its own account. The
// program's reads through it fail; its writes are masked as any other.
TEST_F(ServedFiles, WriteOnlyOpenKeepsItsAccessModeAndIsServed) {
    const Bytes plain = plainText(100);
    storeEncrypted("DATA/R.TXT", plain);
    // The additional bit beside the access mode must reach the file system too, which shows that
    // the flags are passed on whole and not rebuilt from the mode.
    FileRequest file = h.open("DATA/R.TXT", kWO | 0x40);
    ASSERT_EQ(file.error, 0);
    const auto& open = h.fs.performed.front();
    ASSERT_EQ(open.function, FileFunction::Open);
    EXPECT_EQ(open.request.flags, kWO | 0x40);
    EXPECT_TRUE(h.driver.isServed(file.systemFileNumber));
    EXPECT_EQ(file.position, 100) << "the plain size, from the header read on the driver's account";

    int result = 0;
    EXPECT_TRUE(h.read(file, 0, 10, &result).empty());
    EXPECT_EQ(result, EBADF) << "no bytes of the file through an open for writing";
    ASSERT_EQ(h.write(file, 10, "written"), 0);
    ASSERT_EQ(h.close(file), 0);
    // Overlays seven bytes at position 10 on the old text. Comparing with an encryption of the
    // whole result shows both that the write was masked for its position and that the bytes around
    // it did not change.
    Bytes expected = plain;
    const Bytes text = drivertest::bytesOf("written");
    std::copy(text.begin(), text.end(), expected.begin() + 10);
    const Bytes stored = h.fs.stored("DATA/R.TXT");
    ASSERT_EQ(stored.size(), 140U);
    EXPECT_EQ(Bytes(stored.begin() + 40, stored.end()), oracle.encryptByWord(expected, keyWord(), 0));
}

// Where the driver cannot read the header of a file opened for writing, it
// cannot tell an encrypted file from a plain one: the open fails with the
// file system's error rather than let plain bytes into an encrypted file.
TEST_F(ServedFiles, HeaderThatCannotBeReadFailsTheOpenAndChangesNothing) {
    const Bytes stored = storeEncrypted("DATA/R.TXT", plainText(100));
    // The text has 50 characters on purpose. A file shorter than the 40-byte header is plain
    // whatever it holds, so it would not depend on the header read that is made to fail here.
    h.fs.put("NOTES.TXT", drivertest::bytesOf("a plain file, longer than a header is: forty bytes"));
    h.fs.failWith = [](MemoryFileSystem::Entry entry, FileFunction, const FileRequest&) {
        return entry == MemoryFileSystem::Entry::ReadFile ? EACCES : 0;
    };
    for (const std::string path : {"DATA/R.TXT", "NOTES.TXT"}) {
        const Bytes before = h.fs.stored(path);
        // With O_TRUNC the order matters: the header must be read before anything is cut, or a
        // failed read would come after the contents were already lost.
        for (const int openFlags : {0, O_TRUNC}) {
            int result = 0;
            FileRequest file = h.open(path, kWO, openFlags, DriverHarness::kPid, &result);
            EXPECT_EQ(result, EACCES) << path << " " << openFlags;
            EXPECT_EQ(file.error, EACCES) << path;
            EXPECT_FALSE(h.driver.isServed(file.systemFileNumber)) << path;
            EXPECT_EQ(h.fs.openHandles(), 0U) << path;
            EXPECT_EQ(h.fs.stored(path), before) << path << ": left as it was";
        }
    }
    EXPECT_TRUE(h.messages.texts.empty()) << "no refusal of a key: the file system's own error";
}

TEST_F(ServedFiles, PagingFileAndReopenAreNeverExamined) {
    storeEncrypted("DATA/R.TXT", plainText(100));
    for (std::uint16_t option : {platform::kOptionSwapper, platform::kOptionReopen}) {
        // Starts the list anew for each option, so that the size of 1 checked below proves the
        // open was the one request made and no header read went with it.
        h.fs.performed.clear();
        const platform::ParsedPath path = platform::ParsedPath::fromMountPath("DATA/R.TXT");
        FileRequest request;
        // The request is put together by hand because it needs the `options` field. It takes a
        // number of its own from the harness, since number 0 would stand for a free slot.
        request.systemFileNumber = h.nextNumber++;
        request.flags = kWO;
        request.options = option;
        // The request holds a pointer to the path, so `path` has to live until the driver is done
        // with the request.
        request.parsedPath = &path;
        ASSERT_EQ(h.driver.onRequest(FileFunction::Open, 3, request, h.fs), 0);
        EXPECT_FALSE(h.driver.isServed(request.systemFileNumber));
        ASSERT_EQ(h.fs.performed.size(), 1U);
        EXPECT_EQ(h.fs.performed[0].request.flags, kWO);
    }
}

// ---------------------------------------------------------- truncation (Linux)

TEST_F(ServedFiles, TruncatingOpenOfAServedFileKeepsItsHeader) {
    storeEncrypted("DATA/R.TXT", plainText(100));
    FileRequest file = h.open("DATA/R.TXT", kRW, O_TRUNC);
    ASSERT_EQ(file.error, 0);
    // The driver removes O_TRUNC before the open reaches the file system, which would otherwise
    // discard the header with the contents. It then cuts the file to its 40 header bytes itself.
    EXPECT_EQ(h.fs.performed.front().request.openFlags & O_TRUNC, 0);
    EXPECT_TRUE(h.driver.isServed(file.systemFileNumber));
    EXPECT_EQ(file.position, 0);
    EXPECT_EQ(h.fs.files["DATA/R.TXT"].size(), 40U);
    ASSERT_EQ(h.write(file, 0, "new"), 0);
    EXPECT_EQ(h.read(file, 0, 10), drivertest::bytesOf("new"));
}

// The key check has to come before the cut. Otherwise an open that ends in a refusal would already
// have emptied a file of another key.
TEST_F(ServedFiles, TruncatingOpenUnderAnotherKeyLeavesTheFileWhole) {
    const Bytes stored = storeEncrypted("DATA/R.TXT", plainText(100), "ANOTHER");
    int result = 0;
    (void)h.open("DATA/R.TXT", kRW, O_TRUNC, DriverHarness::kPid, &result);
    EXPECT_EQ(result, platform::kAccessDenied);
    EXPECT_EQ(h.fs.files["DATA/R.TXT"], stored);
}

// Truncation leaves nothing of the old plain file, so it is treated like a new one: under DATA it
// receives a header and is served, and under OTHER it is left empty and plain.
TEST_F(ServedFiles, TruncatingOpenReplacesAPlainFileAsTheRulesSay) {
    h.fs.files["DATA/P.TXT"] = plainText(100);
    FileRequest marked = h.open("DATA/P.TXT", kRW, O_TRUNC);
    EXPECT_TRUE(h.driver.isServed(marked.systemFileNumber));
    EXPECT_EQ(h.fs.files["DATA/P.TXT"].size(), 40U);
    EXPECT_EQ(marked.position, 0);

    h.fs.files["OTHER/P.TXT"] = plainText(100);
    FileRequest unmarked = h.open("OTHER/P.TXT", kRW, O_TRUNC);
    EXPECT_FALSE(h.driver.isServed(unmarked.systemFileNumber));
    EXPECT_TRUE(h.fs.files["OTHER/P.TXT"].empty());
}

TEST_F(ServedFiles, TruncateOfAServedFileCutsAndExtendsTheBody) {
    FileRequest file = h.create("DATA/NEW.TXT");
    const Bytes plain = plainText(100);
    Bytes data = plain;
    ASSERT_EQ(h.write(file, 0, data), 0);
    // Lengths are logical here as well: cutting to 30 leaves 70 stored bytes, and the request
    // reports the new size of 30.
    ASSERT_EQ(h.truncate(file, 30), 0);
    EXPECT_EQ(file.position, 30);
    EXPECT_EQ(h.fs.files["DATA/NEW.TXT"].size(), 70U);
    EXPECT_EQ(h.read(file, 0, 1000), Bytes(plain.begin(), plain.begin() + 30));

    // The added 4970 bytes must read as zeros. Zeros stored unmasked would decrypt to the mask
    // itself, so the driver has to store them encrypted.
    ASSERT_EQ(h.truncate(file, 5000), 0);
    EXPECT_EQ(h.fs.files["DATA/NEW.TXT"].size(), 5040U);
    Bytes expected(plain.begin(), plain.begin() + 30);
    expected.resize(5000, 0);
    EXPECT_EQ(h.read(file, 0, 10000), expected);
    EXPECT_EQ(h.truncate(file, -1), EINVAL);
}

// Writing at 10000 in an empty file leaves a gap that must read as zeros. The stored body is
// compared with an encryption of 10000 zeros and the four letters, so a gap filled with raw zeros
// by the file system would fail.
TEST_F(ServedFiles, WritePastTheEndLeavesAGapOfZeros) {
    FileRequest file = h.create("DATA/NEW.TXT");
    ASSERT_EQ(h.write(file, 10000, "tail"), 0);
    Bytes expected(10000, 0);
    for (char c : std::string("tail")) expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(h.read(file, 0, 20000), expected);
    EXPECT_EQ(Bytes(h.fs.files["DATA/NEW.TXT"].begin() + 40, h.fs.files["DATA/NEW.TXT"].end()),
              oracle.encryptByWord(expected, keyWord(), 0));
}

// ------------------------------------------------------------ the table

// An open numbered 0 cannot be told apart from a free slot: an encrypted
// file is not handed out as stored through it.
TEST_F(ServedFiles, OpenNumberedZeroOfAnEncryptedFileIsRefused) {
    const Bytes stored = storeEncrypted("DATA/R.TXT", plainText(50));
    const platform::ParsedPath path = platform::ParsedPath::fromMountPath("DATA/R.TXT");
    // The file number is not set and so stays at zero, which is the case under test.
    FileRequest request;
    request.parsedPath = &path;
    EXPECT_EQ(h.driver.onRequest(FileFunction::Open, 3, request, h.fs), EINVAL);
    EXPECT_EQ(h.driver.servedCount(), 0U);
    EXPECT_EQ(h.fs.openHandles(), 0U);
    EXPECT_EQ(h.fs.files["DATA/R.TXT"], stored);
}

TEST_F(ServedFiles, ClosingOneOfTwoHandlesKeepsTheFileServed) {
    const Bytes plain = plainText(50);
    storeEncrypted("DATA/R.TXT", plain);
    FileRequest file = h.open("DATA/R.TXT", kRO);
    // A close that is not the final one means another handle still uses this open. Giving up the
    // slot now would make that handle read encrypted bytes.
    ASSERT_EQ(h.close(file, platform::kCloseNotFinal), 0);
    EXPECT_TRUE(h.driver.isServed(file.systemFileNumber));
    EXPECT_EQ(h.read(file, 0, 100), plain);

    ASSERT_EQ(h.close(file, platform::kCloseFinal, 2), 0);  // option value 2: passed on, slot kept
    EXPECT_TRUE(h.driver.isServed(file.systemFileNumber));

    // A second open of the same path has a slot under its own number. Closing it frees that slot
    // and leaves the first open as it was, hence the count of 1.
    FileRequest second = h.open("DATA/R.TXT", kRO);
    ASSERT_EQ(h.close(second), 0);
    EXPECT_FALSE(h.driver.isServed(second.systemFileNumber));
    EXPECT_EQ(h.driver.servedCount(), 1U);
}

// The slot is given up once the file system has closed the file, not before. After a failed close
// the open may still be used, and without its slot its reads would return encrypted bytes.
TEST_F(ServedFiles, FailedFinalCloseKeepsTheSlot) {
    storeEncrypted("DATA/R.TXT", plainText(50));
    FileRequest file = h.open("DATA/R.TXT", kRO);
    h.fs.failWith = [](MemoryFileSystem::Entry, FileFunction f, const FileRequest&) {
        return f == FileFunction::Close ? EIO : 0;
    };
    EXPECT_EQ(h.close(file), EIO);
    EXPECT_TRUE(h.driver.isServed(file.systemFileNumber));
}

// Switching off affects opens made afterwards: they see stored bytes, and new files under DATA get
// no header. An open that is already served keeps its slot, because a program in the middle of a
// file must not see it change form.
TEST_F(ServedFiles, SwitchingOffStopsNewOpensButServedFilesGoOn) {
    const Bytes plain = plainText(80);
    const Bytes stored = storeEncrypted("DATA/R.TXT", plain);
    FileRequest served = h.open("DATA/R.TXT", kRO);
    platform::RegisterRecord off;
    off.ax = driver::kSwitchOffRequest;
    platform::ChannelMachine machine(off, {});
    (void)h.driver.onInterrupt(off, machine);

    FileRequest later = h.open("DATA/R.TXT", kRO);
    EXPECT_EQ(h.read(later, 0, 1000), stored);
    EXPECT_EQ(h.read(served, 0, 1000), plain);
    FileRequest created = h.create("DATA/NEW.TXT");
    EXPECT_TRUE(h.fs.files["DATA/NEW.TXT"].empty());
    EXPECT_FALSE(h.driver.isServed(created.systemFileNumber));
}

// A served open keeps the key it was made with. The new area has the same key name but another key
// text, so the key word alone is what refuses the second open.
TEST_F(ServedFiles, NewAreaDoesNotChangeTheKeyOfAServedFile) {
    const Bytes plain = plainText(80);
    storeEncrypted("DATA/R.TXT", plain);
    FileRequest served = h.open("DATA/R.TXT", kRO);
    AreaBuilder other;
    other.keyText("ANOTHER").keyName(kKeyName).app(0, "");
    h.load(other);
    EXPECT_EQ(h.read(served, 0, 1000), plain);
    int result = 0;
    (void)h.open("DATA/R.TXT", kRO, 0, DriverHarness::kPid, &result);
    EXPECT_EQ(result, platform::kAccessDenied);
}

// ------------------------------------------------------------ pending states

TEST_F(ServedFiles, PendingReadIsReportedAndNotDecrypted) {
    storeEncrypted("DATA/R.TXT", plainText(50));
    FileRequest file = h.open("DATA/R.TXT", kRO);
    // Set after the open, so that the driver could still read the header and serve the file. From
    // here on each read answers with a pending state.
    h.fs.failWith = [](MemoryFileSystem::Entry, FileFunction f, const FileRequest&) {
        return f == FileFunction::Read ? platform::kErrorUndefined : 0;
    };
    // The filler shows whether anything touched the buffer. With the read still pending, the bytes
    // in it are not yet the file's, and decrypting them would spoil whatever arrives later.
    Bytes buffer(10, 0xAA);
    file.position = 0;
    file.length = 10;
    file.data = buffer.data();
    EXPECT_EQ(h.driver.onRequest(FileFunction::Read, 3, file, h.fs), platform::kErrorUndefined);
    EXPECT_EQ(buffer, Bytes(10, 0xAA));
    EXPECT_EQ(h.messages.texts, std::vector<std::string>{std::string(texts::kReadPending)});
}

// By the time the file system answers that the write is pending, the data has been masked for
// storing. The caller must still find its plain text in the buffer, and the position must not
// move.
TEST_F(ServedFiles, PendingWriteIsReportedAndTheBufferRestored) {
    FileRequest file = h.create("DATA/NEW.TXT");
    h.fs.failWith = [](MemoryFileSystem::Entry, FileFunction f, const FileRequest&) {
        return f == FileFunction::Write ? platform::kErrorInProgress : 0;
    };
    Bytes data = drivertest::bytesOf("plain data");
    EXPECT_EQ(h.write(file, 0, data), platform::kErrorInProgress);
    EXPECT_EQ(data, drivertest::bytesOf("plain data"));
    EXPECT_EQ(file.position, 0);
    EXPECT_EQ(h.messages.texts, std::vector<std::string>{std::string(texts::kWritePending)});
}

// Brings up three messages in a fixed order: the refused key, the header that cannot be written,
// and the failed start. Caption, style and closing line breaks must be alike whichever path raised
// them.
TEST_F(ServedFiles, EveryMessageCarriesTheCaptionAndTheFourLineBreaks) {
    storeEncrypted("DATA/R.TXT", plainText(50), "ANOTHER");
    (void)h.open("DATA/R.TXT", kRO);
    // Lets reads through and fails the driver's own writes, so `create` gets as far as the header
    // before it goes wrong.
    h.fs.failWith = [](MemoryFileSystem::Entry e, FileFunction, const FileRequest&) {
        return e == MemoryFileSystem::Entry::WriteFile ? EIO : 0;
    };
    (void)h.create("DATA/NEW.TXT");
    h.driver.reportStartFailure();
    ASSERT_EQ(h.messages.texts.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(h.messages.captions[i], " KELDORAN (tm) ");
        EXPECT_EQ(h.messages.styles[i], 0x1000U);
        EXPECT_TRUE(h.messages.texts[i].ends_with("\x0A\x0D\x0A\x0D\x0A\x0D\x0A\x0D")) << h.messages.texts[i];
    }
    EXPECT_EQ(h.messages.texts[2], "KL.386 do not functioned.\n\r\n\r\n\r\n\r");
}

// -------------------------------------------------------------- markers

using Pids = std::vector<std::uint32_t>;

TEST_F(ServedFiles, MarkerFilesExemptTheirProcessUntilTheReleaseMarker) {
    // The exemption is decided at each open by the caller's process number. The test follows
    // process 20 through start marker, exempt opens and end marker, with 21 and 30 as outsiders.
    const Bytes plain = plainText(60);
    const Bytes stored = storeEncrypted("DATA/R.TXT", plain);
    int result = 0;
    (void)h.open("RWTKTGD.691", kRO, 0, 20, &result);
    EXPECT_EQ(result, ENOENT);  // the marker need not exist; the open goes on as it is
    EXPECT_EQ(h.driver.exemptProcesses(), Pids{20});

    FileRequest exempt = h.open("DATA/R.TXT", kRO, 0, 20);
    EXPECT_EQ(h.read(exempt, 0, 1000), stored);
    FileRequest other = h.open("DATA/R.TXT", kRO, 0, 21);
    EXPECT_EQ(h.read(other, 0, 1000), plain);
    // The exemption covers creating as well: the file gets no header although DATA is marked.
    FileRequest created = h.create("DATA/BY-EXEMPT.TXT", 20);
    EXPECT_FALSE(h.driver.isServed(created.systemFileNumber));

    (void)h.open("rwtktgd.690", kRO, 0, 30);  // another process's end marker
    EXPECT_EQ(h.driver.exemptProcesses(), Pids{20});
    (void)h.open("rwtktgd.690", kRO, 0, 20);
    EXPECT_TRUE(h.driver.exemptProcesses().empty());
    FileRequest again = h.open("DATA/R.TXT", kRO, 0, 20);
    EXPECT_EQ(h.read(again, 0, 1000), plain);
}

// Two programs on one mount: the second one's start and end, during the
// first one's run, leave the first exempt until its own end marker.
TEST_F(ServedFiles, EveryRunningProgramStaysExemptUntilItsOwnEndMarker) {
    const Bytes plain = plainText(60);
    const Bytes stored = storeEncrypted("DATA/R.TXT", plain);
    (void)h.open("RWTKTGD.691", kRO, 0, 20);
    (void)h.open("RWTKTGD.691", kRO, 0, 22);
    (void)h.open("RWTKTGD.691", kRO, 0, 22);  // twice is once
    EXPECT_EQ(h.driver.exemptProcesses(), (Pids{20, 22}));
    // Process 22 sees stored bytes until its own end marker and plain bytes in opens made after
    // it, while 20 goes on as before.
    FileRequest second = h.open("DATA/R.TXT", kRO, 0, 22);
    EXPECT_EQ(h.read(second, 0, 1000), stored);
    (void)h.open("RWTKTGD.690", kRO, 0, 22);

    EXPECT_EQ(h.driver.exemptProcesses(), Pids{20});
    FileRequest first = h.open("DATA/R.TXT", kRO, 0, 20);
    EXPECT_EQ(h.read(first, 0, 1000), stored);
    FileRequest other = h.open("DATA/R.TXT", kRO, 0, 22);
    EXPECT_EQ(h.read(other, 0, 1000), plain);
    // One exempt process is enough to make the view differ between programs. It is uniform again
    // once the last one has left the set.
    EXPECT_FALSE(h.driver.viewState().uniform);

    (void)h.open("RWTKTGD.690", kRO, 0, 20);
    EXPECT_TRUE(h.driver.exemptProcesses().empty());
    EXPECT_TRUE(h.driver.viewState().uniform);
}

// A program that ends without its end marker (killed, crashed) leaves the
// set as soon as that shows, and its number, reused, exempts nobody.
struct EndedCase {
    const char* name;
    bool numberReused;  // else no process has the number now
};

class EndedWithoutMarker : public ServedFiles, public testing::WithParamInterface<EndedCase> {};

// The process is gone without having said so, and the driver finds out when the number is used for
// another open. Both the set and the view must be up to date after that one open.
TEST_P(EndedWithoutMarker, TheProcessLeavesTheSet) {
    const Bytes plain = plainText(60);
    storeEncrypted("DATA/R.TXT", plain);
    // The start time has to be in place before the marker is opened. A process number alone cannot
    // tell the old process from a new one, but 1000 against 2000 can.
    h.processes.startTimes[20] = 1000;
    (void)h.open("RWTKTGD.691", kRO, 0, 20);
    ASSERT_EQ(h.driver.exemptProcesses(), Pids{20});

    if (GetParam().numberReused)
        h.processes.startTimes[20] = 2000;
    else
        h.processes.ended.insert(20);
    // Taken before the open, because the open itself is what drops the process and moves the
    // generation on.
    const std::uint64_t before = h.driver.viewState().generation;

    // The number's own opens are checked at once: a new process under it
    // sees files as everybody does.
    FileRequest reused = h.open("DATA/R.TXT", kRO, 0, 20);
    if (GetParam().numberReused) {
        EXPECT_EQ(h.read(reused, 0, 1000), plain);
    }
    EXPECT_TRUE(h.driver.exemptProcesses().empty());
    EXPECT_TRUE(h.driver.viewState().uniform);
    EXPECT_GT(h.driver.viewState().generation, before);
}

// The ended process does not have to come back for its entry to go: the start marker of 22 makes
// the driver drop 20 as well. The set then holds 22 alone, and its end marker leaves it empty.
TEST_P(EndedWithoutMarker, AnotherProgramsMarkerDropsIt) {
    h.processes.startTimes[20] = 1000;
    (void)h.open("RWTKTGD.691", kRO, 0, 20);
    if (GetParam().numberReused)
        h.processes.startTimes[20] = 2000;
    else
        h.processes.ended.insert(20);
    (void)h.open("RWTKTGD.691", kRO, 0, 22);
    EXPECT_EQ(h.driver.exemptProcesses(), Pids{22});
    (void)h.open("RWTKTGD.690", kRO, 0, 22);
    EXPECT_TRUE(h.driver.exemptProcesses().empty());
    EXPECT_TRUE(h.driver.viewState().uniform);
}

INSTANTIATE_TEST_SUITE_P(Processes, EndedWithoutMarker,
                         testing::Values(EndedCase{"NumberGone", false}, EndedCase{"NumberReused", true}),
                         testsupport::caseName);

// A process that cannot be looked up could not be told from a later one with the same number, so
// its marker is ignored rather than starting an exemption that nothing could end reliably.
TEST_F(ServedFiles, AStartMarkerOfAProcessThatCannotBeFoundExemptsNothing) {
    h.processes.ended.insert(20);
    (void)h.open("RWTKTGD.691", kRO, 0, 20);
    EXPECT_TRUE(h.driver.exemptProcesses().empty());
    EXPECT_TRUE(h.driver.viewState().uniform);
}

TEST_F(ServedFiles, MarkersCountOnlyAtTheRootOfTheMountsOwnLetter) {
    (void)h.open("SUB/RWTKTGD.691", kRO, 0, 20);
    EXPECT_TRUE(h.driver.exemptProcesses().empty());

    // Sends the marker to a mount with another drive number. It counts there too, so what matters
    // is the root of the mount the request came from and not one fixed letter.
    const platform::ParsedPath path = platform::ParsedPath::fromMountPath("/RWTKTGD.691");
    FileRequest request;
    request.systemFileNumber = h.nextNumber++;
    request.parsedPath = &path;
    request.caller.pid = 40;
    (void)h.driver.onRequest(FileFunction::Open, 4, request, h.fs);  // a mount lettered D
    EXPECT_EQ(h.driver.exemptProcesses(), Pids{40});
}

// With the service off there is nothing to be exempt from, and the marker open passes through
// without adding its process.
TEST_F(ServedFiles, MarkersAreSeenOnlyWhileTheServiceIsOn) {
    platform::RegisterRecord off;
    off.ax = driver::kSwitchOffRequest;
    platform::ChannelMachine machine(off, {});
    (void)h.driver.onInterrupt(off, machine);
    (void)h.open("RWTKTGD.691", kRO, 0, 20);
    EXPECT_TRUE(h.driver.exemptProcesses().empty());
}

// What the binding may cache: every process sees files alike while the
// service is on and none is exempt, and every change of how files are seen
// moves the generation on.
TEST_F(ServedFiles, TheViewIsUniformWhileNoProcessIsExemptAndMovesOnAtEachChange) {
    storeEncrypted("DATA/R.TXT", plainText(60));
    // Each state is kept as a copy, so it can be compared with later ones. The generation is
    // checked for growth alone: callers may rely on it moving, not on its value or step.
    const platform::ViewState start = h.driver.viewState();
    EXPECT_TRUE(start.uniform);
    EXPECT_TRUE(start.uniformBesideExempt);
    EXPECT_FALSE(h.open("DATA/R.TXT", kRO, 0, 20).callerOwnView);

    (void)h.open("RWTKTGD.691", kRO, 0, 20);
    const platform::ViewState exempt = h.driver.viewState();
    EXPECT_FALSE(exempt.uniform);
    EXPECT_TRUE(exempt.uniformBesideExempt) << "the others still see files alike";
    EXPECT_GT(exempt.generation, start.generation);
    // `callerOwnView` marks the single open whose caller sees the file differently from everybody
    // else. Process 21 gets no such mark at the same moment.
    EXPECT_TRUE(h.open("DATA/R.TXT", kRO, 0, 20).callerOwnView);
    EXPECT_FALSE(h.open("DATA/R.TXT", kRO, 0, 21).callerOwnView);

    (void)h.open("RWTKTGD.690", kRO, 0, 20);
    const platform::ViewState released = h.driver.viewState();
    EXPECT_TRUE(released.uniform);
    EXPECT_GT(released.generation, exempt.generation);

    platform::RegisterRecord off;
    off.ax = driver::kSwitchOffRequest;
    platform::ChannelMachine machine(off, {});
    (void)h.driver.onInterrupt(off, machine);
    const platform::ViewState switched = h.driver.viewState();
    EXPECT_FALSE(switched.uniform) << "opens served before the switch stay served";
    // Unlike with an exemption, the difference now lies between old and new opens and not between
    // processes, so leaving out the exempt ones does not make the view uniform.
    EXPECT_FALSE(switched.uniformBesideExempt);
    EXPECT_GT(switched.generation, released.generation);

    platform::RegisterRecord on;
    on.ax = driver::kSwitchRequest;
    on.bx = 0;  // BL 0: on
    platform::ChannelMachine onMachine(on, {});
    (void)h.driver.onInterrupt(on, onMachine);
    EXPECT_TRUE(h.driver.viewState().uniform);
    EXPECT_GT(h.driver.viewState().generation, switched.generation);
}

// --------------------------------------------------------------- stat (Linux)

class BytesHeader final : public platform::HeaderSource {
public:
    // Keeps a reference and no copy, so the bytes passed in must outlive this object.
    explicit BytesHeader(const Bytes& bytes) : m_bytes(bytes) {}
    std::size_t readStart(std::uint8_t* out, std::size_t count) override {
        ++reads;
        // Gives fewer bytes than asked for when the file is shorter than a header. The count
        // returned tells the driver how many are valid.
        const std::size_t n = std::min(count, m_bytes.size());
        std::copy_n(m_bytes.begin(), n, out);
        return n;
    }
    int reads = 0;

private:
    const Bytes& m_bytes;
};

// Size queries must agree with what an open would show, or a program would expect 40 bytes more or
// fewer than it can read. The same file therefore has two answers, 100 or 140, depending on who
// asks and through which open.
TEST_F(ServedFiles, StatShowsTheLogicalSizeOfFilesAnOpenWouldServe) {
    const Bytes mine = storeEncrypted("DATA/MINE.TXT", plainText(100));
    const Bytes other = storeEncrypted("DATA/OTHER.TXT", plainText(100), "ANOTHER");
    const Bytes program = storeEncrypted("DATA/X.EXE", plainText(100));
    const Bytes blowfish = withMark("RwTk4.00", 140);

    // Asks for a size as the file system binding would: path, caller, stored size and a source for
    // the header. A number of 0 means a query by path, and another number names the open it goes
    // through.
    const auto size = [&](const char* mountPath, const Bytes& stored, std::uint32_t pid = DriverHarness::kPid,
                          std::uint32_t number = 0) {
        const platform::ParsedPath path = platform::ParsedPath::fromMountPath(mountPath);
        platform::SizeQuery query;
        query.drive = 3;
        query.parsedPath = &path;
        query.caller.pid = pid;
        query.storedSize = static_cast<std::int64_t>(stored.size());
        query.systemFileNumber = number;
        BytesHeader header(stored);
        return h.driver.presentedSize(query, header);
    };
    EXPECT_EQ(size("DATA/MINE.TXT", mine), 100);
    EXPECT_EQ(size("DATA/OTHER.TXT", other), 140);
    EXPECT_EQ(size("DATA/X.EXE", program), 140);
    EXPECT_EQ(size("DATA/B.TXT", blowfish), 140);
    EXPECT_EQ(size("DATA/S.TXT", Bytes(39, 'x')), 39);

    // Opened before the marker and by a process that is not exempt, so this open is served. It is
    // used below to set the open against the caller.
    FileRequest served = h.open("DATA/MINE.TXT", kRO);
    (void)h.open("RWTKTGD.691", kRO, 0, 20);
    // By path the caller decides: process 20 is exempt and gets 140. Through the served open, that
    // open decides and the answer is 100, because its reads are decrypted whoever asks.
    EXPECT_EQ(size("DATA/MINE.TXT", mine, 20), 140);
    EXPECT_EQ(size("DATA/MINE.TXT", mine, 20, served.systemFileNumber), 100);  // through a served open
    FileRequest exemptOpen = h.open("DATA/MINE.TXT", kRO, 0, 20);
    EXPECT_EQ(size("DATA/MINE.TXT", mine, 20, exemptOpen.systemFileNumber), 140);

    platform::RegisterRecord off;
    off.ax = driver::kSwitchOffRequest;
    platform::ChannelMachine machine(off, {});
    (void)h.driver.onInterrupt(off, machine);
    // Process 21 was never exempt, but with the service off a new open would not be served, so a
    // query by path gives the stored size.
    EXPECT_EQ(size("DATA/MINE.TXT", mine, 21), 140);
}

// ------------------------------------------------------ designated application

Bytes programImage(std::size_t size) {
    // Fixed contents make the check value the same on each run. Values wrap at one byte: index 0
    // gives 5, index 1 gives 18, and index 20 gives 265, stored as 9.
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return bytes;
}

// Uses the driver's own calculation, fed from memory, so a designated value matches the image by
// construction. The tests are about what follows from a match or a mismatch, not about the sum
// itself.
driver::CheckValue checkValueOfImage(const Bytes& image) {
    driver::CheckValue value;
    EXPECT_TRUE(driver::checkValueOf(
        static_cast<std::int64_t>(image.size()),
        [&](std::int64_t at, std::uint8_t* out, std::size_t n, std::size_t& done) {
            const auto from = static_cast<std::size_t>(at);
            // The last block may be shorter than asked for, and `done` reports its real length.
            // The subtraction is unsigned and so relies on `at` lying within the image.
            done = std::min(n, image.size() - from);
            std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from), done, out);
            return true;
        },
        value));
    return value;
}

// Loads an area in which one program, EDIT.EXE, is designated. Until that program has been checked
// nobody gets plain text, and afterwards it alone does.
class DesignatedApplication : public ServedFiles {
protected:
    static constexpr std::uint32_t kEditPid = 70;
    static constexpr std::uint32_t kOtherPid = 71;

    void designate(const Bytes& image, bool matching, std::uint8_t options = 1) {
        driver::CheckValue value = checkValueOfImage(image);
        // One more than the right sum is enough to fail the check. The cast lets 65535 wrap to 0,
        // which still differs.
        if (!matching) value.sum = static_cast<std::uint16_t>(value.sum + 1);
        AreaBuilder area;
        area.keyText(kKey)
            .keyName(kKeyName)
            .app(options, "EDIT.EXE", value.sum, value.xorValue)
            .rules({{1, "C:\\DATA"}});
        // Replaces the area from `SetUp`, which designated no program. Key, key name and rule stay
        // the same, so any difference in what is served comes from the designation.
        h.load(area);
        // The path is in small letters and the designated name in capitals, so the driver has to
        // match the last part of the path without regard to case.
        h.processes.executables[kEditPid] = "/usr/local/bin/edit.exe";
        h.processes.executables[kOtherPid] = "/usr/bin/cat";
    }
};

TEST_F(DesignatedApplication, OpenOfTheProgramFileInTheMountVerifiesIt) {
    const Bytes image = programImage(5000);
    designate(image, true);
    h.fs.files["TOOLS/EDIT.EXE"] = image;
    const Bytes plain = plainText(40);
    const Bytes stored = storeEncrypted("DATA/R.TXT", plain);

    FileRequest before = h.open("DATA/R.TXT", kRO, 0, kOtherPid);
    EXPECT_EQ(h.read(before, 0, 1000), stored);  // nobody is verified yet

    // The program file is opened by another process on purpose. It is verified by its name and
    // contents, whoever opens it.
    FileRequest program = h.open("TOOLS/EDIT.EXE", kRO, 0, kOtherPid);
    ASSERT_EQ(program.error, 0);
    EXPECT_TRUE(h.driver.flags().test(StateFlag::AppVerified));
    // The check has read through the file on the driver's account. The program's own read must
    // still return the whole image from the start.
    EXPECT_EQ(h.read(program, 0, 10000), image);

    FileRequest byEdit = h.open("DATA/R.TXT", kRO, 0, kEditPid);
    EXPECT_EQ(h.read(byEdit, 0, 1000), plain);
    // Verification belongs to the driver as a whole, but the right to plain text stays with the
    // designated program. Another process still sees stored bytes.
    FileRequest byOther = h.open("DATA/R.TXT", kRO, 0, kOtherPid);
    EXPECT_EQ(h.read(byOther, 0, 1000), stored);
}

// A failed check turns the service off for everybody instead of merely leaving the program
// unverified. After that even EDIT.EXE sees the stored bytes.
TEST_F(DesignatedApplication, ProgramFileThatFailsItsCheckStopsTheService) {
    const Bytes image = programImage(4096);
    designate(image, false);
    h.fs.files["TOOLS/EDIT.EXE"] = image;
    FileRequest program = h.open("TOOLS/EDIT.EXE", kRO, 0, kOtherPid);
    EXPECT_EQ(program.error, 0);  // the open itself stands
    EXPECT_FALSE(h.driver.flags().test(StateFlag::Active));
    EXPECT_FALSE(h.driver.flags().test(StateFlag::AppVerified));
    EXPECT_EQ(h.messages.texts, std::vector<std::string>{std::string(texts::kInvalidApplication)});
    const Bytes stored = storeEncrypted("DATA/R.TXT", plainText(40));
    FileRequest byEdit = h.open("DATA/R.TXT", kRO, 0, kEditPid);
    EXPECT_EQ(h.read(byEdit, 0, 1000), stored);
}

TEST_F(DesignatedApplication, ExecutableOfTheRunningProcessStandsInForItsProgramFile) {
    const Bytes image = programImage(10000);
    designate(image, true);
    // No copy of the program lies in the mount this time. The driver has to find the caller's
    // executable through its process number and read the image from there.
    h.processes.images["/usr/local/bin/edit.exe"] = image;
    const Bytes plain = plainText(40);
    const Bytes stored = storeEncrypted("DATA/R.TXT", plain);

    FileRequest byOther = h.open("DATA/R.TXT", kRO, 0, kOtherPid);
    EXPECT_EQ(h.read(byOther, 0, 1000), stored);
    EXPECT_EQ(h.processes.imageOpens, 0);  // only the designated program is checked

    FileRequest byEdit = h.open("DATA/R.TXT", kRO, 0, kEditPid);
    EXPECT_TRUE(h.driver.flags().test(StateFlag::AppVerified));
    EXPECT_EQ(h.read(byEdit, 0, 1000), plain);
    // The 10000 bytes take two reads, so the image is checked in blocks and is not expected to
    // arrive in one piece.
    EXPECT_EQ(h.processes.imageReads, 2);
    (void)h.open("DATA/R.TXT", kRO, 0, kEditPid);
    EXPECT_EQ(h.processes.imageOpens, 1);  // once verified, not again
}

// Same outcome as with a program file in the mount, but found while opening a data file. The open
// itself is not refused; it goes on and shows the stored bytes.
TEST_F(DesignatedApplication, ExecutableThatFailsItsCheckStopsTheService) {
    const Bytes image = programImage(300);
    designate(image, false);
    h.processes.images["/usr/local/bin/edit.exe"] = image;
    const Bytes stored = storeEncrypted("DATA/R.TXT", plainText(40));
    FileRequest byEdit = h.open("DATA/R.TXT", kRO, 0, kEditPid);
    EXPECT_EQ(h.read(byEdit, 0, 1000), stored);
    EXPECT_FALSE(h.driver.flags().test(StateFlag::Active));
    EXPECT_EQ(h.messages.texts, std::vector<std::string>{std::string(texts::kInvalidApplication)});
}

// An image that cannot be read proves neither a match nor a mismatch. The program is not verified,
// but the service stays on and no message appears, unlike after a failed check.
TEST_F(DesignatedApplication, UnreadableExecutableChangesNothing) {
    designate(programImage(300), true);
    const Bytes stored = storeEncrypted("DATA/R.TXT", plainText(40));
    FileRequest byEdit = h.open("DATA/R.TXT", kRO, 0, kEditPid);  // no image to read
    EXPECT_EQ(h.read(byEdit, 0, 1000), stored);
    EXPECT_TRUE(h.driver.flags().test(StateFlag::Active));
    EXPECT_FALSE(h.driver.flags().test(StateFlag::AppVerified));
    EXPECT_TRUE(h.messages.texts.empty());
}

TEST_F(DesignatedApplication, NewLoadClearsTheVerification) {
    const Bytes image = programImage(300);
    designate(image, true);
    h.processes.images["/usr/local/bin/edit.exe"] = image;
    (void)h.open("DATA/ANY.TXT", kRO, 0, kEditPid);
    // The open above names a file that was not stored. The check is about the caller, so it takes
    // place all the same.
    ASSERT_TRUE(h.driver.flags().test(StateFlag::AppVerified));
    // The same area once more: the flag is cleared by the load itself, not by a change in the
    // designated program.
    designate(image, true);
    EXPECT_FALSE(h.driver.flags().test(StateFlag::AppVerified));
}

// ------------------------------------------------------------ monitor mode

// The monitor's real-mode memory: one 64 KiB segment holding its data area
// (flags at offset 132) and, where the word at 0x18F points, its
// communication area.
class FakeMonitor final : public platform::MonitorLink {
public:
    static constexpr std::uint16_t kSegment = 0x5000;
    static constexpr std::uint16_t kDataArea = 0x0100;
    static constexpr std::uint16_t kArea = 0x2000;

    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(0x10000, 0);
    bool present = true;
    // When false, the flag byte alone cannot be mapped while the rest of the memory still can.
    bool flagsReadable = true;

    explicit FakeMonitor(const AreaBuilder& area) {
        // The monitor stores the area's address with a bias added, and the driver has to take it
        // off again. The word lies low byte first at 0x18F and 0x190.
        const std::uint16_t word = kArea + driver::kMonitorAreaBias;
        memory[0x18F] = static_cast<std::uint8_t>(word & 0xFF);
        memory[0x190] = static_cast<std::uint8_t>(word >> 8);
        std::copy(area.bytes.begin(), area.bytes.end(), memory.begin() + kArea);
    }
    // May be called after start-up as well. The driver reads the byte from this memory at each
    // load, so the change takes effect with the next one.
    void setPrivileged(bool on) { memory[kDataArea + 132] = on ? 0x40 : 0x00; }

    // Returns true even without a monitor, but then leaves the registers as they were. The driver
    // must look for the answer in `ax` and not rely on the call having gone through.
    bool callTgd(platform::RegisterRecord& regs) override {
        if (present && regs.ax == driver::kMonitorRequest) {
            regs.ax = driver::kMonitorAnswer;
            regs.es = kSegment;
            regs.di = kDataArea;
        }
        return true;
    }
    std::uint8_t* mapRealPtr(std::uint16_t segment, std::uint16_t offset) override {
        // Returns null for the flag byte on request, and below for any other segment or an absent
        // monitor. Elsewhere the pointer leads into `memory` itself, so later changes there are
        // visible through it.
        if (!flagsReadable && offset == kDataArea + 132) return nullptr;
        return present && segment == kSegment ? memory.data() + offset : nullptr;
    }
};

// Given as a word and not derived from a key text, so files for these tests are encrypted by word.
constexpr std::uint16_t kMonitorWord = 0x9C35;

// Byte 39 gives the level, 3 here. The second list holds one attribute for each rule: the first
// entry has the driver's bit and the second does not, so the rule for C:\NOT must be dropped.
AreaBuilder monitorArea() {
    AreaBuilder area;
    area.keyWord(kMonitorWord)
        .keyName("@TGD")
        .byte(39, 3)
        .app(0, "")
        .monitorRules({{1, "C:\\DATA"}, {1, "C:\\NOT"}}, {0x20, 0x00});
    return area;
}

TEST_F(ServedFiles, MonitorAreaServesFilesOfTheMonitorsKeyAndGroup) {
    // Uses a harness of its own, because the fixture's already had an area loaded in `SetUp`. From
    // the fixture it needs the oracle. The area now comes from the monitor's memory during
    // `startUp`.
    DriverHarness m;
    FakeMonitor monitor(monitorArea());
    m.driver.startUp(&monitor);
    ASSERT_TRUE(m.driver.flags().test(StateFlag::MonitorPresent));
    ASSERT_TRUE(m.driver.flags().test(StateFlag::Active));
    EXPECT_EQ(m.driver.level(), 3);

    // The program encrypts with the monitor's key word and its group as level.
    const Bytes plain = plainText(500);
    m.fs.files["DATA/R.TXT"] = oracle.encryptedFile(plain, kMonitorWord, "@TGD", 3);
    FileRequest file = m.open("DATA/R.TXT", kRO);
    ASSERT_EQ(file.error, 0);
    EXPECT_EQ(m.read(file, 0, 1000), plain);

    // A new file stores the word as the monitor gave it, and the body as the
    // library encrypts with that word and level.
    FileRequest created = m.create("DATA/NEW.TXT");
    Bytes data = plainText(333, 9);
    ASSERT_EQ(m.write(created, 0, data), 0);
    const Bytes& stored = m.fs.files["DATA/NEW.TXT"];
    // Header byte 24 must hold the level and bytes 28 and 29 the key word, low byte first. An open
    // compares these with the loaded area, so a wrong value would make the driver refuse its own
    // file.
    EXPECT_EQ(stored[24], 3);
    EXPECT_EQ(stored[28] | (stored[29] << 8), kMonitorWord);
    EXPECT_EQ(Bytes(stored.begin() + 40, stored.end()), oracle.encryptByWord(data, kMonitorWord, 3));

    // The entry without the driver's attribute is gone.
    FileRequest notMarked = m.create("NOT/NEW.TXT");
    EXPECT_FALSE(m.driver.isServed(notMarked.systemFileNumber));
}

TEST(DriverStartUp, PrivilegedMonitorLeavesTheServiceOff) {
    DriverHarness h;
    FakeMonitor monitor(monitorArea());
    // Must come before `startUp`, which reads the bit while loading the area.
    monitor.setPrivileged(true);
    h.driver.startUp(&monitor);
    EXPECT_TRUE(h.driver.flags().test(StateFlag::MonitorPresent));
    EXPECT_FALSE(h.driver.flags().test(StateFlag::Active));
    // The area was copied: a switch request turns the service on with it.
    platform::RegisterRecord on;
    // `bx` is left at its initial zero, which asks for the service to be switched on.
    on.ax = driver::kSwitchRequest;
    platform::ChannelMachine machine(on, {});
    (void)h.driver.onInterrupt(on, machine);
    EXPECT_TRUE(h.driver.flags().test(StateFlag::Active));
    EXPECT_EQ(h.driver.level(), 0);  // the load stopped before the level was taken
}

// If the privilege cannot be determined, the driver acts as if it were set: the monitor counts as
// present, but the service stays off.
TEST(DriverStartUp, MonitorWhosePrivilegeCannotBeReadLeavesTheServiceOff) {
    DriverHarness h;
    FakeMonitor monitor(monitorArea());
    monitor.flagsReadable = false;
    h.driver.startUp(&monitor);
    EXPECT_TRUE(h.driver.flags().test(StateFlag::MonitorPresent));
    EXPECT_FALSE(h.driver.flags().test(StateFlag::Active));
}

TEST(DriverStartUp, WithoutTheMonitorTheServiceIsOffAndLibraryFormHolds) {
    DriverHarness h;
    FakeMonitor monitor(monitorArea());
    // The monitor call still returns, but with no answer in the registers, so the driver finds no
    // monitor and takes no area from its memory.
    monitor.present = false;
    h.driver.startUp(&monitor);
    EXPECT_FALSE(h.driver.flags().test(StateFlag::MonitorPresent));
    EXPECT_FALSE(h.driver.flags().test(StateFlag::Active));
    DriverHarness none;
    // A null link is allowed and means there is no monitor to ask. The flag byte of 0 shows that
    // start-up set no state at all.
    none.driver.startUp(nullptr);
    EXPECT_EQ(none.driver.flags().byte(), 0);
}

// The bit is read anew at each load and not remembered from start-up, so it works in both
// directions: the first load with it set turns the service off, and the next one with it cleared
// turns it on again.
TEST(DriverStartUp, LaterLoadsInMonitorModeReadThePrivilegeBit) {
    DriverHarness h;
    FakeMonitor monitor(monitorArea());
    h.driver.startUp(&monitor);
    ASSERT_TRUE(h.driver.flags().test(StateFlag::Active));
    monitor.setPrivileged(true);
    h.load(monitorArea());
    EXPECT_FALSE(h.driver.flags().test(StateFlag::Active));
    monitor.setPrivileged(false);
    h.load(monitorArea());
    EXPECT_TRUE(h.driver.flags().test(StateFlag::Active));
}

}  // namespace
