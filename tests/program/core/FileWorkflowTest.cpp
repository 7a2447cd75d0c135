#include "library/include/korveld.h"
#include "program/core/BackupCopy.h"
#include "program/core/FileWorkflow.h"
#include "program/core/linux/PosixWorkflowFiles.h"
#include "tests/program/core/CoreTestDoubles.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using core::EncryptMode;
using core::FileWorkflow;
using testsupport::Bytes;
namespace fs = std::filesystem;

constexpr const char* kBookValue = "VALUE-OF-ABC    ";

class Workflow : public ::testing::Test {
public:
    Workflow() : reporter(&display), workflow(state, catalogue, reporter, keys, disk, &prompts) {
        reporter.setWindowVisible(true);
        keys.keys["ABC     "] = kBookValue;
        state.KeyFilePath = dir.file("KEYS.DAT");
        testsupport::writeFile(state.KeyFilePath, testsupport::patternBytes(48, 9));
    }

    std::string makeFile(const std::string& name, std::size_t size = 3000, std::uint32_t randomStart = 1) {
        const std::string path = dir.file(name);
        testsupport::writeFile(path, testsupport::patternBytes(size, randomStart));
        return path;
    }
    int16_t run(const std::string& path, std::string_view key, EncryptMode mode) {
        return workflow.CryptOneFile(path, key, mode);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    void expectOnlyMessage(const std::string& text) {
        EXPECT_EQ(display.shown, std::vector<std::string>{text});
    }

    testsupport::TempDir dir;
    core::ProgramState state;
    core::MessageCatalogue catalogue;
    coretest::RecordingDisplay display;
    core::MessageReporter reporter;
    coretest::MapKeys keys;
    coretest::PresetPrompts prompts;
    core::PosixWorkflowFiles disk;
    FileWorkflow workflow;
};

// ---- round trips -----------------------------------------------------------

struct RoundTripCase {
    const char* name;
    core::Method method;
    bool monitorKey;
    std::uint16_t monitorWord;
    int group;
};

class WorkflowRoundTrip : public Workflow, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(WorkflowRoundTrip, EncryptsWithTheRightHeaderAndDecryptsToTheSameBytes) {
    const RoundTripCase& c = GetParam();
    state.MethodCmb = static_cast<int>(c.method);
    if (c.monitorKey) {
        state.monitor = {true, true, c.monitorWord, 0};
        state.TgdKeyRad = true;
        state.TgdLevelSpn = c.group;
    }
    const std::string path = makeFile("report.txt", 25000);
    const Bytes original = testsupport::readFile(path);
    const std::string keyName = c.monitorKey ? "@" : "ABC     ";

    ASSERT_EQ(run(path, keyName, EncryptMode::kEncrypt), FileWorkflow::kSucceeded);
    EXPECT_TRUE(display.shown.empty());
    EXPECT_EQ(files(), (std::vector<std::string>{"KEYS.DAT", "report.txt"})) << "no backup left";
    const Bytes header = testsupport::readAt(path, 0, KORVELD_HEADER_SIZE);
    const bool word = c.method == core::Method::kWordCipher;
    EXPECT_EQ(std::string(header.begin(), header.begin() + 8), word ? "RwTk3.00" : "RwTk4.00");
    Bytes expectedKeyField(16, 0);
    std::copy(keyName.begin(), keyName.end(), expectedKeyField.begin());
    EXPECT_EQ(Bytes(header.begin() + 8, header.begin() + 24), expectedKeyField);
    EXPECT_EQ(header[24], c.monitorKey ? c.group : 0);
    int16_t storedWord = 0;
    ASSERT_EQ(GET_FILE_KEY_VALUE(path.c_str(), &storedWord), 0);
    const auto expectedWord = c.monitorKey ? c.monitorWord : static_cast<std::uint16_t>(CONVERT_TO_WORD(kBookValue));
    EXPECT_EQ(static_cast<std::uint16_t>(storedWord), expectedWord);
    EXPECT_NE(testsupport::readAt(path, KORVELD_HEADER_SIZE, 100), Bytes(original.begin(), original.begin() + 100));

