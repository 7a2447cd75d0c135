/*
 * Checks how message texts are replaced from a catalogue and how the catalogue's file is found.
 * The lookup cases load text straight from memory and ask for one entry; the file tests go through
 * the disk loader and end in the same lookup. A text without an entry comes back unchanged, so a
 * missing or unreadable catalogue is no error. The remaining tests cover the path rules: an
 * explicit setting is used as given, otherwise the program's own path gets the extension MSG.
 */
#include "program/core/MessageCatalogue.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using core::MessageCatalogue;

// One catalogue text and one lookup: what the lookup gives.
struct LookupCase {
    const char* name;
    std::string catalogue;
    std::string text;
    std::string expected;
};

class CatalogueLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(CatalogueLookup, GivesTheEntryTextOrTheTextItself) {
    MessageCatalogue catalogue;
    catalogue.loadText(GetParam().catalogue);
    EXPECT_EQ(catalogue.TranslateText(GetParam().text), GetParam().expected);
}

// Pads the key with blanks to 20 characters so that the text starts in column 21: "Exit" gets 16
// blanks. A key longer than 20 would be cut by the resize.
std::string col21(const std::string& key, const std::string& text) {
    std::string line = key;
    line.resize(20, ' ');
    return line + text;
}

// Keys match without regard to case, and blanks around the text are dropped while tabs stay. The
// limit of 255 counts the whole line: 20 columns of key leave 255 - 20 = 235 of the 300 letters. A
// text of 26 letters cannot equal a key field of 20, so it comes back as it was. The junk case
// gives its length, 6, because the zero byte inside would otherwise end the string early.
INSTANTIATE_TEST_SUITE_P(
    Lines, CatalogueLookup,
    ::testing::Values(
        LookupCase{"LowerCaseKeyPaddedToColumn20", col21("file not found !", "  Datei fehlt !  ") + "\n",
                   "File Not Found !", "Datei fehlt !"},
        LookupCase{"NoEntryLeavesTheText", col21("Other", "x") + "\n", "File Not Found !", "File Not Found !"},
        LookupCase{"BlankInColumn1IsAComment", " " + col21("Halvoren", "Brand") + "\n", "Halvoren", "Halvoren"},
        LookupCase{"DigitInColumn1IsAComment", "1" + col21("alvoren", "Brand") + "\n", "1alvoren", "1alvoren"},
        LookupCase{"SemicolonInColumn1IsAComment", ";" + col21("Halvoren", "Brand") + "\n", ";Halvoren",
                   ";Halvoren"},
        LookupCase{"AmpersandStartsAnEntry", col21("&OK", "&Gut") + "\n", "&ok", "&Gut"},
        LookupCase{"FirstOfTwoEntriesWins", col21("Exit", "First") + "\n" + col21("EXIT", "Second") + "\n", "Exit",
                   "First"},
        LookupCase{"LineOf20CharactersGivesEmptyText", col21("Help", "") + "\n", "Help", ""},
        LookupCase{"ShortLineGivesEmptyText", "Help\n", "Help", ""},
        LookupCase{"TextLongerThan20NeverMatches", "Abcdefghijklmnopqrstuvwxyz replaced\n",
                   "Abcdefghijklmnopqrstuvwxyz", "Abcdefghijklmnopqrstuvwxyz"},
        LookupCase{"TabsCountAsText", col21("Exit", "\tGo\t") + "\n", "Exit", "\tGo\t"},
        LookupCase{"CrLfLineEndIsNotText", col21("Exit", "Ende") + "\r\n", "Exit", "Ende"},
        LookupCase{"LastLineWithoutLineEnd", col21("Exit", "Ende"), "Exit", "Ende"},
        LookupCase{"OnlyThe255FirstCharactersCount", col21("Exit", std::string(300, 'y')) + "\n", "Exit",
                   std::string(235, 'y')},
        LookupCase{"BinaryJunkIsIgnored", std::string("\x01\xff\x00zz\n", 6) + col21("Exit", "Ende") + "\n", "Exit",
                   "Ende"},
        LookupCase{"EmptyCatalogue", "", "Exit", "Exit"}),
    testsupport::caseName);

TEST(MessageCatalogueFile, MissingFileGivesTheTextsAsWritten) {
    testsupport::TempDir dir;
    MessageCatalogue catalogue;
    catalogue.LoadMessageCatalogue(dir.file("nothing.MSG"));
    EXPECT_TRUE(catalogue.empty());
    EXPECT_EQ(catalogue.TranslateText("Exit"), "Exit");
}

TEST(MessageCatalogueFile, LoadsEntriesFromDisk) {
    testsupport::TempDir dir;
    // The entry is written in mixed case and asked for in capitals, so the match without regard to
    // case is checked for a catalogue from disk too.
    testsupport::writeFile(dir.file("tessaro.MSG"), testsupport::bytesOf(col21("Halvoren", "Halvoren Gold") + "\n"));
    MessageCatalogue catalogue;
    catalogue.LoadMessageCatalogue(dir.file("tessaro.MSG"));
    EXPECT_EQ(catalogue.TranslateText("HALVOREN"), "Halvoren Gold");
}

// On Linux a directory can be opened for reading and fails only at the read, so this takes another
// way through the loader than a missing file does.
TEST(MessageCatalogueFile, ADirectoryInItsPlaceIsNoCatalogue) {
    testsupport::TempDir dir;
    MessageCatalogue catalogue;
    catalogue.LoadMessageCatalogue(dir.path().string());
    EXPECT_EQ(catalogue.TranslateText("Exit"), "Exit");
}

struct ExtCase {
    const char* name;
    const char* path;
    const char* ext;
    const char* expected;
};

class ProgramFileExtension : public ::testing::TestWithParam<ExtCase> {};

TEST_P(ProgramFileExtension, ReplacesTheExtensionOfTheLastName) {
    EXPECT_EQ(core::ProgramFileWithExt(GetParam().path, GetParam().ext), GetParam().expected);
}

// The new extension is put in capitals and cut to four characters, so "abcdef" becomes "ABCD".
// Only a dot after the last slash starts an extension: the one in "v1.2" stays, and MSG is added
// at the end.
INSTANTIATE_TEST_SUITE_P(
    Paths, ProgramFileExtension,
    ::testing::Values(ExtCase{"NoExtension", "/opt/bin/tessaro", "msg", "/opt/bin/tessaro.MSG"},
                      ExtCase{"WithExtension", "/opt/bin/tessaro.exe", "MSG", "/opt/bin/tessaro.MSG"},
                      ExtCase{"DotInDirectoryOnly", "/opt/v1.2/tessaro", "msg", "/opt/v1.2/tessaro.MSG"},
                      ExtCase{"ExtensionCutToFour", "/a/b.c", "abcdef", "/a/b.ABCD"}),
    testsupport::caseName);

// A null setting and an empty one both count as not set, so the caller can hand over the result of
// an environment lookup unchecked.
TEST(CatalogueLocation, SettingWinsOverTheProgramPath) {
    EXPECT_EQ(core::catalogueLocation("/etc/tessaro/de.MSG", "/opt/bin/tessaro"), "/etc/tessaro/de.MSG");
    EXPECT_EQ(core::catalogueLocation("", "/opt/bin/tessaro"), "/opt/bin/tessaro.MSG");
    EXPECT_EQ(core::catalogueLocation(nullptr, "/opt/bin/tessaro"), "/opt/bin/tessaro.MSG");
}

}  // namespace
