// A new user's way through the command line, from an empty home directory:
// create a key file, add a key, encrypt every .txt file of a directory, read
// the report, decrypt them again. Only the built programs are used, with the
// settings' defaults where the user would leave them.

#include "library/include/korveld.h"
#include "tests/interop/InteropFixture.h"

#include <filesystem>
#include <sys/stat.h>

namespace interop {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Runs the key tool and the main program one after the other against a fresh docs directory and
// judges them by exit code, report text, file marks and file bytes. The constructor lays out the
// files and records their contents, and each test then calls makeKeyBook() before any encryption,
// since /K=HARBOUR needs that key in the book. The map behind environment() is the shared state: a
// password changed there is meant for the runs that follow. Comparing with the recorded bytes
// shows both that a round trip restored a file and that a run left it alone.
class CommandLineJourney : public InteropTest {
protected:
    CommandLineJourney() {
        // No TESSARO_KEY_FILE: the key book goes to the user's data directory.
        environment().erase("TESSARO_KEY_FILE");
        environment()["TESSARO_PASSWORD"] = "Anchor7";
        std::filesystem::create_directories(work("docs/sub"));
        writeFile(work("docs/report.txt"), readFile(golden("plain.txt")));
        writeFile(work("docs/large.txt"), testsupport::patternBytes(30001, 7));
        writeFile(work("docs/empty.txt"), {});
        writeFile(work("docs/notes.md"), testsupport::bytesOf("not a text file by its name\n"));
        writeFile(work("docs/.hidden.txt"), testsupport::bytesOf("hidden\n"));
        writeFile(work("docs/sub/inner.txt"), testsupport::bytesOf("in a sub-directory\n"));
        // Must come after all the writes above and before a program runs, as these bytes are the
        // reference for unchanged().
        for (const char* name : kAll) m_before[name] = readFile(work(std::string("docs/") + name));
    }

    // A failed ASSERT leaves only this function, not the calling test.
    void makeKeyBook() {
        const ToolResult init = tool("tessaro-keys", {"init"});
        ASSERT_EQ(init.exitCode, 0) << describe(init);
        const ToolResult add = tool("tessaro-keys", {"add", "harbour"}, "harbour lights\n");
        ASSERT_EQ(add.exitCode, 0) << describe(add);
        const ToolResult list = tool("tessaro-keys", {"list"});
        ASSERT_EQ(list.exitCode, 0) << describe(list);
        // The key was added as "harbour", so this also checks that names are listed in capitals.
        EXPECT_NE(list.output.find("HARBOUR"), std::string::npos) << list.output;
        EXPECT_EQ(list.output.find("LIGHTS"), std::string::npos) << "values only on request";
    }
    std::string keyFile() const { return home.file("data/tessaro/KEYS.DAT"); }
    Bytes current(const std::string& name) const { return readFile(work("docs/" + name)); }
    // The map is const here, so at() is needed; it throws for a name that is not in kAll.
    bool unchanged(const std::string& name) const { return current(name) == m_before.at(name); }