    state.TgdKeyRad = false;
    ASSERT_EQ(run(path, "", EncryptMode::kDecrypt), FileWorkflow::kSucceeded);
    EXPECT_TRUE(display.shown.empty());
    EXPECT_EQ(testsupport::readFile(path), original);
    EXPECT_EQ(files(), (std::vector<std::string>{"KEYS.DAT", "report.txt"}));
    EXPECT_EQ(prompts.busyDepth, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, WorkflowRoundTrip,
    ::testing::Values(RoundTripCase{"WordCipherBookKey", core::Method::kWordCipher, false, 0, 0},
                      RoundTripCase{"BlowfishBookKey", core::Method::kBlowfish, false, 0, 0},
                      RoundTripCase{"WordCipherMonitorKeyGroup7", core::Method::kWordCipher, true, 0x1234, 7},
                      RoundTripCase{"BlowfishMonitorKeyHighWord", core::Method::kBlowfish, true, 0x9A01, 3}),
    testsupport::caseName);

TEST_F(Workflow, ToggleEncryptsAPlainFileAndDecryptsAnEncryptedOne) {
    const std::string path = makeFile("t.txt");
    const Bytes original = testsupport::readFile(path);
    ASSERT_EQ(run(path, "ABC     ", EncryptMode::kToggle), 0);
    EXPECT_EQ(CHECKMARK(path.c_str()), KORVELD_MARK_BLOWFISH);
    ASSERT_EQ(run(path, "ABC     ", EncryptMode::kToggle), 0);
    EXPECT_EQ(testsupport::readFile(path), original);
    EXPECT_TRUE(prompts.questions.empty()) << "VerifyToggle is off";
}

TEST_F(Workflow, ToggleAsksWhenVerifyToggleIsOnAndNoChangesNothingSilently) {
    state.VerifyToggle = true;
    prompts.answer = false;
    const std::string path = makeFile("t.txt");
    const Bytes original = testsupport::readFile(path);
    EXPECT_EQ(run(path, "ABC     ", EncryptMode::kToggle), FileWorkflow::kFailed);
    EXPECT_EQ(prompts.questions, std::vector<std::string>{"Verify Encrypt\rAre You Sure ?"});
    EXPECT_TRUE(display.shown.empty());
    EXPECT_EQ(testsupport::readFile(path), original);
    EXPECT_EQ(files(), (std::vector<std::string>{"KEYS.DAT", "t.txt"}));
    prompts.answer = true;
    EXPECT_EQ(run(path, "ABC     ", EncryptMode::kToggle), FileWorkflow::kSucceeded);
}

TEST_F(Workflow, KeepPlainBackupKeepsTheDecDataWithTheOriginalsPermissions) {
    state.KeepPlainBackup = true;
    const std::string path = makeFile("report.txt");
    ::chmod(path.c_str(), 0640);
    const Bytes original = testsupport::readFile(path);
    ASSERT_EQ(run(path, "ABC     ", EncryptMode::kEncrypt), 0);
    EXPECT_EQ(testsupport::readFile(dir.file("report.dec")), original);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("report.dec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Workflow, WipedBackupIsGoneAfterEncrypting) {
    state.WipeBackup = true;
    const std::string path = makeFile("report.txt");
    ASSERT_EQ(run(path, "ABC     ", EncryptMode::kEncrypt), 0);
    EXPECT_EQ(files(), (std::vector<std::string>{"KEYS.DAT", "report.txt"}));
}

TEST_F(Workflow, ExistingFileUnderTheBackupNameIsNeverOverwritten) {
    const std::string path = makeFile("report.txt", 3000, 1);
    const std::string other = makeFile("report.dec", 500, 2);
    const Bytes original = testsupport::readFile(path);
    const Bytes otherBytes = testsupport::readFile(other);
    EXPECT_EQ(run(path, "ABC     ", EncryptMode::kEncrypt), FileWorkflow::kFailed);
    expectOnlyMessage(path + "\n\rFile Create Error !");
    EXPECT_EQ(testsupport::readFile(path), original);
    EXPECT_EQ(testsupport::readFile(other), otherBytes);
}

TEST_F(Workflow, CatalogueTextsReplaceTheMessages) {
    catalogue.loadText("File Not Found !    Fehlt !\n");
    EXPECT_EQ(run(dir.file("gone.txt"), "ABC     ", EncryptMode::kEncrypt), FileWorkflow::kFailed);
    expectOnlyMessage(dir.file("gone.txt") + "\n\rFehlt !");
}

// ---- refusals before anything is changed -----------------------------------

struct RefusalCase {
    const char* name;
    // Prepares the directory and returns the path to hand to CryptOneFile.
    std::function<std::string(Workflow&)> prepare;
    const char* key;
    EncryptMode mode;
    // The message; "{}" stands for the path and its line break.
    const char* message;
};

class WorkflowRefuses : public Workflow, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WorkflowRefuses, WithItsMessageAndLeavesEverythingAsItWas) {
    const RefusalCase& c = GetParam();
    const std::string path = c.prepare(*this);
    std::map<std::string, Bytes> before;
    for (const auto& name : files())
        if (!fs::is_directory(dir.file(name)) && !fs::is_symlink(dir.file(name))) before[name] = testsupport::readFile(dir.file(name));

