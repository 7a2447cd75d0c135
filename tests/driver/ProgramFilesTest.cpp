/*
 * Tests the driver's extension test, its cut of program names, the check value over a program
 * file, and the table that ties file numbers to slots and key copies. The check value is computed
 * through a read callback, so ProgramFile plays the disk: it records the reads and recomputes the
 * expected value from its own bytes. The table tests follow one cycle: allocate gives a free slot,
 * assign ties a number and key to it, find looks the number up, and release frees the slot.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "driver/ProgramFiles.h"
#include "driver/ServedFileTable.h"
#include "tests/support/CaseName.h"

namespace {

struct ExtensionCase {
    const char* name;
    const char* file;
    bool program;
};

class ProgramExtension : public testing::TestWithParam<ExtensionCase> {};

// Longer extensions are judged by their first three characters, so "a.comx" counts as "com", while
// "a.co" is too short to match. In "setup.exe.txt" the text after the last dot is "txt", and "EXE"
// has no dot, so neither is a program.
TEST_P(ProgramExtension, ByTheFirstThreeCharactersAfterTheLastDot) {
    EXPECT_EQ(driver::isProgramExtension(std::string_view(GetParam().file)), GetParam().program);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ProgramExtension,
    testing::Values(ExtensionCase{"Exe", "x.exe", true}, ExtensionCase{"Overlay", "a.ovl", true},
                    ExtensionCase{"MixedCaseDll", "b.Dll", true}, ExtensionCase{"Bat", "c.bat", true},
                    ExtensionCase{"Com", "d.com", true}, ExtensionCase{"Sys", "E.SYS", true},
                    ExtensionCase{"TwoLetters", "a.co", false}, ExtensionCase{"LongerCountsByThree", "a.comx", true},
                    ExtensionCase{"LastDotCounts", "setup.exe.txt", false}, ExtensionCase{"NoDot", "EXE", false},
                    ExtensionCase{"EndsWithDot", "a.", false}, ExtensionCase{"Empty", "", false},
                    ExtensionCase{"Document", "report.doc", false}),
    testsupport::caseName);

// A directory called bin.exe does not make notes.txt a program. The root has no last element and
// gives false.
TEST(ProgramExtension, LooksAtTheLastElementOfThePath) {
    EXPECT_TRUE(driver::isProgramExtension(platform::ParsedPath::fromMountPath("/dir.txt/run.exe")));
    EXPECT_FALSE(driver::isProgramExtension(platform::ParsedPath::fromMountPath("/bin.exe/notes.txt")));
    EXPECT_FALSE(driver::isProgramExtension(platform::ParsedPath::fromMountPath("/")));
}

// What follows the last '\' or '/' is the name, and a text without a separator is taken whole.
// Twelve characters fit "EXPLORER.EXE" exactly, while "libreoffice-writer" ends at the hyphen.
// requestProgramNameOf cuts the same way and gives upper case.
TEST(ProgramName, LastComponentCutToTwelveCharacters) {
    EXPECT_EQ(driver::programNameOf("C:\\WINDOWS\\EXPLORER.EXE"), "EXPLORER.EXE");
    EXPECT_EQ(driver::programNameOf("/usr/bin/libreoffice-writer"), "libreoffice-");
    EXPECT_EQ(driver::programNameOf("PLAIN"), "PLAIN");
    EXPECT_EQ(driver::requestProgramNameOf("/usr/lib/x86_64/Nautilus"), "NAUTILUS");
    EXPECT_EQ(driver::requestProgramNameOf("/opt/gnome-desktop-thumbnailer"), "GNOME-DESKTO");
}

// A program file whose byte i is i * 7 + 3, read the way the check reads.
struct ProgramFile {
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::int64_t, std::size_t>> reads;

    explicit ProgramFile(std::size_t size) : bytes(size) {
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    // The return value tells whether the read worked, and done how many bytes were delivered,
    // which is fewer than count near the end of the file: a request for 4096 bytes at 0 of a
    // 100-byte file sets done to 100. Position and count are recorded as asked, before that
    // shortening.
    bool readAt(std::int64_t position, std::uint8_t* out, std::size_t count, std::size_t& done) {
        reads.emplace_back(position, count);
        const auto at = static_cast<std::size_t>(position);
        done = at >= bytes.size() ? 0 : std::min(count, bytes.size() - at);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), done, out);
        return true;
    }
    // The range is half open: over(904, 4096) adds bytes 904 to 4095.
    driver::CheckValue over(std::size_t from, std::size_t to) const {
        driver::CheckValue value;
        value.add(bytes.data() + from, to - from);
        return value;
    }
};

struct CheckCase {
    const char* name;
    std::size_t size;
    // One read covers a file of up to 4096 bytes; a longer one takes a second read for its tail.
    std::size_t reads;
};

class ApplicationCheckValue : public testing::TestWithParam<CheckCase> {};

TEST_P(ApplicationCheckValue, CountsTheFirstAndLast4096Bytes) {
    ProgramFile file(GetParam().size);
    driver::CheckValue value;
    ASSERT_TRUE(driver::checkValueOf(
        static_cast<std::int64_t>(file.bytes.size()), [&](auto&&... args) { return file.readAt(args...); }, value));
    EXPECT_EQ(file.reads.size(), GetParam().reads);

    driver::CheckValue expected = file.over(0, std::min<std::size_t>(4096, file.bytes.size()));
    // Sums merge modulo 65536 and XOR values by XOR, so the two portions can be computed apart and
    // joined. The tail starts at 904 for 5000 bytes and at 5904 for 10000. At exactly 4096 head
    // and tail would be the same bytes, which must count once.
    if (file.bytes.size() > 4096) {
        const driver::CheckValue tail = file.over(file.bytes.size() - 4096, file.bytes.size());
        expected.sum = static_cast<std::uint16_t>(expected.sum + tail.sum);
        expected.xorValue = static_cast<std::uint8_t>(expected.xorValue ^ tail.xorValue);
    }
    EXPECT_EQ(value.sum, expected.sum);
    EXPECT_EQ(value.xorValue, expected.xorValue);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ApplicationCheckValue,
                         testing::Values(CheckCase{"Small", 100, 1}, CheckCase{"Exactly4096", 4096, 1},
                                         CheckCase{"OverlappingPortions5000", 5000, 2},
                                         CheckCase{"MiddleLeftOut10000", 10000, 2}),
                         testsupport::caseName);

TEST(ApplicationCheckValue, OverlapCountsTwiceAndTheMiddleNotAtAll) {
    ProgramFile overlapping(5000);
    driver::CheckValue value;
    ASSERT_TRUE(driver::checkValueOf(
        5000, [&](auto&&... a) { return overlapping.readAt(a...); }, value));
    // Bytes 904..4095 are in both portions.
    const driver::CheckValue whole = overlapping.over(0, 5000);
    // The whole file counts this range once already; adding it again gives the double count that
    // the two overlapping reads produce.
    const driver::CheckValue twice = overlapping.over(904, 4096);
    EXPECT_EQ(value.sum, static_cast<std::uint16_t>(whole.sum + twice.sum));
    EXPECT_EQ(value.xorValue, static_cast<std::uint8_t>(whole.xorValue ^ twice.xorValue));
    EXPECT_EQ(overlapping.reads[1].first, 904);

    ProgramFile gapped(10000);
    ASSERT_TRUE(driver::checkValueOf(
        10000, [&](auto&&... a) { return gapped.readAt(a...); }, value));
    // The portions of 10000 bytes are 0..4095 and 5904..9999, so index 5000 falls in the gap.
    gapped.bytes[5000] ^= 0xFF;  // a middle byte changes nothing
    driver::CheckValue again;
    ASSERT_TRUE(driver::checkValueOf(
        10000, [&](auto&&... a) { return gapped.readAt(a...); }, again));
    EXPECT_EQ(again.sum, value.sum);
    // Index 9999 closes the tail portion; flipping its bits turns the byte from 108 into 147.
    gapped.bytes[9999] ^= 0xFF;  // the last byte does
    ASSERT_TRUE(driver::checkValueOf(
        10000, [&](auto&&... a) { return gapped.readAt(a...); }, again));
    EXPECT_NE(again.sum, value.sum);
}

// The 77 set beforehand must survive: a failed read makes checkValueOf return false without
// writing a partial sum to the caller's value.
TEST(ApplicationCheckValue, ReadErrorGivesNoValue) {
    driver::CheckValue value;
    value.sum = 77;
    EXPECT_FALSE(driver::checkValueOf(
        10000, [](std::int64_t, std::uint8_t*, std::size_t, std::size_t&) { return false; }, value));
    EXPECT_EQ(value.sum, 77);
}

// ------------------------------------------------------ served-file table

// Tables of several limits: the first segment's edge, one slot past it, and
// more than the old platform's 100 slots.
class ServedFileTableLimit : public testing::TestWithParam<std::size_t> {};

// Slots are handed out in order from 0, so number n lands in slot n - 1. The first key byte is n
// modulo 256, for example 1 for n = 257, and shows that a key stays with its slot while the table
// grows.
TEST_P(ServedFileTableLimit, HoldsItsLimitThenNoneAndFindsEverySlot) {
    const std::size_t limit = GetParam();
    driver::ServedFileTable table(limit);
    for (std::uint32_t n = 1; n <= limit; ++n) {
        const auto slot = table.allocate();
        ASSERT_TRUE(slot) << n;
        table.assign(*slot, n, driver::KeyCopy{static_cast<std::uint8_t>(n)});
    }
    EXPECT_FALSE(table.allocate());
    EXPECT_EQ(table.servedCount(), limit);
    for (std::uint32_t n = 1; n <= limit; ++n) {
        const auto slot = table.find(n);
        ASSERT_EQ(slot, std::optional<std::size_t>(n - 1)) << n;
        EXPECT_EQ(table.keyOf(*slot)[0], static_cast<std::uint8_t>(n));
    }
    // The last slot freed is taken again, and nothing more.
    table.release(limit - 1);
    EXPECT_EQ(table.allocate(), std::optional<std::size_t>(limit - 1));
    // Assigning fills the freed slot, so the table is back at its limit and the next allocate must
    // give none.
    table.assign(limit - 1, 99999, driver::KeyCopy{});
    EXPECT_FALSE(table.allocate());
}

INSTANTIATE_TEST_SUITE_P(Limits, ServedFileTableLimit, testing::Values(1, 100, 128, 129, 1000, 5000),
                         testsupport::numberedName("Limit"));

TEST(ServedFileTable, DefaultTableHoldsFarMoreFilesThanTheOldHundred) {
    driver::ServedFileTable table;
    for (std::uint32_t n = 1; n <= 3000; ++n) {
        const auto slot = table.allocate();
        ASSERT_TRUE(slot) << n;
        table.assign(*slot, n, driver::KeyCopy{});
    }
    EXPECT_EQ(table.servedCount(), 3000U);
    EXPECT_EQ(table.find(2999), std::optional<std::size_t>(2998));
    EXPECT_GE(table.limit(), std::size_t{1} << 20);
}

// Finders on other threads while the table grows never see a number that
// was not assigned, and always find what was assigned before they looked.
TEST(ServedFileTable, FindersRaceWithGrowth) {
    driver::ServedFileTable table(4000);
    std::atomic<std::uint32_t> assigned{0};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread finder([&] {
        while (!done.load()) {
            // The counter is raised after assign has returned, so a number read here must already
            // be in the table: reading 500 means that find(500) has to give slot 499. Zero means
            // that nothing is assigned yet.
            const std::uint32_t upTo = assigned.load();
            if (upTo > 0 && table.find(upTo) != std::optional<std::size_t>(upTo - 1)) ++wrong;
            if (table.find(100000)) ++wrong;  // never assigned
        }
    });
    for (std::uint32_t n = 1; n <= 4000; ++n) {
        table.assign(*table.allocate(), n, driver::KeyCopy{});
        assigned.store(n);
    }
    // Must come before join, since the finder loops until it sees done.
    done.store(true);
    finder.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Numbers 4 and 2 sit in slots 3 and 1. Slot 3 is freed first, yet allocate returns 1, the lowest
// free slot. Allocating alone does not bring number 2 back, and number 5 keeps slot 4, so a
// release moves no other entry.
TEST(ServedFileTable, ReleasedSlotIsTheFirstFreeOneAgain) {
    driver::ServedFileTable table;
    for (std::uint32_t n = 1; n <= 5; ++n) table.assign(*table.allocate(), n, driver::KeyCopy{});
    table.release(*table.find(4));
    table.release(*table.find(2));
    EXPECT_EQ(table.allocate(), std::optional<std::size_t>(1));
    EXPECT_FALSE(table.find(2));
    EXPECT_EQ(table.find(5), std::optional<std::size_t>(4));
}

TEST(ServedFileTable, NumberZeroIsNeverFound) {
    driver::ServedFileTable table;
    EXPECT_FALSE(table.find(0));
    table.assign(*table.allocate(), 9, driver::KeyCopy{1, 2});
    EXPECT_FALSE(table.find(0));
    // The slot is remembered before the release, because the number no longer leads to it
    // afterwards, while keyOf can still read the freed slot.
    const std::size_t slot = *table.find(9);
    EXPECT_EQ(table.keyOf(slot)[1], 2);
    table.release(slot);
    EXPECT_EQ(table.keyOf(slot)[1], 0);  // the key copy is wiped
}

}  // namespace
