// The workflow's failure paths through failing backings: a write, a sync, a
// removal or a cipher step that fails at a chosen moment, in a run of one
// file and in a grouped run. After each, the file holds the bytes it held
// before (or, where the restore itself failed, its backup does), no backup
// is left behind unless it is the only copy, and the message is the one the
// step calls for.

#include "library/include/korveld.h"
#include "program/core/FileWorkflow.h"
#include "program/core/linux/PosixChangeJournal.h"
#include "program/core/linux/PosixRecovery.h"
#include "program/core/linux/PosixWorkflowFiles.h"
#include "tests/program/core/CoreTestDoubles.h"
#include "tests/program/core/FailingFiles.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <tuple>

namespace {

using core::EncryptMode;
using coretest::CipherStep;
using coretest::FailingCipher;
using coretest::FailingWorkflowFiles;
using coretest::FileStep;
using testsupport::Bytes;
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 30000;  // four chunks of the backup copy, three cipher blocks

struct Names {
    std::string file;
    std::string backup;
};

// What is made to fail; where the restore itself fails, only the backup
// holds the former bytes.
struct FailureCase {
    const char* name;
    std::function<void(FailingWorkflowFiles&, FailingCipher&, const Names&)> arrange;
    bool backupMade;  // false: the message is "File Create Error !"
    bool restoreFails = false;
};

const FailureCase kFailures[] = {
    {"CreatingTheBackup", [](auto& files, auto&, const Names& n) { files.failAt(FileStep::kCreate, 1, n.backup); },
     false},
    {"SecondWriteOfTheBackup",
     [](auto& files, auto&, const Names& n) { files.failAt(FileStep::kWrite, 2, n.backup); }, false},
    {"BackupOnAFullDisk", [](auto& files, auto&, const Names& n) { files.failWritesAfter(10000, n.backup); },
     false},
    {"SyncOfTheBackup", [](auto& files, auto&, const Names& n) { files.failAt(FileStep::kSync, 1, n.backup); },
     false},
    {"SyncOfTheBackupsDirectory",
     [](auto& files, auto&, const Names&) { files.failAt(FileStep::kSyncDirectory, 1); }, false},
    {"CipherPassPartWay",
     [](auto&, auto& cipher, const Names&) {
         cipher.failAt(CipherStep::kEncrypt, 1, 5000);
         cipher.failAt(CipherStep::kDecrypt, 1, 5000);
     },
     true},
    {"CipherPassAtTheHeader",
     [](auto&, auto& cipher, const Names&) {
         cipher.failAt(CipherStep::kEncrypt, 1, 100);
         cipher.failAt(CipherStep::kDecrypt, 1, 100);
     },
     true},
    {"SyncOfTheChangedFile",
     [](auto& files, auto&, const Names& n) { files.failAt(FileStep::kSync, 1, n.file); }, true},
    {"CipherPassAndThenTheRestore",
     [](auto& files, auto& cipher, const Names& n) {
         cipher.failAt(CipherStep::kEncrypt, 1, 5000);
         cipher.failAt(CipherStep::kDecrypt, 1, 5000);
         // The restore writes only the pieces that differ: here one.
         files.failAt(FileStep::kWrite, 1, n.file);
     },
     true, true},
};

using FailureParam = std::tuple<FailureCase, EncryptMode, bool>;

class FailingDisk : public ::testing::Test {
protected:
    FailingDisk() : reporter(&display) {
        reporter.setWindowVisible(true);
        keys.keys["ABC     "] = "VALUE-OF-ABC    ";
        state.KeyFilePath = dir.file("KEYS.DAT");
    }