    EXPECT_EQ(run(path, c.key, c.mode), FileWorkflow::kFailed);
    std::string expected = c.message;
    const auto at = expected.find("{}");
    if (at != std::string::npos) expected.replace(at, 2, path + "\n\r");
    expectOnlyMessage(expected);
    std::map<std::string, Bytes> after;
    for (const auto& name : files())
        if (!fs::is_directory(dir.file(name)) && !fs::is_symlink(dir.file(name))) after[name] = testsupport::readFile(dir.file(name));
    EXPECT_EQ(after, before) << "no file changed, no backup made";
}

std::string encrypted(Workflow& w, const std::string& name) {
    const std::string path = w.makeFile(name);
    if (w.run(path, "ABC     ", EncryptMode::kEncrypt) != 0) ADD_FAILURE() << "setup encryption failed";
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Checks, WorkflowRefuses,
    ::testing::Values(
        RefusalCase{"MissingFile", [](Workflow& w) { return w.dir.file("gone.txt"); }, "ABC     ",
                    EncryptMode::kEncrypt, "{}File Not Found !"},
        RefusalCase{"ReadOnlyAndHidden",
                    [](Workflow& w) {
                        const auto p = w.makeFile(".secret.txt");
                        ::chmod(p.c_str(), 0444);
                        return p;
                    },
                    "ABC     ", EncryptMode::kEncrypt, "{}Cannot Change !\rRead-Only File\rHidden File"},
        RefusalCase{"DirectoryIsSystem",
                    [](Workflow& w) {
                        fs::create_directory(w.dir.file("folder"));
                        return w.dir.file("folder");
                    },
                    "ABC     ", EncryptMode::kEncrypt, "{}Cannot Change !\rSystem File"},
        RefusalCase{"SymbolicLinkIsSystem",
                    [](Workflow& w) {
                        fs::create_symlink(w.makeFile("target.txt"), w.dir.file("link.txt"));
                        return w.dir.file("link.txt");
                    },
                    "ABC     ", EncryptMode::kEncrypt, "{}Cannot Change !\rSystem File"},
        RefusalCase{"KeyFileInAnyLetterCase",
                    [](Workflow& w) {
                        std::string p = w.state.KeyFilePath;
                        p.replace(p.size() - 8, 8, "keys.dat");
                        fs::copy_file(w.state.KeyFilePath, p);
                        return p;
                    },
                    "ABC     ", EncryptMode::kEncrypt, "{}Protected File !"},
        RefusalCase{"HardLinkToTheKeyFile",
                    [](Workflow& w) {
                        fs::create_hard_link(w.state.KeyFilePath, w.dir.file("innocent.txt"));
                        return w.dir.file("innocent.txt");
                    },
                    "ABC     ", EncryptMode::kEncrypt, "{}Protected File !"},
        RefusalCase{"EmptyFile",
                    [](Workflow& w) {
                        testsupport::writeFile(w.dir.file("empty.txt"), {});
                        return w.dir.file("empty.txt");
                    },
                    "ABC     ", EncryptMode::kEncrypt, "{}Enc/Dec Error !"},
        RefusalCase{"EncryptingAnEncryptedFile", [](Workflow& w) { return encrypted(w, "e.txt"); }, "ABC     ",
                    EncryptMode::kEncrypt, "{}File Already Enc !"},
        RefusalCase{"DecryptingAPlainFile", [](Workflow& w) { return w.makeFile("p.txt"); }, "",
                    EncryptMode::kDecrypt, "{}File Already Dec !"},
        RefusalCase{"EncryptingWithoutKeyName", [](Workflow& w) { return w.makeFile("p.txt"); }, "",
                    EncryptMode::kEncrypt, "Empty Key !"},
        RefusalCase{"EncryptingADecFile", [](Workflow& w) { return w.makeFile("old.DEC"); }, "ABC     ",
                    EncryptMode::kEncrypt, "{}Backup Error !"},
        RefusalCase{"DecryptingAnEncFile",
                    [](Workflow& w) {
                        const auto p = encrypted(w, "x.txt");
                        fs::rename(p, w.dir.file("x.enc"));
                        return w.dir.file("x.enc");
                    },
                    "", EncryptMode::kDecrypt, "{}Backup Error !"},
        RefusalCase{"UnknownBookKey", [](Workflow& w) { return w.makeFile("p.txt"); }, "NOPE    ",
                    EncryptMode::kEncrypt, "Key Not Found !"},
        RefusalCase{"PathLongerThanThePlatformTakes",
                    [](Workflow& w) { return w.dir.file(std::string(PATH_MAX, 'x')); }, "ABC     ",
                    EncryptMode::kEncrypt, "{}Path Too Long !"},
        RefusalCase{"NameLongerThanThePlatformTakes",
                    [](Workflow& w) { return w.dir.file(std::string(NAME_MAX + 1, 'x')); }, "ABC     ",
                    EncryptMode::kEncrypt, "{}Path Too Long !"}),
    testsupport::caseName);

// ---- decryption refused for the key ------------------------------------------

struct KeyRefusalCase {
    const char* name;
    keys::MonitorFields encryptingMonitor;  // tgdPresent: monitor key when encrypting
    int group;
    keys::MonitorFields decryptingMonitor;
    std::map<std::string, std::string> decryptingKeys;
    const char* message;  // after the path and its line break
};

class WorkflowKeyRefusal : public Workflow, public ::testing::WithParamInterface<KeyRefusalCase> {};

TEST_P(WorkflowKeyRefusal, ReportsAndLeavesTheFileAndNoBackup) {
    const KeyRefusalCase& c = GetParam();
    const std::string path = makeFile("secret.txt", 5000);
    state.monitor = c.encryptingMonitor;
    state.TgdKeyRad = c.encryptingMonitor.tgdPresent;
    state.TgdLevelSpn = c.group;
    ASSERT_EQ(run(path, state.TgdKeyRad ? "@" : "ABC     ", EncryptMode::kEncrypt), 0);
    const Bytes encryptedBytes = testsupport::readFile(path);

    state.monitor = c.decryptingMonitor;
    state.TgdKeyRad = false;
    keys.keys = c.decryptingKeys;
    EXPECT_EQ(run(path, "", EncryptMode::kDecrypt), FileWorkflow::kFailed);
    expectOnlyMessage(path + "\n\r" + c.message);
    EXPECT_EQ(testsupport::readFile(path), encryptedBytes);
    EXPECT_EQ(files(), (std::vector<std::string>{"KEYS.DAT", "secret.txt"}));
}

const keys::MonitorFields kNoMonitor{};
const keys::MonitorFields kPrivileged{true, true, 0x4242, 0};

INSTANTIATE_TEST_SUITE_P(
    Keys, WorkflowKeyRefusal,
    ::testing::Values(
        KeyRefusalCase{"KeyNoLongerInTheBook", kNoMonitor, 0, kNoMonitor, {}, "Missing Key ! \"ABC     \" ..."},
        KeyRefusalCase{"SameNameOtherValue", kNoMonitor, 0, kNoMonitor, {{"ABC     ", "OTHER VALUE     "}},
                       "Invalid Key ! \"ABC     \" ..."},
        KeyRefusalCase{"MonitorFileWithoutMonitor", kPrivileged, 3, kNoMonitor, {}, "Missing Tollgard !"},
        KeyRefusalCase{"MonitorFileOtherKeyWord", kPrivileged, 3, {true, true, 0x4243, 0}, {}, "Invalid TGD Key !"},
        KeyRefusalCase{"MonitorFileOtherGroupNotPrivileged", kPrivileged, 3, {true, false, 0x4242, 5}, {},
                       "Invalid Level !"}),
    testsupport::caseName);

TEST_F(Workflow, MonitorFilesOfAnyGroupOpenForAPrivilegedUserAndTheirOwnGroupForOthers) {
    state.monitor = kPrivileged;
    state.TgdKeyRad = true;
    state.TgdLevelSpn = 3;
    const std::string path = makeFile("g3.txt");
    const Bytes original = testsupport::readFile(path);
    ASSERT_EQ(run(path, "@", EncryptMode::kEncrypt), 0);
    state.TgdKeyRad = false;
    state.monitor = {true, false, 0x4242, 3};
    ASSERT_EQ(run(path, "", EncryptMode::kDecrypt), 0);
    EXPECT_EQ(testsupport::readFile(path), original);
}

// ---- damaged encrypted files are restored ----------------------------------

TEST_F(Workflow, TruncatedBlowfishBodyFailsAndLeavesTheFileAsItWas) {
    const std::string path = makeFile("cut.txt", 20000);
    ASSERT_EQ(run(path, "ABC     ", EncryptMode::kEncrypt), 0);
    ASSERT_EQ(::truncate(path.c_str(), KORVELD_HEADER_SIZE + 10240 + 13), 0);
    const Bytes damaged = testsupport::readFile(path);
    EXPECT_EQ(run(path, "", EncryptMode::kDecrypt), FileWorkflow::kFailed);
    expectOnlyMessage(path + "\n\rDecryption Error !");
    EXPECT_EQ(testsupport::readFile(path), damaged);
    EXPECT_EQ(files(), (std::vector<std::string>{"KEYS.DAT", "cut.txt"}));
}

TEST_F(Workflow, HeaderWithoutBodyFailsAndLeavesTheFileAsItWas) {
    const std::string path = makeFile("h.txt", 100);
    ASSERT_EQ(run(path, "ABC     ", EncryptMode::kEncrypt), 0);
    ASSERT_EQ(::truncate(path.c_str(), KORVELD_HEADER_SIZE), 0);
    const Bytes damaged = testsupport::readFile(path);
    EXPECT_EQ(run(path, "", EncryptMode::kDecrypt), FileWorkflow::kFailed);
    expectOnlyMessage(path + "\n\rDecryption Error !");
    EXPECT_EQ(testsupport::readFile(path), damaged);
}

// The driver stores a file created or emptied through its mount as its
// header alone; decrypting it gives the empty file it is.
TEST_F(Workflow, WordCipherHeaderWithoutBodyDecryptsToAnEmptyFile) {
    const std::string path = makeFile("empty.txt", 0);
    const std::uint8_t level = 0;
    std::uint8_t name[16] = {'A', 'B', 'C', ' ', ' ', ' ', ' ', ' '};
    const auto word = CONVERT_TO_WORD(kBookValue);
    std::uint8_t header[KORVELD_HEADER_SIZE] = {'R', 'w', 'T', 'k', '3', '.', '0', '0'};
    std::copy(name, name + 16, header + 8);
    header[24] = level;
    header[28] = static_cast<std::uint8_t>(word & 0xFF);
    header[29] = static_cast<std::uint8_t>((word >> 8) & 0xFF);
    testsupport::writeFile(path, Bytes(header, header + KORVELD_HEADER_SIZE));

    EXPECT_EQ(run(path, "", EncryptMode::kDecrypt), FileWorkflow::kSucceeded);
    EXPECT_TRUE(display.shown.empty());
    EXPECT_EQ(testsupport::readFile(path), Bytes{});
    EXPECT_EQ(files(), (std::vector<std::string>{"KEYS.DAT", "empty.txt"})) << "no backup left";
}

// Files encrypted by other callers of the library with a book key may carry
// another level; the body is deciphered at the level the header names.
TEST_F(Workflow, BookKeyFileAtAnotherLevelDecryptsWithTheStoredLevel) {
    const std::string path = makeFile("level5.txt", 20000);
    const Bytes original = testsupport::readFile(path);
    const std::uint8_t level = 5;
    const auto word = CONVERT_TO_WORD(kBookValue);
    ASSERT_EQ(ENCRYPTION_BY_WORD(path.c_str(), word, &level), 0);
    std::uint8_t name[16] = {'A', 'B', 'C', ' ', ' ', ' ', ' ', ' '};
    ASSERT_EQ(ADDHEADER(path.c_str(), name, &level, reinterpret_cast<const std::uint8_t*>("000"), word), 0);

    EXPECT_EQ(run(path, "", EncryptMode::kDecrypt), FileWorkflow::kSucceeded);
    EXPECT_TRUE(display.shown.empty());
    EXPECT_EQ(testsupport::readFile(path), original);
}

TEST_F(Workflow, ForgedHeaderWithAnUnknownKeyNameIsRefused) {
    const std::string path = makeFile("forged.txt", 300);
    const std::uint8_t level = 0;
    std::uint8_t name[16] = {'Z', 'Z', '\n', 'Q'};
    ASSERT_EQ(ADDHEADER(path.c_str(), name, &level, reinterpret_cast<const std::uint8_t*>("111"), 77), 0);
    const Bytes forged = testsupport::readFile(path);
    EXPECT_EQ(run(path, "", EncryptMode::kDecrypt), FileWorkflow::kFailed);
    ASSERT_EQ(display.shown.size(), 1u);
    EXPECT_EQ(display.shown[0].rfind(path + "\n\rMissing Key ! \"ZZ", 0), 0u) << display.shown[0];
    EXPECT_EQ(testsupport::readFile(path), forged);
}

// ---- pieces ----------------------------------------------------------------

struct KeyTextCase {
    const char* name;
    std::uint16_t word;
    std::string expected;
};

class MonitorKeyText : public ::testing::TestWithParam<KeyTextCase> {};

TEST_P(MonitorKeyText, FollowsTheSignedDivisionBy256) {
    EXPECT_EQ(core::monitorKeyText(GetParam().word), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Words, MonitorKeyText,
    ::testing::Values(KeyTextCase{"BelowHalf", 0x1234, "\x12\x34"},
                      KeyTextCase{"HighWordWithLowByteGetsHighPlusOne", 0x9A01, "\x9B\x01"},
                      KeyTextCase{"Exactly8000", 0x8000, "\x80"},
                      KeyTextCase{"LowByteZeroGivesHighByteAlone", 0x4100, "\x41"},
                      KeyTextCase{"BelowHundredIsEmpty", 0x00FF, ""},
                      KeyTextCase{"FFFFIsEmpty", 0xFFFF, ""},
                      KeyTextCase{"FF01BecomesZeroFirstByte", 0xFF01, ""}),
    testsupport::caseName);

// A file of a directory held by the POSIX backing, as the workflow sees it.
core::FileAt fileAt(const std::shared_ptr<core::PinnedDirectory>& directory, const std::string& name) {
    const core::NameLookup lookup = directory->lookAt(name);
    EXPECT_TRUE(lookup.facts) << name;
    return core::FileAt{directory, name, lookup.facts.value_or(core::FileFacts{}), directory->path() + "/" + name};
}

std::shared_ptr<core::PinnedDirectory> pinned(core::PosixWorkflowFiles& disk, const std::string& path) {
    bool tooLong = false;
    return disk.pin(path, tooLong);
}

TEST(BackupCopy, NeverOverwritesAnExistingName) {
    testsupport::TempDir dir;
    core::PosixWorkflowFiles disk;
    testsupport::writeFile(dir.file("a"), testsupport::bytesOf("abc"));
    testsupport::writeFile(dir.file("b"), testsupport::bytesOf("other"));
    const auto directory = pinned(disk, dir.path());
    const core::FileAt a = fileAt(directory, "a");
    const auto in = a.open(core::OpenFor::kReading);
    ASSERT_TRUE(in);
    EXPECT_FALSE(core::makeBackup(*in, a, dir.file("b"), core::CopyTarget::kNewFile));
    EXPECT_FALSE(core::makeBackup(*in, a, dir.file("a"), core::CopyTarget::kNewFile));
    EXPECT_EQ(testsupport::readFile(dir.file("b")), testsupport::bytesOf("other"));
    EXPECT_EQ(testsupport::readFile(dir.file("a")), testsupport::bytesOf("abc"));
}

TEST(BackupCopy, CopiesEveryChunkSizeExactly) {
    testsupport::TempDir dir;
    core::PosixWorkflowFiles disk;
    const auto directory = pinned(disk, dir.path());
    for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 3 * 8192u}) {
        const Bytes data = testsupport::patternBytes(size, static_cast<std::uint32_t>(size));
        testsupport::writeFile(dir.file("src"), data);
        fs::remove(dir.file("dst"));
        const core::FileAt source = fileAt(directory, "src");
        const auto in = source.open(core::OpenFor::kReading);
        ASSERT_TRUE(in);
        const auto backup = core::makeBackup(*in, source, dir.file("dst"), core::CopyTarget::kNewFile);
        ASSERT_TRUE(backup) << size;
        EXPECT_EQ(backup->path, dir.file("dst"));
        EXPECT_EQ(testsupport::readFile(dir.file("dst")), data) << size;
    }
}

TEST(BackupCopy, RestoreReplacesTheWholeFileInPlace) {
    testsupport::TempDir dir;
    core::PosixWorkflowFiles disk;
    testsupport::writeFile(dir.file("backup"), testsupport::bytesOf("short"));
    testsupport::writeFile(dir.file("file"), testsupport::patternBytes(20000, 3));
    const auto directory = pinned(disk, dir.path());
    const core::FileAt file = fileAt(directory, "file");
    ASSERT_TRUE(core::restoreFromBackup(fileAt(directory, "backup"), file));
    EXPECT_EQ(testsupport::readFile(dir.file("file")), testsupport::bytesOf("short"));
    EXPECT_EQ(fileAt(directory, "file").facts.inode, file.facts.inode) << "the file keeps its identity";
}

// A name that leads to another file than the one first seen there is not
// restored into, nor is that other file cut.
TEST(BackupCopy, RestoreRefusesAFileSwappedUnderItsName) {
    testsupport::TempDir dir;
    core::PosixWorkflowFiles disk;
    testsupport::writeFile(dir.file("backup"), testsupport::bytesOf("short"));
    testsupport::writeFile(dir.file("file"), testsupport::patternBytes(200, 3));
    testsupport::writeFile(dir.file("other"), testsupport::patternBytes(300, 4));
    const auto directory = pinned(disk, dir.path());
    const core::FileAt file = fileAt(directory, "file");
    fs::rename(dir.file("other"), dir.file("file"));
    EXPECT_FALSE(core::restoreFromBackup(fileAt(directory, "backup"), file));
    EXPECT_EQ(testsupport::readFile(dir.file("file")), testsupport::patternBytes(300, 4));
}

TEST(CryptFiles, GoesOnAfterAFailureWithTheKeyNamePaddedToEight) {
    testsupport::TempDir dir;
    core::ProgramState state;
    core::MessageCatalogue catalogue;
    coretest::RecordingDisplay display;
    core::MessageReporter reporter(&display);
    reporter.setWindowVisible(true);
    coretest::MapKeys keys;
    keys.keys["ABC     "] = kBookValue;
    core::PosixWorkflowFiles files;
    FileWorkflow workflow(state, catalogue, reporter, keys, files);
    std::vector<std::string> list;
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) list.push_back(dir.file(name));
    testsupport::writeFile(list[1], testsupport::bytesOf("2"));
    EXPECT_EQ(workflow.cryptFiles(list, core::padKeyName("ABC"), EncryptMode::kEncrypt), 2u);
    EXPECT_EQ(display.shown, (std::vector<std::string>{list[0] + "\n\rFile Not Found !",
                                                       list[2] + "\n\rFile Not Found !"}));
    EXPECT_EQ(CHECKMARK(list[1].c_str()), KORVELD_MARK_BLOWFISH) << "the key name is padded to 8";
}

