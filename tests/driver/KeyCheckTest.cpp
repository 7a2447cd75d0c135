/*
 * Checks when the driver takes a file header's key for the key of its own area. Each row of the
 * table gives a header name, level and word, the area's key name and form, and the expected
 * answer. The test turns the first part into a 40-byte header and the rest into the driver's side
 * of the comparison, then passes both to headerKeyMatches. Level and current word on the driver's
 * side are not in the table: they follow from the form.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "driver/Driver.h"
#include "library/src/WordCipher.h"
#include "tests/support/CaseName.h"

namespace {

using driver::AreaForm;

// headerLevel and headerWord are written into the header unchanged, so a row can make either one
// disagree with what the form leads the test to expect.
struct KeyCase {
    const char* name;
    const char* headerName;  // up to 16 bytes, zero-padded
    const char* areaName;
    std::uint8_t headerLevel;
    std::uint16_t headerWord;
    AreaForm form;
    bool matches;
};

// Turned left by 3 bits, 0x1357 becomes 0x9AB8. The two values have to differ, or the rows with
// the stored and the already turned word could not give opposite answers.
constexpr std::uint16_t kWord = 0x1357;
constexpr std::uint8_t kLevel = 3;

// The mark fills bytes 0 to 7, the name 8 to 23, the level byte 24, and the word bytes 28 and 29,
// low byte first: 0x1357 is stored as 57 13. Bytes not set here stay zero. The name is cut at 16
// so that it cannot run into the level, and a full name has no terminator.
std::array<std::uint8_t, 40> headerOf(const KeyCase& c) {
    std::array<std::uint8_t, 40> header{};
    std::memcpy(header.data(), "RwTk3.00", 8);
    std::memcpy(header.data() + 8, c.headerName, std::min<std::size_t>(std::strlen(c.headerName), 16));
    header[24] = c.headerLevel;
    header[28] = static_cast<std::uint8_t>(c.headerWord & 0xFF);
    header[29] = static_cast<std::uint8_t>(c.headerWord >> 8);
    return header;
}

class HeaderKeyCheck : public testing::TestWithParam<KeyCase> {};

TEST_P(HeaderKeyCheck, ComparesNameLevelAndWord) {
    const KeyCase& c = GetParam();
    driver::KeyName expected{};
    // The array starts zeroed, so short names are zero-padded as in the header. "REPORT" and
    // "REPORTS" then differ in the seventh byte, zero against 'S'.
    std::memcpy(expected.data(), c.areaName, std::min<std::size_t>(std::strlen(c.areaName), 16));
    // In monitor form the current word is the stored one turned by the level.
    const std::uint16_t current = c.form == AreaForm::Monitor ? korveld::rotateLeft16(kWord, kLevel) : kWord;
    const std::uint8_t level = c.form == AreaForm::Monitor ? kLevel : 0;
    EXPECT_EQ(driver::headerKeyMatches(headerOf(c).data(), expected, level, current, c.form), c.matches);
}

// Most failing rows change one thing against a matching row, such as kWord ^ 1, which is 0x1356.
// Names that both begin with '@' match even when the rest differs, but "@TGD" does not match
// "TGD".
INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderKeyCheck,
    testing::Values(KeyCase{"SameKey", "REPORTS", "REPORTS", 0, kWord, AreaForm::Library, true},
                    KeyCase{"AllSixteenCharacters", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", 0, kWord, AreaForm::Library,
                            true},
                    KeyCase{"SixteenthCharacterCountsInLibraryForm", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOQ", 0, kWord,
                            AreaForm::Library, false},
                    KeyCase{"SixteenthCharacterIgnoredInMonitorForm", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOQ", kLevel,
                            kWord, AreaForm::Monitor, true},
                    KeyCase{"ShorterHeaderName", "REPORT", "REPORTS", 0, kWord, AreaForm::Library, false},
                    KeyCase{"LongerHeaderName", "REPORTSX", "REPORTS", 0, kWord, AreaForm::Library, false},
                    KeyCase{"BothMonitorNames", "@TGD", "@OTHER", 0, kWord, AreaForm::Library, true},
                    KeyCase{"OnlyOneMonitorName", "@TGD", "TGD", 0, kWord, AreaForm::Library, false},
                    KeyCase{"OtherLevel", "REPORTS", "REPORTS", 1, kWord, AreaForm::Library, false},
                    KeyCase{"OtherWord", "REPORTS", "REPORTS", 0, kWord ^ 1, AreaForm::Library, false},
                    KeyCase{"MonitorWordTurnedByTheLevel", "@TGD", "@TGD", kLevel, kWord, AreaForm::Monitor, true},
                    KeyCase{"MonitorWordAlreadyTurned", "@TGD", "@TGD", kLevel, korveld::rotateLeft16(kWord, kLevel),
                            AreaForm::Monitor, false}),
    testsupport::caseName);

}  // namespace
