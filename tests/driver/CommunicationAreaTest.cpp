/*
 * Loads hand-built memory blocks into a CommunicationArea and checks what it then reports. The
 * load copies a block first and judges it afterwards, so a refused block still shows its contents.
 * The library form has flags and a pattern per rule; the monitor form adds an attribute byte, can
 * carry a level in byte 39 and drops rules while loading. Some builder calls overwrite bytes set
 * by others, so their order matters.
 */
#include <gtest/gtest.h>

#include "driver/CommunicationArea.h"
#include "tests/driver/DriverFixtures.h"
#include "tests/support/CaseName.h"

namespace {

using driver::AreaForm;
using driver::CommunicationArea;
using drivertest::AreaBuilder;
using Outcome = CommunicationArea::LoadOutcome;

std::vector<std::pair<std::uint8_t, std::string>> rulesOf(const CommunicationArea& area, AreaForm form) {
    std::vector<std::pair<std::uint8_t, std::string>> rules;
    // The pattern is copied into a string of its own, so the list can be compared after the walk
    // has ended.
    area.forEachRule(form, [&](const driver::RuleEntry& e) { rules.emplace_back(e.flags, std::string(e.pattern)); });
    return rules;
}

TEST(CommunicationArea, PlaceholderServesNoProgram) {
    const CommunicationArea area;
    EXPECT_NE(area.appOptions(), 0);
    // No program name and no path component holds a separator.
    EXPECT_NE(area.appName().find('\\'), std::string_view::npos);
    EXPECT_TRUE(rulesOf(area, AreaForm::Library).empty());
}

TEST(CommunicationArea, LibraryFormKeepsKeyTextAndRules) {
    CommunicationArea area;
    AreaBuilder block;
    block.keyText("SECRET").keyName("REPORTS").app(1, "EDIT.EXE", 0x1234, 0x56).rules({{1, "C:\\DATA"}, {0, "X"}});
    ASSERT_EQ(area.load(block.bytes, AreaForm::Library, false), Outcome::Accepted);
    EXPECT_EQ(area.level(), 0);
    EXPECT_EQ(area.appOptions(), 1);
    EXPECT_EQ(area.appSum(), 0x1234);
    EXPECT_EQ(area.appXor(), 0x56);
    EXPECT_EQ(area.appName(), "EDIT.EXE");
    // The name starts at 44 and takes eight characters and a zero, so the rules begin at 53.
    EXPECT_EQ(area.ruleListOffset(), 44U + 9U);
    const driver::KeyName expectedName{'R', 'E', 'P', 'O', 'R', 'T', 'S'};
    EXPECT_EQ(area.templateKeyName(), expectedName);
    EXPECT_EQ(rulesOf(area, AreaForm::Library),
              (std::vector<std::pair<std::uint8_t, std::string>>{{1, "C:\\DATA"}, {0, "X"}}));
}

TEST(CommunicationArea, WrongMarkIsCopiedButRefusedAndKeepsTheTemplateName) {
    CommunicationArea area;
    AreaBuilder good;
    good.keyName("FIRST");
    ASSERT_EQ(area.load(good.bytes, AreaForm::Library, false), Outcome::Accepted);
    AreaBuilder bad;
    bad.mark("RwTk4.00").keyName("SECOND").app(0, "NEW");
    EXPECT_EQ(area.load(bad.bytes, AreaForm::Library, false), Outcome::WrongMark);
    EXPECT_EQ(area.appName(), "NEW");  // the contents are in place
    // The template name is taken only from an accepted block, so it is still FIRST.
    EXPECT_EQ(area.templateKeyName()[0], 'F');
}

TEST(CommunicationArea, SecondLoadAloneCounts) {
    CommunicationArea area;
    AreaBuilder first;
    first.keyText("ONE").app(1, "A.EXE").rules({{1, "C:\\ONE"}});
    AreaBuilder second;
    // The empty name puts this list at offset 45, while the first block's list began at 50.
    // Nothing of the old list may show through.
    second.keyText("TWO").app(0, "").rules({{1, "C:\\TWO"}});
    ASSERT_EQ(area.load(first.bytes, AreaForm::Library, false), Outcome::Accepted);
    ASSERT_EQ(area.load(second.bytes, AreaForm::Library, false), Outcome::Accepted);
    EXPECT_EQ(area.areaKey()[0], 'T');
    EXPECT_EQ(area.appOptions(), 0);
    EXPECT_EQ(rulesOf(area, AreaForm::Library), (std::vector<std::pair<std::uint8_t, std::string>>{{1, "C:\\TWO"}}));
}

TEST(CommunicationArea, AppNameOfTwoHundredBytesPutsTheRulesAt244) {
    CommunicationArea area;
    AreaBuilder block;
    // Two hundred bytes fill the name field from 44 to 243 without a terminator, so the list
    // starts at 244 and no zero is skipped.
    block.app(1, std::string(200, 'N'));
    block.rulesAt(244, {{1, "C:\\R"}}, std::nullopt);
    ASSERT_EQ(area.load(block.bytes, AreaForm::Library, false), Outcome::Accepted);
    EXPECT_EQ(area.appName().size(), 200U);
    EXPECT_EQ(area.ruleListOffset(), 244U);
    EXPECT_EQ(rulesOf(area, AreaForm::Library), (std::vector<std::pair<std::uint8_t, std::string>>{{1, "C:\\R"}}));
}

TEST(CommunicationArea, RuleWithoutTerminatorInsideTheAreaEndsTheList) {
    CommunicationArea area;
    AreaBuilder block;
    block.app(0, "").rules({{1, "C:\\A"}});
    // Flags, four pattern characters and a zero lead from 45 to 51, where the end mark stands. It
    // is replaced by the flags of a second rule and the rest is filled with text, so neither a
    // zero nor an end mark follows and the reader must stop at the end of the area.
    const std::size_t end = block.ruleStart() + 1 + 4 + 1;
    block.byte(end, 1);
    std::fill(block.bytes.begin() + static_cast<std::ptrdiff_t>(end) + 1, block.bytes.end(), 'Z');
    ASSERT_EQ(area.load(block.bytes, AreaForm::Library, false), Outcome::Accepted);
    EXPECT_EQ(rulesOf(area, AreaForm::Library), (std::vector<std::pair<std::uint8_t, std::string>>{{1, "C:\\A"}}));
}

struct RotationCase {
    const char* name;
    std::uint8_t levelByte;
    // The level modulo 16, since 16 single turns bring a 16-bit word back to itself; level 19
    // therefore turns by 3.
    unsigned turn;
};

class MonitorKeyRotation : public testing::TestWithParam<RotationCase> {};

TEST_P(MonitorKeyRotation, TakesTheLevelFromByte39AndTurnsTheWord) {
    CommunicationArea area;
    AreaBuilder block;
    // The call for byte 39 must follow keyName, which clears bytes 24 to 39 and would wipe the
    // level.
    block.keyWord(0x8421).keyName("@TGD").byte(39, GetParam().levelByte).app(0, "");
    ASSERT_EQ(area.load(block.bytes, AreaForm::Monitor, false), Outcome::Accepted);
    EXPECT_EQ(area.level(), GetParam().levelByte);
    EXPECT_EQ(area.bytes()[39], 0);
    // For a turn of 3 the left shift leaves 0x2108 in the low 16 bits and the top three bits come
    // back as 4, together 0x210C. A turn of 1 gives 0x0843.
    const auto expected =
        static_cast<std::uint16_t>((0x8421U << GetParam().turn) | (0x8421U >> (16 - GetParam().turn)));
    EXPECT_EQ(area.areaKey()[0] | (area.areaKey()[1] << 8), expected);
    EXPECT_EQ(area.templateKeyName()[15], 0);  // byte 39 was cleared before the copy
}

INSTANTIATE_TEST_SUITE_P(Levels, MonitorKeyRotation,
                         testing::Values(RotationCase{"Three", 3, 3}, RotationCase{"Nineteen", 19, 3},
                                         RotationCase{"One", 1, 1}),
                         testsupport::caseName);

TEST(CommunicationArea, MonitorKeyWithoutTgdNameKeepsItsWordAndLevelZero) {
    CommunicationArea area;
    AreaBuilder block;
    block.keyWord(0x8421).keyName("@OTHER").byte(39, 3).app(0, "");
    ASSERT_EQ(area.load(block.bytes, AreaForm::Monitor, false), Outcome::Accepted);
    EXPECT_EQ(area.level(), 0);
    // Byte 39 is taken as a level under the @TGD name; under this name it stays in place as part
    // of the name field.
    EXPECT_EQ(area.bytes()[39], 3);
    EXPECT_EQ(area.areaKey()[0] | (area.areaKey()[1] << 8), 0x8421);
}

TEST(CommunicationArea, PrivilegedMonitorStopsTheLoadAfterTheCopy) {
    CommunicationArea area;
    AreaBuilder block;
    block.keyWord(0x0001).keyName("@TGD").byte(39, 3).app(0, "OTHER");
    EXPECT_EQ(area.load(block.bytes, AreaForm::Monitor, true), Outcome::MonitorPrivileged);
    // The copy comes before the privilege check, so the new name is visible after the refusal.
    EXPECT_EQ(area.appName(), "OTHER");
    EXPECT_EQ(area.level(), 0);      // not taken
    EXPECT_EQ(area.bytes()[39], 3);  // not cleared
    // In library form the privilege bit plays no part.
    EXPECT_EQ(area.load(block.bytes, AreaForm::Library, true), Outcome::Accepted);
}

TEST(CommunicationArea, MonitorFormDropsEntriesNotMeantForTheDriver) {
    CommunicationArea area;
    AreaBuilder block;
    block.keyName("@TGD").app(0, "").monitorRules({{1, "C:\\KEEP"}, {1, "C:\\DROP"}, {0, "C:\\KEEP\\NOT"}},
                                                  {0x20, 0x10, 0x21});
    ASSERT_EQ(area.load(block.bytes, AreaForm::Monitor, false), Outcome::Accepted);
    // The attributes 0x20 and 0x21 have bit 0x20 and their rules stay; 0x10 lacks it and its rule
    // goes.
    EXPECT_EQ(rulesOf(area, AreaForm::Monitor),
              (std::vector<std::pair<std::uint8_t, std::string>>{{1, "C:\\KEEP"}, {0, "C:\\KEEP\\NOT"}}));
    // The list is closed with two end marks right after the kept entries.
    const std::size_t end = area.ruleListOffset() + (2 + 8) + (2 + 12);
    // The list starts at 45 and the kept entries take 10 and 14 bytes, so the marks stand at 69
    // and 70. This holds only if the last entry was moved up over the dropped one.
    EXPECT_EQ(area.bytes()[end], 0xFF);
    EXPECT_EQ(area.bytes()[end + 1], 0xFF);
}

TEST(CommunicationArea, LibraryBlockReadInMonitorFormIsJudgedByThePatternsFirstCharacter) {
    CommunicationArea area;
    AreaBuilder block;
    // Library form: flags, pattern. Read as monitor form the pattern's first
    // character is the attribute: 'c' (0x63) has bit 0x20, 'C' (0x43) has not.
    block.app(0, "").rules({{1, "c:\\LOWER"}, {1, "C:\\UPPER"}});
    ASSERT_EQ(area.load(block.bytes, AreaForm::Monitor, false), Outcome::Accepted);
    // The first character was used up as the attribute, so the kept pattern begins at the colon.
    EXPECT_EQ(rulesOf(area, AreaForm::Monitor), (std::vector<std::pair<std::uint8_t, std::string>>{{1, ":\\LOWER"}}));
}

}  // namespace