    // The file as the run finds it: plain for encrypting, encrypted (by a
    // run that nothing makes fail) for decrypting.
    Names makeFile(EncryptMode mode, const std::string& stem = "data") {
        Names names{dir.file(stem + ".txt"), dir.file(stem + (mode == EncryptMode::kEncrypt ? ".dec" : ".enc"))};
        testsupport::writeFile(names.file, testsupport::patternBytes(kFileSize, 7));
        if (mode == EncryptMode::kDecrypt) {
            core::PosixWorkflowFiles disk;
            core::FileWorkflow plain(state, catalogue, reporter, keys, disk);
            EXPECT_EQ(plain.CryptOneFile(names.file, "ABC     ", EncryptMode::kEncrypt), 0);
            EXPECT_EQ(CHECKMARK(names.file.c_str()), KORVELD_MARK_BLOWFISH);
        }
        return names;
    }
    std::size_t run(const std::vector<std::string>& list, EncryptMode mode, bool grouped) {
        const std::string key = mode == EncryptMode::kEncrypt ? "ABC     " : "";
        if (grouped) return workflow.cryptFiles(list, key, mode);
        std::size_t failures = 0;
        for (const std::string& file : list)
            failures += workflow.CryptOneFile(file, key, mode) == core::FileWorkflow::kSucceeded ? 0 : 1;
        return failures;
    }

    testsupport::TempDir dir;
    core::ProgramState state;
    core::MessageCatalogue catalogue;
    coretest::RecordingDisplay display;
    core::MessageReporter reporter;
    coretest::MapKeys keys;
    FailingWorkflowFiles files;
    FailingCipher cipher;
    core::FileWorkflow workflow{state, catalogue, reporter, keys, files, nullptr, &cipher};
};

class WorkflowFailure : public FailingDisk, public ::testing::WithParamInterface<FailureParam> {};

std::string failureName(const ::testing::TestParamInfo<FailureParam>& info) {
    const auto& [failure, mode, grouped] = info.param;
    return std::string(failure.name) + (mode == EncryptMode::kEncrypt ? "Encrypting" : "Decrypting") +
           (grouped ? "Grouped" : "OneFile");
}

TEST_P(WorkflowFailure, LeavesTheFileAsItWasAndSaysWhy) {
    const auto& [failure, mode, grouped] = GetParam();
    const Names names = makeFile(mode);
    const Bytes before = testsupport::readFile(names.file);
    failure.arrange(files, cipher, names);

    EXPECT_EQ(run({names.file}, mode, grouped), 1u);

    const std::string step = !failure.backupMade               ? "File Create Error !"
                             : mode == EncryptMode::kEncrypt ? "Encryption Error !"
                                                             : "Decryption Error !";
    EXPECT_EQ(display.shown, std::vector<std::string>{names.file + "\n\r" + step});
    if (failure.restoreFails) {
        ASSERT_TRUE(fs::exists(names.backup)) << "the backup is the only copy of the former bytes";
        EXPECT_EQ(testsupport::readFile(names.backup), before);
    } else {
        EXPECT_EQ(testsupport::readFile(names.file), before);
        EXPECT_FALSE(fs::exists(names.backup));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WorkflowFailure,
    ::testing::Combine(::testing::ValuesIn(kFailures), ::testing::Values(EncryptMode::kEncrypt, EncryptMode::kDecrypt),
                       ::testing::Bool()),
    failureName);

// In a grouped run a failing file is one of many: the files around it are
// changed as asked.
TEST_F(FailingDisk, AFailingBackupInAGroupTouchesOnlyItsOwnFile) {
    const Names a = makeFile(EncryptMode::kEncrypt, "a");
    const Names b = makeFile(EncryptMode::kEncrypt, "b");
    const Names c = makeFile(EncryptMode::kEncrypt, "c");
    const Bytes before = testsupport::readFile(b.file);
    files.failAt(FileStep::kWrite, 3, b.backup);

    EXPECT_EQ(run({a.file, b.file, c.file}, EncryptMode::kEncrypt, true), 1u);

    EXPECT_EQ(display.shown, std::vector<std::string>{b.file + "\n\rFile Create Error !"});
    EXPECT_EQ(testsupport::readFile(b.file), before);
    EXPECT_EQ(CHECKMARK(a.file.c_str()), KORVELD_MARK_BLOWFISH);
    EXPECT_EQ(CHECKMARK(c.file.c_str()), KORVELD_MARK_BLOWFISH);
    for (const Names& n : {a, b, c}) EXPECT_FALSE(fs::exists(n.backup)) << n.backup;
}

// A large group is made durable by one sync of the file system; when that
// fails, no file of the group is changed.
TEST_F(FailingDisk, AFailingFileSystemSyncChangesNoFileOfTheGroup) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < core::kFileSystemSyncFrom + 4; ++i)
        list.push_back(makeFile(EncryptMode::kEncrypt, "f" + std::to_string(i)).file);
    files.failAt(FileStep::kSyncFileSystem, 1);