// The library's cipher, noting which Blowfish passes have run since the
// kept key schedule of their thread was last wiped.
class KeyNotingCipher final : public core::FileCipher {
public:
    int unwipedPasses = 0;
    int wipes = 0;
    core::FileCipher& library = core::LibraryCipher::instance();

    std::int16_t checkMark(core::OpenFile& f) override { return library.checkMark(f); }
    std::int16_t headerKeyName(core::OpenFile& f, std::array<char, 17>& n) override { return library.headerKeyName(f, n); }
    std::int16_t headerKeyWord(core::OpenFile& f, std::int16_t& w) override { return library.headerKeyWord(f, w); }
    std::int16_t headerLevel(core::OpenFile& f, std::uint8_t& l) override { return library.headerLevel(f, l); }
    std::int16_t wordEncryptAddingHeader(core::OpenFile& f, std::int16_t w, std::uint8_t l,
                                         const std::array<std::uint8_t, 16>& n, const char* m,
                                         const std::atomic<bool>* stop) override {
        return library.wordEncryptAddingHeader(f, w, l, n, m, stop);
    }
    std::int16_t blowfishEncryptAddingHeader(core::OpenFile& f, const char* k, std::uint8_t l,
                                             const std::array<std::uint8_t, 16>& n, const char* m, std::int16_t w,
                                             const std::atomic<bool>* stop) override {
        ++unwipedPasses;
        return library.blowfishEncryptAddingHeader(f, k, l, n, m, w, stop);
    }
    std::int16_t wordDecryptRemovingHeader(core::OpenFile& f, std::int16_t w, std::uint8_t l,
                                           const std::atomic<bool>* stop) override {
        return library.wordDecryptRemovingHeader(f, w, l, stop);
    }
    std::int16_t blowfishDecryptRemovingHeader(core::OpenFile& f, const char* k, std::uint8_t l,
                                               const std::atomic<bool>* stop) override {
        ++unwipedPasses;
        return library.blowfishDecryptRemovingHeader(f, k, l, stop);
    }
    std::int16_t wipe(core::OpenFile& f, const char* k) override { return library.wipe(f, k); }
    void forgetKeySchedule() noexcept override {
        unwipedPasses = 0;
        ++wipes;
        library.forgetKeySchedule();
    }
};