    // Paths relative to docs. A file created in the constructor but not listed here has no
    // recorded contents to compare with.
    static constexpr const char* kAll[] = {"report.txt", "large.txt", "empty.txt", "notes.md", ".hidden.txt",
                                           "sub/inner.txt"};
    std::map<std::string, Bytes> m_before;
};

TEST_F(CommandLineJourney, NewUserEncryptsEveryTextFileReadsTheReportAndDecryptsThem) {
    makeKeyBook();
    struct stat st {};
    ASSERT_EQ(::stat(keyFile().c_str(), &st), 0) << "the key book lies in the data directory";
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable by its owner only";

    const ToolResult encrypt = tessaro({"/E", "/K=HARBOUR", "docs/*.txt"}, work());
    const std::string report = readText(work("tessaro.rep"));
    // The empty file cannot be encrypted: it is reported, the rest is done.
    EXPECT_EQ(encrypt.exitCode, 1) << describe(encrypt, work("tessaro.rep"));
    EXPECT_NE(report.find("Parameters: /E /K=HARBOUR docs/*.txt"), std::string::npos) << report;
    // The three are report.txt, large.txt and empty.txt; the pattern passes over notes.md, the
    // hidden file and the sub-directory.
    EXPECT_NE(report.find("3 Files Found."), std::string::npos) << report;
    EXPECT_NE(report.find("empty.txt"), std::string::npos) << report;
    // Files that went well are not named. The echoed parameters hold only the pattern, so a match
    // could not come from there.
    EXPECT_EQ(report.find("report.txt"), std::string::npos) << report;
    EXPECT_EQ(report.find("large.txt"), std::string::npos) << report;
    for (const char* name : {"report.txt", "large.txt"}) {
        const std::string path = work(std::string("docs/") + name);
        EXPECT_EQ(CHECKMARK(path.c_str()), KORVELD_MARK_BLOWFISH) << name << ": the command line encrypts with Blowfish";
        // The name is padded with blanks to eight characters: seven letters and one space.
        EXPECT_EQ(keyNameOf(path).substr(0, 8), "HARBOUR ") << name;
    }
    for (const char* name : {"empty.txt", "notes.md", ".hidden.txt", "sub/inner.txt"})
        EXPECT_TRUE(unchanged(name)) << name;
    for (const auto& entry : std::filesystem::directory_iterator(work("docs")))
        EXPECT_NE(entry.path().extension(), ".dec") << "backup left: " << entry.path();

    // The library reads what the program wrote, with the key as the book holds it.
    EXPECT_EQ(decryptWithLibrary(work("docs/large.txt"), work("scratch"), kGoldenKeyText, 0), m_before["large.txt"]);

    const ToolResult decrypt = tessaro({"/D", "docs/report.txt", "docs/large.txt"}, work());
    ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, work("tessaro.rep"));
    const std::string after = readText(work("tessaro.rep"));
    EXPECT_EQ(after.substr(0, report.size()), report) << "the report is appended to";
    // Searching from the old length on keeps the first run's text from satisfying these checks.
    EXPECT_NE(after.find("Parameters: /D docs/report.txt docs/large.txt", report.size()), std::string::npos) << after;
    EXPECT_NE(after.find("2 Files Found.", report.size()), std::string::npos) << after;
    for (const char* name : kAll) EXPECT_TRUE(unchanged(name)) << name;
}

TEST_F(CommandLineJourney, FileThatCannotBeChangedIsReportedAndTheOthersAreDone) {
    makeKeyBook();
    testsupport::setMode(work("docs/report.txt"), 0444);
    const ToolResult encrypt = tessaro({"/E", "/K=HARBOUR", "docs/*.txt"}, work());
    // The empty file alone already gives exit code 1 for this pattern, so the report checks below
    // are what tie the failure to the read-only file.
    EXPECT_EQ(encrypt.exitCode, 1) << describe(encrypt, work("tessaro.rep"));
    const std::string report = readText(work("tessaro.rep"));
    EXPECT_NE(report.find(work("docs/report.txt")), std::string::npos) << "messages begin with the path:\n" << report;
    EXPECT_NE(report.find("Read-Only File"), std::string::npos) << report;
    EXPECT_TRUE(unchanged("report.txt"));
    EXPECT_EQ(CHECKMARK(work("docs/large.txt").c_str()), KORVELD_MARK_BLOWFISH);

    // Decrypting with another user's password: the login fails, nothing changes.
    const Bytes encrypted = current("large.txt");
    environment()["TESSARO_PASSWORD"] = "wrong";
    const ToolResult wrong = tessaro({"/D", "docs/large.txt"}, work());
    EXPECT_EQ(wrong.exitCode, 1) << describe(wrong, work("tessaro.rep"));
    // Compared with the encrypted bytes, because unchanged() would compare with the plain text.
    EXPECT_EQ(current("large.txt"), encrypted);
}

TEST_F(CommandLineJourney, KeyAddedWithTheToolDecryptsAfterAPasswordChange) {
    makeKeyBook();
    // Encrypted before the password changes, so the decryption below depends on the key surviving
    // that change.
    ASSERT_EQ(tessaro({"/E", "/K=HARBOUR", "docs/large.txt"}, work()).exitCode, 0);
    environment()["TESSARO_NEW_PASSWORD"] = "NewTide";
    const ToolResult passwd = tool("tessaro-keys", {"passwd"});
    ASSERT_EQ(passwd.exitCode, 0) << describe(passwd);
    // Set as "NewTide" but given in small letters: the login must ignore case.
    environment()["TESSARO_PASSWORD"] = "newtide";
    const ToolResult decrypt = tessaro({"/D", "docs/large.txt"}, work());
    ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, work("tessaro.rep"));
    EXPECT_TRUE(unchanged("large.txt"));
}

}  // namespace
}  // namespace interop