    EXPECT_EQ(run(list, EncryptMode::kEncrypt, true), list.size());

    ASSERT_EQ(display.shown.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(display.shown[i], list[i] + "\n\rFile Create Error !");
        EXPECT_EQ(testsupport::readFile(list[i]), testsupport::patternBytes(kFileSize, 7));
    }
    EXPECT_EQ(files.calls(FileStep::kSyncFileSystem), 1);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().extension(), ".txt") << entry.path();
}

}  // namespace

namespace {

// A backup that cannot be removed once the change is on disk is a second
// copy of the file's former bytes (after encrypting: the plain text). The
// change stands, the backup stays, and the run says so and counts the file
// as failed, so that nobody takes the run for clean.
using KeptBackupParam = std::tuple<EncryptMode, bool>;
class BackupNotRemoved : public FailingDisk, public ::testing::WithParamInterface<KeptBackupParam> {};

TEST_P(BackupNotRemoved, IsReportedAndTheChangeStands) {
    const auto [mode, grouped] = GetParam();
    const Names names = makeFile(mode);
    const Bytes before = testsupport::readFile(names.file);
    files.failAt(FileStep::kRemove, 1, names.backup);

    EXPECT_EQ(run({names.file}, mode, grouped), 1u);

    EXPECT_EQ(display.shown, std::vector<std::string>{names.file + "\n\rBackup Not Deleted !"});
    EXPECT_EQ(CHECKMARK(names.file.c_str()),
              mode == EncryptMode::kEncrypt ? KORVELD_MARK_BLOWFISH : KORVELD_MARK_NONE);
    ASSERT_TRUE(fs::exists(names.backup));
    EXPECT_EQ(testsupport::readFile(names.backup), before);
}

std::string backupNotRemovedName(const testing::TestParamInfo<BackupNotRemoved::ParamType>& info) {
    return std::string(std::get<0>(info.param) == EncryptMode::kEncrypt ? "Encrypting" : "Decrypting") +
           (std::get<1>(info.param) ? "Grouped" : "OneFile");
}

INSTANTIATE_TEST_SUITE_P(Runs, BackupNotRemoved,
                         ::testing::Combine(::testing::Values(EncryptMode::kEncrypt, EncryptMode::kDecrypt),
                                            ::testing::Bool()),
                         backupNotRemovedName);

}  // namespace

namespace {

// The user stops a grouped run while the cipher pass of a file is part-way
// through: the pass ends between its chunks, the file is brought back from
// its backup, and the stop is the run's, not a failure of the file.
class StoppingObserver final : public core::BatchObserver {
public:
    void fileStarted(std::size_t index) override { started.push_back(index); }
    void stepDone() override {}
    bool stopRequested() override { return flag.load(); }
    void fileLeft(std::size_t index) override { left.push_back(index); }
    const std::atomic<bool>* stopFlag() const override { return &flag; }