// The library keeps a key's Blowfish schedule in the thread from file to
// file of a run; nothing of it outlives the run, nor a single file's change.
TEST(KeySchedule, IsWipedWhenARunEndsAndAfterAFileOutsideOne) {
    testsupport::TempDir dir;
    core::ProgramState state;
    core::MessageCatalogue catalogue;
    coretest::RecordingDisplay display;
    core::MessageReporter reporter(&display);
    reporter.setWindowVisible(true);
    coretest::MapKeys keys;
    keys.keys["ABC     "] = kBookValue;
    core::PosixWorkflowFiles files;
    KeyNotingCipher cipher;
    FileWorkflow workflow(state, catalogue, reporter, keys, files, nullptr, &cipher);
    std::vector<std::string> list;
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
        list.push_back(dir.file(name));
        testsupport::writeFile(list.back(), testsupport::patternBytes(5000, 7));
    }
    EXPECT_EQ(workflow.cryptFiles(list, core::padKeyName("ABC"), EncryptMode::kEncrypt), 0u);
    EXPECT_EQ(cipher.unwipedPasses, 0) << "a key schedule outlived the run";
    EXPECT_EQ(cipher.wipes, 1) << "one wipe at the run's end, none between its files";
    EXPECT_EQ(workflow.CryptOneFile(list[0], "", EncryptMode::kDecrypt), FileWorkflow::kSucceeded);
    EXPECT_EQ(cipher.unwipedPasses, 0) << "a key schedule outlived a single file's change";
}

}  // namespace

