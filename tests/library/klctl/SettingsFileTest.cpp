/*
 * Checks the way from the text of a settings file to the binary settings block. Most tests take
 * the same two steps: parseSettings fills a Settings or reports a line and a message, then
 * buildBlock lays the Settings out as bytes, which are compared at fixed offsets. The head is 8
 * marker bytes, 16 of key, 16 of key name, then the application's options and check values up to
 * byte 43; the application name starts at 44 and the rules follow its zero byte. Bad lines are
 * refused in the first step, while rules that outgrow the block are refused in the second.
 */
#include "library/klctl/SettingsFile.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using klctl::buildBlock;
using klctl::ParseError;
using klctl::parseSettings;
using klctl::Settings;
using klctl::SettingsBlock;

// The paths mix cases and slashes; the block must hold one form of them, so C:/Data comes out as
// C:\DATA.
constexpr const char* kFile =
    "# kl386 settings\n"
    "key = \"open sesame\"\n"
    "key-name = PROJECTS\n"
    "\n"
    "encrypt = C:/Data\n"
    "exclude = c:\\data\\public\n"
    "encrypt-names = C:\\MAIL\\*.msg\n";

TEST(SettingsFile, BecomesTheCommunicationAreaLayout) {
    Settings settings;
    ParseError error;
    ASSERT_TRUE(parseSettings(kFile, settings, error)) << error.message;
    SettingsBlock block;
    std::string message;
    ASSERT_TRUE(buildBlock(settings, block, message)) << message;

    EXPECT_EQ(std::memcmp(block.data(), "RwTk3.00", 8), 0);
    EXPECT_EQ(std::memcmp(block.data() + 8, "OPEN SESAME     ", 16), 0)
        << "the key text is upper-cased and blank-padded to 16 as the key book keeps it";
    // An eight-character name is followed by eight zero bytes, not by blanks as the key is.
    EXPECT_EQ(std::memcmp(block.data() + 24, "PROJECTS\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(block[40], 0);  // no designated application
    EXPECT_EQ(block[44], 0);  // empty application name
    // Each rule is a kind byte, the upper-cased pattern and a zero: 0x01 for encrypt, 0x00 for
    // exclude, 0x03 for encrypt-names. The literals are split because \x01C would be read as one
    // longer hex escape. The explicit length keeps the inner zeros: 9 + 16 + 15 bytes of rules and
    // the end mark make 41, and the 42nd is the literal's own terminator, so one zero after the
    // mark is compared too.
    const std::string rules("\x01" "C:\\DATA\0" "\x00" "C:\\DATA\\PUBLIC\0" "\x03" "C:\\MAIL\\*.MSG\0" "\xFF", 42);
    EXPECT_EQ(std::memcmp(block.data() + 45, rules.data(), rules.size()), 0);
    for (std::size_t i = 45 + rules.size(); i < block.size(); ++i) ASSERT_EQ(block[i], 0) << i;
}

TEST(SettingsFile, ByteOrderMarkAndWindowsLineEndsAreTakenAsAnEditorWritesThem) {
    // Left in, the mark would become part of the first setting's name and each carriage return
    // part of a value.
    const std::string windows = "\xEF\xBB\xBFkey = \"open sesame\"\r\nkey-name = PROJECTS\r\nencrypt = C:\\DATA\r\n";
    Settings settings;
    ParseError error;
    ASSERT_TRUE(parseSettings(windows, settings, error)) << error.line << ": " << error.message;
    SettingsBlock block;
    std::string message;
    ASSERT_TRUE(buildBlock(settings, block, message)) << message;
    EXPECT_EQ(std::memcmp(block.data() + 8, "OPEN SESAME     ", 16), 0);
    EXPECT_EQ(std::memcmp(block.data() + 24, "PROJECTS", 8), 0);
    const std::string rules("\x01" "C:\\DATA\0" "\xFF", 10);
    EXPECT_EQ(std::memcmp(block.data() + 45, rules.data(), rules.size()), 0);
}

TEST(SettingsFile, ShortKeyNameIsBlankPaddedToEight) {
    Settings settings;
    ParseError error;
    ASSERT_TRUE(parseSettings("key = kiwi\nkey-name = AB\n", settings, error));
    SettingsBlock block;
    std::string message;
    ASSERT_TRUE(buildBlock(settings, block, message));
    // Two letters, six blanks and then a zero: the padding stops at the eighth byte.
    EXPECT_EQ(std::memcmp(block.data() + 24, "AB      \0", 9), 0);
    EXPECT_EQ(block[45], 0xFF) << "no rule: the end mark follows the empty name";
}

TEST(SettingsFile, ApplicationGetsItsUpperCasedNameAndOptions) {
    Settings settings;
    ParseError error;
    ASSERT_TRUE(parseSettings("key = kiwi\nkey-name = N\napplication = /usr/bin/gnome-text-editor\n"
                              "application-check = 0x1234 0x56\n",
                              settings, error));
    // Only the last part of the path counts, cut to 12 characters.
    EXPECT_EQ(settings.appName, "GNOME-TEXT-E");
    // There is no application-options line, yet the value is 1, against 0 in a block that names no
    // application.
    EXPECT_EQ(settings.appOptions, 1);
    SettingsBlock block;
    std::string message;
    ASSERT_TRUE(buildBlock(settings, block, message));
    EXPECT_EQ(block[40], 1);
    // 0x1234 is stored low byte first in bytes 41 and 42; the second number takes the single byte
    // 43.
    EXPECT_EQ(block[41], 0x34);
    EXPECT_EQ(block[42], 0x12);
    EXPECT_EQ(block[43], 0x56);
    EXPECT_EQ(std::memcmp(block.data() + 44, "GNOME-TEXT-E\0\xFF", 14), 0);
}

struct BadSettings {
    const char* name;
    const char* text;
    // Counted from 1; 0 when the error is something the whole text lacks, which belongs to no
    // line.
    int line;
};

class SettingsFileErrors : public testing::TestWithParam<BadSettings> {};

TEST_P(SettingsFileErrors, AreReportedWithTheirLineAndWithoutTheKey) {
    Settings settings;
    ParseError error;
    EXPECT_FALSE(parseSettings(GetParam().text, settings, error));
    EXPECT_EQ(error.line, GetParam().line);
    EXPECT_FALSE(error.message.empty());
    // The cases that give a key build it from hunter2, so a message that quotes the value fails
    // here.
    EXPECT_EQ(error.message.find("hunter2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsFileErrors,
    testing::Values(BadSettings{"NoKey", "key-name = N\n", 0},
                    BadSettings{"NoKeyName", "key = hunter2\n", 0},
                    BadSettings{"KeyTooLong", "key-name = N\nkey = hunter2hunter2hunter2\n", 2},
                    BadSettings{"KeyNameTooLong", "key = hunter2\nkey-name = NINECHARS\n", 2},
                    BadSettings{"KeyNameOfTheMonitor", "key = hunter2\nkey-name = @TGD0001\n", 2},
                    BadSettings{"NoEquals", "key = hunter2\nkey-name = N\nencrypt C:\\X\n", 3},
                    BadSettings{"UnknownSetting", "key = hunter2\ncolour = blue\n", 2},
                    BadSettings{"EmptyPattern", "key = hunter2\nkey-name = N\nencrypt =\n", 3},
                    BadSettings{"CheckOutOfRange", "key = hunter2\napplication-check = 70000 1\n", 2},
                    BadSettings{"CheckWithoutXor", "key = hunter2\napplication-check = 5\n", 2},
                    BadSettings{"OptionsWithoutApplication", "key = hunter2\nkey-name = N\napplication-options = 3\n", 0}),
    testsupport::caseName);

// The key is a value the key book could hold: 4 to 16 characters as
// written, blanks between quotes counted, as the new-key dialog and
// tessaro-keys take them. A shorter one names no book key and is the user's
// mistake; the block gets the book's form of an accepted one.
struct KeyLength {
    const char* name;
    const char* line;    // as written in the file
    const char* stored;  // the block's 16 key bytes, or nullptr when refused
};

class SettingsKeyLength : public testing::TestWithParam<KeyLength> {};

TEST_P(SettingsKeyLength, FollowsTheKeyBooksRule) {
    const KeyLength& c = GetParam();
    Settings settings;
    ParseError error;
    const bool parsed = parseSettings(std::string("# the key\n") + c.line + "\nkey-name = N\n", settings, error);
    if (c.stored == nullptr) {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(error.line, 2);
        EXPECT_EQ(error.message, "the key must have 4 to 16 characters, as a key book value has");
        return;
    }
    ASSERT_TRUE(parsed) << error.line << ": " << error.message;
    SettingsBlock block;
    std::string message;
    ASSERT_TRUE(buildBlock(settings, block, message)) << message;
    // The key bytes have no terminator, hence the length of 16. The stored text must spell out its
    // trailing blanks, or the two strings differ.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + 8, 16), c.stored);
}

// Blanks outside quotes are dropped before the count, so abc among blanks has 3 characters and is
// refused, while the quoted hi with two blanks has 4 and passes. In the block those two blanks
// look the same as the padding.
INSTANTIATE_TEST_SUITE_P(Keys, SettingsKeyLength,
                         testing::Values(KeyLength{"Empty", "key = \"\"", nullptr},
                                         KeyLength{"OneCharacter", "key = k", nullptr},
                                         KeyLength{"TwoCharacters", "key = hi", nullptr},
                                         KeyLength{"ThreeCharacters", "key = abc", nullptr},
                                         KeyLength{"ThreeAfterTheBlanksAroundAreTaken", "key =   abc   ", nullptr},
                                         KeyLength{"FourCharacters", "key = abcd", "ABCD            "},
                                         KeyLength{"FourWithQuotedBlanks", "key = \"hi  \"", "HI              "},
                                         KeyLength{"SixteenCharacters", "key = 0123456789abcdef", "0123456789ABCDEF"},
                                         KeyLength{"SeventeenCharacters", "key = 0123456789abcdefg", nullptr}),
                         testsupport::caseName);

TEST(SettingsFile, RulesThatDoNotFitTheAreaAreRefused) {
    std::string text = "key = kiwi\nkey-name = N\n";
    // Each pattern has at least 33 characters, 35 bytes with its kind byte and zero, so 300 of
    // them need more than 10,000 bytes. Parsing has no such limit and must succeed.
    for (int i = 0; i < 300; ++i) text += "encrypt = C:\\A RATHER LONG DIRECTORY NAME " + std::to_string(i) + "\n";
    Settings settings;
    ParseError error;
    ASSERT_TRUE(parseSettings(text, settings, error));
    SettingsBlock block;
    std::string message;
    EXPECT_FALSE(buildBlock(settings, block, message));
    EXPECT_NE(message.find("4096"), std::string::npos);
}

}  // namespace