    std::atomic<bool> flag = false;
    std::vector<std::size_t> started;
    std::vector<std::size_t> left;
};

class StopDuringThePass : public FailingDisk, public ::testing::WithParamInterface<EncryptMode> {};

TEST_P(StopDuringThePass, RestoresTheFileAtHandAndLeavesTheRest) {
    const EncryptMode mode = GetParam();
    const Names a = makeFile(mode, "a");
    const Names b = makeFile(mode, "b");
    const Names c = makeFile(mode, "c");
    const Bytes bBefore = testsupport::readFile(b.file);
    const Bytes cBefore = testsupport::readFile(c.file);
    const core::PosixChangeJournal journal(dir.file("state/changes"));
    workflow.setJournal(&journal);
    StoppingObserver observer;
    const CipherStep step = mode == EncryptMode::kEncrypt ? CipherStep::kEncrypt : CipherStep::kDecrypt;
    cipher.stopDuring(step, 2, 5000, observer.flag);

    const std::string key = mode == EncryptMode::kEncrypt ? "ABC     " : "";
    EXPECT_EQ(workflow.cryptFiles({a.file, b.file, c.file}, key, mode, &observer), 0u);

    EXPECT_TRUE(display.shown.empty()) << display.shown.front();
    EXPECT_EQ(CHECKMARK(a.file.c_str()), mode == EncryptMode::kEncrypt ? KORVELD_MARK_BLOWFISH : KORVELD_MARK_NONE);
    EXPECT_EQ(testsupport::readFile(b.file), bBefore) << "the file at hand is restored";
    EXPECT_EQ(testsupport::readFile(c.file), cBefore);
    EXPECT_EQ(observer.left, (std::vector<std::size_t>{1, 2}));
    for (const Names& n : {a, b, c}) EXPECT_FALSE(fs::exists(n.backup)) << n.backup;
    // Settled: nothing is waiting to be recovered at the next start.
    EXPECT_TRUE(journal.recordPaths().empty());
    EXPECT_TRUE(core::PosixRecovery(journal).waiting().empty());
}

// Without a stop flag (a caller that always finishes the file at hand) a
// stop asked during the pass lets the pass finish, and only the files after
// it are left.
TEST_P(StopDuringThePass, WithoutAFlagTheFileAtHandIsFinished) {
    const EncryptMode mode = GetParam();
    const Names a = makeFile(mode, "a");
    const Names b = makeFile(mode, "b");
    const Bytes bBefore = testsupport::readFile(b.file);
    struct NoFlag final : core::BatchObserver {
        void fileStarted(std::size_t) override {}
        void stepDone() override {}
        bool stopRequested() override { return flag.load(); }
        void fileLeft(std::size_t index) override { left.push_back(index); }
        std::atomic<bool> flag = false;
        std::vector<std::size_t> left;
    } observer;
    const CipherStep step = mode == EncryptMode::kEncrypt ? CipherStep::kEncrypt : CipherStep::kDecrypt;
    cipher.stopDuring(step, 1, 0, observer.flag);

    const std::string key = mode == EncryptMode::kEncrypt ? "ABC     " : "";
    EXPECT_EQ(workflow.cryptFiles({a.file, b.file}, key, mode, &observer), 0u);

    EXPECT_TRUE(display.shown.empty());
    EXPECT_EQ(CHECKMARK(a.file.c_str()), mode == EncryptMode::kEncrypt ? KORVELD_MARK_BLOWFISH : KORVELD_MARK_NONE);
    EXPECT_EQ(testsupport::readFile(b.file), bBefore);
    EXPECT_EQ(observer.left, std::vector<std::size_t>{1});
}

std::string stopDuringThePassName(const testing::TestParamInfo<StopDuringThePass::ParamType>& info) {
    return std::string(info.param == EncryptMode::kEncrypt ? "Encrypting" : "Decrypting");
}

INSTANTIATE_TEST_SUITE_P(Runs, StopDuringThePass, ::testing::Values(EncryptMode::kEncrypt, EncryptMode::kDecrypt),
                         stopDuringThePassName);

}  // namespace