namespace {

class RecordingObserver final : public core::BatchObserver {
public:
    std::vector<std::size_t> started;
    std::vector<std::size_t> changed;
    std::vector<std::size_t> left;
    std::size_t steps = 0;
    std::size_t stopAfter = SIZE_MAX;        // files started
    std::size_t stopAfterChanges = SIZE_MAX;  // changes begun
    void fileStarted(std::size_t index) override { started.push_back(index); }
    void stepDone() override { ++steps; }
    bool stopRequested() override { return started.size() >= stopAfter || changed.size() >= stopAfterChanges; }
    void changeStarted(std::size_t index) override { changed.push_back(index); }
    void fileLeft(std::size_t index) override { left.push_back(index); }
};

TEST_F(Workflow, GroupedRunCrossesGroupsAndKeepsEveryFilesOrderAndSteps) {
    const std::size_t count = core::FileWorkflow::kGroupFiles + 7;
    std::vector<std::string> list;
    std::vector<Bytes> originals;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(makeFile("g" + std::to_string(1000 + i) + ".txt", 100 + i, static_cast<std::uint32_t>(i)));
        originals.push_back(testsupport::readFile(list.back()));
    }
    list.insert(list.begin() + 3, dir.file("missing.txt"));
    RecordingObserver observer;
    EXPECT_EQ(workflow.cryptFiles(list, "ABC     ", EncryptMode::kEncrypt, &observer), 1u);
    EXPECT_EQ(display.shown, std::vector<std::string>{dir.file("missing.txt") + "\n\rFile Not Found !"});
    ASSERT_EQ(observer.started.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(observer.started[i], i);
    EXPECT_EQ(observer.steps, 2 * list.size());
    EXPECT_EQ(files().size(), count + 1) << "no backup left";

    list.erase(list.begin() + 3);
    EXPECT_EQ(workflow.cryptFiles(list, "", EncryptMode::kDecrypt), 0u);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(testsupport::readFile(list[i]), originals[i]) << list[i];
}

// A stop while files are only checked and backed up leaves every file as it
// was: none of their changes has begun.
TEST_F(Workflow, GroupedRunStoppedBeforeAnyChangeLeavesTheBackedUpFilesUntouched) {
    std::vector<std::string> list;
    std::vector<Bytes> originals;
    for (int i = 0; i < 5; ++i) {
        list.push_back(makeFile("s" + std::to_string(i) + ".txt"));
        originals.push_back(testsupport::readFile(list.back()));
    }
    RecordingObserver observer;
    observer.stopAfter = 2;
    EXPECT_EQ(workflow.cryptFiles(list, "ABC     ", EncryptMode::kEncrypt, &observer), 0u);
    EXPECT_EQ(observer.started, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(observer.left, (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(observer.changed.empty());
    EXPECT_EQ(observer.steps, 4u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(testsupport::readFile(list[i]), originals[i]) << list[i];
    EXPECT_EQ(files().size(), 6u) << "no backup left";
}

// A stop during a file's change finishes that file; the files after it in
// its group, backed up already, are left as they were.
TEST_F(Workflow, GroupedRunStoppedDuringAChangeFinishesItAndLeavesTheRest) {
    std::vector<std::string> list;
    std::vector<Bytes> originals;
    for (int i = 0; i < 4; ++i) {
        list.push_back(makeFile("c" + std::to_string(i) + ".txt"));
        originals.push_back(testsupport::readFile(list.back()));
    }
    RecordingObserver observer;
    observer.stopAfterChanges = 1;
    EXPECT_EQ(workflow.cryptFiles(list, "ABC     ", EncryptMode::kEncrypt, &observer), 0u);
    EXPECT_EQ(observer.changed, std::vector<std::size_t>{0});
    EXPECT_EQ(observer.left, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(observer.steps, 8u);
    EXPECT_EQ(CHECKMARK(list[0].c_str()), KORVELD_MARK_BLOWFISH);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(testsupport::readFile(list[i]), originals[i]) << list[i];
    EXPECT_EQ(files().size(), 5u) << "no backup left";
}

TEST_F(Workflow, GroupedRunStopsAlsoAfterFilesThatFailed) {
    std::vector<std::string> list{dir.file("gone1.txt"), dir.file("gone2.txt"), makeFile("here.txt")};
    RecordingObserver observer;
    observer.stopAfter = 1;
    EXPECT_EQ(workflow.cryptFiles(list, "ABC     ", EncryptMode::kEncrypt, &observer), 1u);
    EXPECT_EQ(observer.started, std::vector<std::size_t>{0});
    EXPECT_EQ(observer.steps, 2u);
    EXPECT_EQ(CHECKMARK(list[2].c_str()), KORVELD_MARK_NONE);
}

// "a.doc" and "a.txt" share the backup name "a.dec": in a grouped run the
// second must not find the first's backup still there, whether the two fall
// into one group or the first ends a group and the second starts the next.
TEST_F(Workflow, GroupedRunDoesFilesThatShareABackupName) {
    for (const std::size_t fillers : {std::size_t{0}, core::FileWorkflow::kGroupFiles - 1}) {
        SCOPED_TRACE(fillers);
        std::vector<std::string> list;
        for (std::size_t i = 0; i < fillers; ++i) list.push_back(makeFile("f" + std::to_string(i) + ".txt", 50));
        const std::string doc = makeFile("a.doc", 700, 1);
        const std::string txt = makeFile("a.txt", 900, 2);
        list.push_back(doc);
        list.push_back(txt);
        const Bytes docBytes = testsupport::readFile(doc);
        const Bytes txtBytes = testsupport::readFile(txt);

        EXPECT_EQ(workflow.cryptFiles(list, "ABC     ", EncryptMode::kEncrypt), 0u);
        EXPECT_TRUE(display.shown.empty());
        EXPECT_EQ(CHECKMARK(doc.c_str()), KORVELD_MARK_BLOWFISH);
        EXPECT_EQ(CHECKMARK(txt.c_str()), KORVELD_MARK_BLOWFISH);
        EXPECT_EQ(files().size(), list.size() + 1) << "the key file and no backup";
        EXPECT_EQ(workflow.cryptFiles(list, "", EncryptMode::kDecrypt), 0u);
        EXPECT_EQ(testsupport::readFile(doc), docBytes);
        EXPECT_EQ(testsupport::readFile(txt), txtBytes);
        for (const std::string& file : list) ASSERT_EQ(::unlink(file.c_str()), 0);
    }
}

// A run looks each key up once; the next run asks the book again, so a key
// changed in between is the one it uses.
TEST_F(Workflow, GroupedRunsTakeTheKeyBookAsItIsWhenTheyStart) {
    const std::string a = makeFile("a.txt", 500, 1);
    const std::string b = makeFile("b.txt", 700, 2);
    EXPECT_EQ(workflow.cryptFiles({a, b}, "ABC     ", EncryptMode::kEncrypt), 0u);
    keys.keys["ABC     "] = "ANOTHER-VALUE   ";
    EXPECT_EQ(workflow.cryptFiles({a, b}, "", EncryptMode::kDecrypt), 2u);
    EXPECT_EQ(display.shown, (std::vector<std::string>{a + "\n\rInvalid Key ! \"ABC     \" ...",
                                                       b + "\n\rInvalid Key ! \"ABC     \" ..."}));
    keys.keys["ABC     "] = kBookValue;
    EXPECT_EQ(workflow.cryptFiles({a, b}, "", EncryptMode::kDecrypt), 0u);
    EXPECT_EQ(CHECKMARK(a.c_str()), KORVELD_MARK_NONE);
    EXPECT_EQ(CHECKMARK(b.c_str()), KORVELD_MARK_NONE);
}

// Refusals found while checking a file and failures while changing one are
// reported in the order of the files, across groups too.
TEST_F(Workflow, GroupedRunReportsInFileOrder) {
    const std::size_t group = core::FileWorkflow::kGroupFiles;
    std::vector<std::string> list;
    for (std::size_t i = 0; i < group + 2; ++i) list.push_back(makeFile("f" + std::to_string(1000 + i) + ".txt", 60));
    // These two fail only when they are changed (their key has changed in
    // the book), the plain files already when they are checked.
    const std::vector<std::string> encrypted{list[0], list[group - 1]};
    EXPECT_EQ(workflow.cryptFiles(encrypted, "ABC     ", EncryptMode::kEncrypt), 0u);
    keys.keys["ABC     "] = "ANOTHER-VALUE   ";

    EXPECT_EQ(workflow.cryptFiles(list, "", EncryptMode::kDecrypt), list.size());
    ASSERT_EQ(display.shown.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const bool changedKey = i == 0 || i == group - 1;
        EXPECT_EQ(display.shown[i], list[i] + (changedKey ? "\n\rInvalid Key ! \"ABC     \" ..."
                                                          : "\n\rFile Already Dec !"))
            << i;
    }
}

TEST_F(Workflow, GroupedRunWithKeepPlainBackupKeepsEachBackup) {
    state.KeepPlainBackup = true;
    const std::string a = makeFile("a.txt", 500, 1);
    const std::string b = makeFile("b.txt", 700, 2);
    const Bytes aBytes = testsupport::readFile(a);
    const Bytes bBytes = testsupport::readFile(b);
    EXPECT_EQ(workflow.cryptFiles({a, b}, "ABC     ", EncryptMode::kEncrypt), 0u);
    EXPECT_EQ(testsupport::readFile(dir.file("a.dec")), aBytes);
    EXPECT_EQ(testsupport::readFile(dir.file("b.dec")), bBytes);
}

}  // namespace
