// The records of changes under way: their text, their directory, and what a
// recovery does with each state a run can leave behind.

#include "program/core/ChangeJournal.h"
#include "program/core/ContentHash.h"
#include "program/core/linux/PosixChangeJournal.h"
#include "program/core/linux/PosixRecovery.h"
#include "program/core/linux/PosixWorkflowFiles.h"
#include "program/core/FileWorkflow.h"
#include "program/core/Recovery.h"
#include "tests/program/core/CoreTestDoubles.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using core::BackupIdentity;
using core::ChangeDirection;
using core::ChangeEntry;
using ChangeJournal = core::PosixChangeJournal;
using core::InterruptedChange;
using Recovery = core::PosixRecovery;
using testsupport::Bytes;

// Takes the file as raw bytes. A file that can't be opened gives an empty string, which then fails
// the caller's comparison.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the text of records ----

struct PathCase {
    const char* name;
    std::string path;
};

class RecordText : public ::testing::TestWithParam<PathCase> {};

TEST_P(RecordText, EveryPathComesBackAsItWas) {
    ChangeEntry entry;
    entry.index = 7;
    entry.direction = ChangeDirection::kDecrypt;
    entry.originalSize = 123456789012ull;
    entry.file = GetParam().path;
    entry.backup = GetParam().path + ".enc";
    // The inode needs more than 32 bits and the hash has its top bit set, so a field that is
    // parsed too narrow or as signed shows up in the comparisons below.
    entry.written = BackupIdentity{66306, 9876543210ull, 42, 0xFEDCBA9876543210ull};
    // One line of each kind a finished change leaves. The finished line names its change only by
    // the index 7; its second argument says that the backup is kept.
    const std::string text = core::changerecord::headerLine() +
                             core::changerecord::intentLine(1798000000, GetParam().path) +
                             core::changerecord::writtenLine(entry) + core::changerecord::finishedLine(7, true);
    const auto contents = core::changerecord::parse(text);
    ASSERT_TRUE(contents);
    ASSERT_EQ(contents->intents.size(), 1u);
    EXPECT_EQ(contents->intents[0].file, GetParam().path);
    EXPECT_EQ(contents->intents[0].seconds, 1798000000);
    ASSERT_EQ(contents->entries.size(), 1u);
    const ChangeEntry& got = contents->entries[0];
    EXPECT_EQ(got.file, entry.file);
    EXPECT_EQ(got.backup, entry.backup);
    EXPECT_EQ(got.index, 7u);
    EXPECT_EQ(got.direction, ChangeDirection::kDecrypt);
    EXPECT_EQ(got.originalSize, entry.originalSize);
    EXPECT_EQ(got.written.device, 66306u);
    EXPECT_EQ(got.written.inode, 9876543210ull);
    EXPECT_EQ(got.written.size, 42u);
    EXPECT_EQ(got.written.hash, 0xFEDCBA9876543210ull);
    // These two flags come from the finished line, which parse joined to the entry through the
    // index; the written line was made from an entry that had neither set.
    EXPECT_TRUE(got.finished);
    EXPECT_TRUE(got.keep);
    // No resolved line was written, so the entry must still count as open to recovery.
    EXPECT_FALSE(got.resolved);
    // One line per line: a path's own line breaks never split a line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

// The paths hold characters the format might use itself: blanks, percent signs, line breaks, and a
// "~" with eight hex digits like the check at the end of a header line. The Utf8 literal is split
// because the "e" after \x9f would otherwise be read as a further hex digit.
INSTANTIATE_TEST_SUITE_P(
    Paths, RecordText,
    ::testing::Values(PathCase{"Plain", "/home/u/report.txt"}, PathCase{"Blanks", "/home/u/my report .txt"},
                      PathCase{"PercentAndTilde", "/d/100% ~done ~1234abcd"},
                      PathCase{"LineBreaks", "/d/a\nb\rc\td"}, PathCase{"Utf8", "/d/Gr\xc3\xbc\xc3\x9f" "e.txt"},
                      PathCase{"Control", std::string("/d/\x01\x7f\xff", 6)}),
    testsupport::caseName);

TEST(RecordTextDamage, ALineCutOffOrGarbledIsIgnoredAndTheRestCounts) {
    ChangeEntry first;
    first.index = 0;
    first.file = "/d/a.txt";
    first.backup = "/d/a.dec";
    first.written = BackupIdentity{1, 2, 3, 4};
    ChangeEntry second = first;
    second.index = 1;
    second.file = "/d/b.txt";
    second.backup = "/d/b.dec";
    std::string garbled = core::changerecord::writtenLine(second);
    // Flips the lowest bit of one character, so the line keeps its length and shape and only its
    // check can tell that it is damaged.
    garbled[5] ^= 1;  // the line's check no longer fits
    // The finished line stands behind the garbled one on purpose: parsing must go on after a bad
    // line and not stop there.
    const std::string text = core::changerecord::headerLine() + core::changerecord::writtenLine(first) + garbled +
                             core::changerecord::finishedLine(0, false) +
                             core::changerecord::resolvedLine(0).substr(0, 6);  // torn, no line end
    const auto contents = core::changerecord::parse(text);
    ASSERT_TRUE(contents);
    // Only the first entry survives; the garbled one is dropped whole instead of being taken with
    // a wrong field.
    ASSERT_EQ(contents->entries.size(), 1u);
    EXPECT_EQ(contents->entries[0].file, "/d/a.txt");
    EXPECT_TRUE(contents->entries[0].finished);
    // The resolved line was cut after 6 characters. Had it counted, recovery would take the change
    // as settled.
    EXPECT_FALSE(contents->entries[0].resolved);
}

TEST(RecordTextDamage, TextThatIsNoRecordIsRefused) {
    EXPECT_FALSE(core::changerecord::parse(""));
    EXPECT_FALSE(core::changerecord::parse("hello\n"));
    EXPECT_FALSE(core::changerecord::parse("tessaro-changes 2 ~00000000\n"));
    // A header alone is a valid record without entries, as left by a run that ended before its
    // first intent.
    EXPECT_TRUE(core::changerecord::parse(core::changerecord::headerLine()));
}

TEST(RecordTextDamage, RelativeOrEmptyPathsAreNotTaken) {
    const std::string text = core::changerecord::headerLine() + core::changerecord::intentLine(1, "relative.txt") +
                             core::changerecord::intentLine(1, "");
    const auto contents = core::changerecord::parse(text);
    // The two lines are well formed, so the record itself is accepted; only their paths are
    // refused.
    ASSERT_TRUE(contents);
    EXPECT_TRUE(contents->intents.empty());
}

// ---- the directory ----

TEST(ChangeJournalDirectory, IsMadePrivateAndRecordsAreTheUsersAlone) {
    testsupport::TempDir dir;
    // None of the three directory levels exists yet; opening the record has to make them.
    const ChangeJournal journal(dir.file("state/tessaro/changes"));
    auto record = journal.openRecord();
    ASSERT_TRUE(record);
    struct stat st {};
    ASSERT_EQ(::stat(journal.directory().c_str(), &st), 0);
    // Record files name the user's files, so the directory is for its owner alone, and the record
    // below is not even executable for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(record->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(journal.recordPaths(), std::vector<std::string>{record->path()});
    // Discarding removes the file from the directory, unlike merely closing the record, which
    // leaves it for a recovery.
    record->discard();
    EXPECT_TRUE(journal.recordPaths().empty());
}

TEST(ChangeJournalDirectory, AnOpenDirectoryOfOursIsClosedToOthers) {
    testsupport::TempDir dir;
    const std::string path = dir.file("changes");
    ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask; chmod sets the full 0777, so that prepare() really has
    // something to take away.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    EXPECT_TRUE(ChangeJournal(path).prepare());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ChangeJournalDirectory, ADirectoryOfAnotherUserOrALinkIsNeverUsed) {
    // Only root may give a directory away with chown, so without root the foreign directory can't
    // be built.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    testsupport::TempDir dir;
    const std::string foreign = dir.file("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ChangeJournal(foreign).prepare());
    EXPECT_FALSE(ChangeJournal(foreign).openRecord());
    // A record planted there is never read.
    const std::string planted = foreign + "/1-1-aaaaaaaa.rec";
    // The planted record has a valid header and a name like a real one, so it is the directory's
    // owner that must keep it from being read.
    std::ofstream(planted) << core::changerecord::headerLine();
    EXPECT_TRUE(Recovery(ChangeJournal(foreign)).waiting().empty());

    const std::string own = dir.file("own");
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    const std::string link = dir.file("link");
    // The link leads to a private directory of the same user that would be accepted under its own
    // name, so the refusal is due to the link itself.
    ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
    EXPECT_FALSE(ChangeJournal(link).prepare());
}

// Sets an environment variable for one test and puts the old value back.
class ScopedSetting {
public:
    ScopedSetting(const char* name, const std::string& value) : m_name(name) {
        // Copied into a string before setenv runs, since the pointer from getenv may no longer be
        // valid after the variable changes. m_old stays empty if the variable was not set.
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedSetting() {
        // A variable that was unset before is removed again, not set to an empty string, because
        // the two can mean different things to the code that reads it.
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(ChangeJournalDirectory, FollowsTheStateSettingsButNeverIntoAnotherUsersDirectory) {
    testsupport::TempDir dir;
    {
        const ScopedSetting state("XDG_STATE_HOME", dir.file("state"));
        EXPECT_EQ(ChangeJournal::defaultDirectory(), dir.file("state") + "/tessaro/changes");
    }
    // A relative value is not used as a directory. It stays set for the rest of the test, so the
    // expectations that follow depend on HOME.
    const ScopedSetting noState("XDG_STATE_HOME", "relative/is/ignored");
    {
        const ScopedSetting home("HOME", dir.file("home"));
        EXPECT_EQ(ChangeJournal::defaultDirectory(), dir.file("home") + "/.local/state/tessaro/changes");
    }
    // The remaining checks need a directory that belongs to another user, which only root can set
    // up.
    if (::geteuid() != 0) return;
    // As root with another user's HOME (what sudo may keep): root's own home.
    const std::string foreign = dir.file("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const ScopedSetting home("HOME", foreign);
    // rfind with position 0 can match only at the very start, so npos means that the path doesn't
    // begin with the foreign directory.
    EXPECT_EQ(ChangeJournal::defaultDirectory().rfind(foreign, 0), std::string::npos);
    // Sets XDG_STATE_HOME a second time in this scope. The objects are destroyed in reverse order,
    // so this one puts the relative value back first and noState then restores the original.
    const ScopedSetting state("XDG_STATE_HOME", foreign);
    EXPECT_EQ(ChangeJournal::defaultDirectory().rfind(foreign, 0), std::string::npos);
}

// ---- recovery of each state a run leaves ----

// A directory of user files and a journal, with the means to build the
// states an interrupted run leaves: a record written as the workflow writes
// it, backups made by the workflow's own copy.
class RecoveryState {
public:
    // The journal's path comes from dir, which works because dir is declared before journal and so
    // is constructed first. The state directory itself is not made here; the journal does that
    // when needed.
    RecoveryState() : journal(dir.file("state")) { fs::create_directory(work()); }

    std::string work() const { return dir.file("work"); }
    std::string path(const std::string& name) const { return work() + "/" + name; }

    // The original, its backup (as the run makes it) and the entry naming it.
    ChangeEntry backUp(const std::string& name, const Bytes& original, ChangeDirection direction) {
        const std::string file = path(name);
        testsupport::writeFile(file, original);
        ChangeEntry entry;
        // Numbers run from 0 in the order of the calls, so the first file backed up in a state is
        // the one that finishedLine(0, ...) refers to.
        entry.index = m_next++;
        entry.direction = direction;
        entry.originalSize = original.size();
        entry.file = file;
        // The backup's ending depends on the direction: encrypting a.txt keeps the old contents in
        // a.dec, decrypting keeps them in a.enc. Recovery is tested to refuse other names.
        entry.backup = core::changeFileExt(file, direction == ChangeDirection::kEncrypt ? ".dec" : ".enc");
        // As the run makes it: a new file, its inode, size and hash.
        fs::copy_file(file, entry.backup);
        struct stat st {};
        EXPECT_EQ(::stat(entry.backup.c_str(), &st), 0);
        // Hashed from the bytes in memory, which equal the fresh copy. Recovery can later tell by
        // this value whether the backup is still the one the run made.
        core::ContentHash hash;
        hash.add(original.data(), original.size());
        entry.written = BackupIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                       original.size(), hash.value()};
        return entry;
    }

    // Writes a record holding `lines` (after its first line), as a run that
    // was killed leaves it.
    void leaveRecord(const std::string& lines) {
        // The record is a local object, so it is closed when the function returns; its file stays
        // in the journal because nobody discards it.
        auto record = journal.openRecord();
        ASSERT_TRUE(record);
        ASSERT_TRUE(record->append(lines));
        // Closed without discard: the run was killed.
    }

    std::size_t records() const { return journal.recordPaths().size(); }

    // Must stay above journal: the constructor builds the journal's path from this member, and
    // members are initialised in the order of their declaration.
    testsupport::TempDir dir;
    ChangeJournal journal;

private:
    std::uint32_t m_next = 0;
};

// One state an interrupted run can leave: leave builds files and record before the recovery, check
// looks at the reported changes and at the disk afterwards.
struct RecoveryCase {
    const char* name;
    // Builds the state; returns what the test then expects.
    std::function<void(RecoveryState&)> leave;
    std::function<void(RecoveryState&, const std::vector<InterruptedChange>&)> check;
};

class RecoveryOfAState : public ::testing::TestWithParam<RecoveryCase> {};

const Bytes kOriginal = testsupport::patternBytes(30000, 11);
const Bytes kHalfChanged = [] {
    Bytes b = kOriginal;
    // XOR with a value other than 0 changes each of the first 15000 bytes. The length stays 30000,
    // so the size alone can't tell this from the original.
    for (std::size_t i = 0; i < b.size() / 2; ++i) b[i] ^= 0x5A;
    return b;
}();

// A function of its own, returning void as ASSERT_EQ requires. When the count is wrong it returns
// before changes[0] is touched, but the calling test goes on.
void expectOnly(const std::vector<InterruptedChange>& changes, InterruptedChange::State state) {
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].state, state);
}

TEST_P(RecoveryOfAState, LeavesWhatItShould) {
    RecoveryState state;
    GetParam().leave(state);
    Recovery recovery(state.journal);
    // Listing changes nothing: a second listing sees the same.
    const auto listed = recovery.waiting();
    // Listing twice with the same result shows that waiting() settles nothing; otherwise the
    // recovery that follows would have less to do.
    EXPECT_EQ(recovery.waiting().size(), listed.size());
    const auto changes = recovery.recover();
    GetParam().check(state, changes);
    // A second start finds nothing more to do.
    const auto again = Recovery(state.journal).recover();
    // A change that could not be settled, such as one with an altered backup, may be reported
    // again; only a second restore would mean that the first one was not recorded.
    for (const InterruptedChange& change : again)
        EXPECT_NE(change.state, InterruptedChange::State::kRestored) << change.file;
}

INSTANTIATE_TEST_SUITE_P(
    States, RecoveryOfAState,
    ::testing::Values(
        RecoveryCase{"HalfEncryptedFileIsRestored",
                     [](RecoveryState& s) {
                         const ChangeEntry e = s.backUp("a.txt", kOriginal, ChangeDirection::kEncrypt);
                         // The record is written before the file is altered, in the order a run
                         // follows: intent, written backup, then the change.
                         s.leaveRecord(core::changerecord::intentLine(0, e.file) +
                                       core::changerecord::writtenLine(e));
                         testsupport::writeFile(e.file, kHalfChanged);
                     },
                     [](RecoveryState& s, const auto& changes) {
                         expectOnly(changes, InterruptedChange::State::kRestored);
                         EXPECT_EQ(testsupport::readFile(s.path("a.txt")), kOriginal);
                         EXPECT_FALSE(fs::exists(s.path("a.dec")));
                         // With its only change settled the record is no longer needed, and the
                         // journal is empty again.
                         EXPECT_EQ(s.records(), 0u);
                     }},
        RecoveryCase{"HalfDecryptedFileIsRestored",
                     [](RecoveryState& s) {
                         const ChangeEntry e = s.backUp("a.txt", kOriginal, ChangeDirection::kDecrypt);
                         // No intent line this time: the written line alone must be enough to
                         // restore from. Cutting the file to 1000 bytes stands for a change broken
                         // off in the middle.
                         s.leaveRecord(core::changerecord::writtenLine(e));
                         ::truncate(e.file.c_str(), 1000);
                     },
                     [](RecoveryState& s, const auto& changes) {
                         expectOnly(changes, InterruptedChange::State::kRestored);
                         EXPECT_EQ(testsupport::readFile(s.path("a.txt")), kOriginal);
                         EXPECT_FALSE(fs::exists(s.path("a.enc")));
                         EXPECT_EQ(s.records(), 0u);
                     }},
        RecoveryCase{"BackupChangedAfterwardsIsLeftAloneAndReported",
                     [](RecoveryState& s) {
                         const ChangeEntry e = s.backUp("a.txt", kOriginal, ChangeDirection::kEncrypt);
                         s.leaveRecord(core::changerecord::writtenLine(e));
                         testsupport::writeFile(e.file, kHalfChanged);
                         // Overwrites 6 bytes inside the 30000, so the backup keeps its size and
                         // only its contents no longer fit the recorded hash.
                         testsupport::writeAt(e.backup, 100, testsupport::bytesOf("edited"));
                     },
                     [](RecoveryState& s, const auto& changes) {
                         expectOnly(changes, InterruptedChange::State::kBackupChanged);
                         // The damaged file stays damaged: putting an altered backup over it could
                         // replace the user's data with contents the run never saved.
                         EXPECT_EQ(testsupport::readFile(s.path("a.txt")), kHalfChanged);
                         Bytes edited = kOriginal;
                         const Bytes word = testsupport::bytesOf("edited");
                         std::copy(word.begin(), word.end(), edited.begin() + 100);
                         EXPECT_EQ(testsupport::readFile(s.path("a.dec")), edited);
                         EXPECT_EQ(s.records(), 1u) << "the change still waits, and is told at every start";
                     }},
        RecoveryCase{"BackupTruncatedAfterwardsIsLeftAloneAndReported",
                     [](RecoveryState& s) {
                         const ChangeEntry e = s.backUp("a.txt", kOriginal, ChangeDirection::kEncrypt);
                         s.leaveRecord(core::changerecord::writtenLine(e));
                         // The file is changed and its backup is then cut from 30000 to 20000
                         // bytes, so neither of the two holds the complete original any more.
                         testsupport::writeFile(e.file, kHalfChanged);
                         ::truncate(e.backup.c_str(), 20000);
                     },
                     [](RecoveryState& s, const auto& changes) {
                         expectOnly(changes, InterruptedChange::State::kBackupChanged);
                         EXPECT_EQ(testsupport::readFile(s.path("a.txt")), kHalfChanged);
                         EXPECT_EQ(testsupport::fileSize(s.path("a.dec")), 20000u);
                         EXPECT_EQ(s.records(), 1u);
                     }},
        RecoveryCase{"UnchangedFileBesideABackupCutShortKeepsItselfAndLosesTheBackup",
                     [](RecoveryState& s) {
                         // A power cut during the group's sync: the record made it to
                         // the disk, part of the backup did not, the file was never changed.
                         const ChangeEntry e = s.backUp("a.txt", kOriginal, ChangeDirection::kEncrypt);
                         // After the cut the backup has 4096 of its 30000 bytes, but a.txt still
                         // has the size and contents that the entry describes. This is what sets
                         // the case apart from the previous one.
                         s.leaveRecord(core::changerecord::writtenLine(e));
                         ::truncate(e.backup.c_str(), 4096);
                     },
                     [](RecoveryState& s, const auto& changes) {
                         // Nothing was lost, so there is nothing to tell the user, although the
                         // useless backup was removed.
                         EXPECT_TRUE(changes.empty());
                         EXPECT_EQ(testsupport::readFile(s.path("a.txt")), kOriginal);
                         EXPECT_FALSE(fs::exists(s.path("a.dec")));
                         EXPECT_EQ(s.records(), 0u);
                     }},
        RecoveryCase{"AnotherFileUnderTheBackupNameIsNeverTouched",
                     [](RecoveryState& s) {
                         const ChangeEntry e = s.backUp("a.txt", kOriginal, ChangeDirection::kEncrypt);
                         s.leaveRecord(core::changerecord::writtenLine(e));
                         // Put in place by rename, so that it has an inode of its own
                         // (a file made after a removal may get the old number again,
                         // and is then told as a changed backup, also left alone).
                         testsupport::writeFile(e.backup + ".new", testsupport::bytesOf("the user's own"));
                         // The path is the one in the record but the inode is another, so this is
                         // not the backup the run made and it must stay.
                         fs::rename(e.backup + ".new", e.backup);
                     },
                     [](RecoveryState& s, const auto& changes) {
                         EXPECT_TRUE(changes.empty());
                         EXPECT_EQ(testsupport::readFile(s.path("a.dec")), testsupport::bytesOf("the user's own"));
                         EXPECT_EQ(testsupport::readFile(s.path("a.txt")), kOriginal);
                         EXPECT_EQ(s.records(), 0u);
                     }},
        RecoveryCase{"FinishedFileKeepsItsNewContentsAndLosesItsBackup",
                     [](RecoveryState& s) {
                         const ChangeEntry e = s.backUp("a.txt", kOriginal, ChangeDirection::kEncrypt);
                         // The finished line says that the change was completed and that the
                         // backup is not to be kept, so only the removal of the backup is left to
                         // do.
                         s.leaveRecord(core::changerecord::writtenLine(e) + core::changerecord::finishedLine(0, false));
                         testsupport::writeFile(e.file, kHalfChanged);
                     },
                     [](RecoveryState& s, const auto& changes) {
                         EXPECT_TRUE(changes.empty());
                         // The new contents must win here; restoring the original would undo a
                         // change that had succeeded.
                         EXPECT_EQ(testsupport::readFile(s.path("a.txt")), kHalfChanged);
                         EXPECT_FALSE(fs::exists(s.path("a.dec")));
                         EXPECT_EQ(s.records(), 0u);
                     }},
        RecoveryCase{"FinishedFileWhoseBackupIsKeptKeepsBoth",
                     [](RecoveryState& s) {
                         const ChangeEntry e = s.backUp("a.txt", kOriginal, ChangeDirection::kEncrypt);
                         // The same state as before except for the keep flag, which alone decides
                         // whether a.dec stays.
                         s.leaveRecord(core::changerecord::writtenLine(e) + core::changerecord::finishedLine(0, true));
                         testsupport::writeFile(e.file, kHalfChanged);
                     },
                     [](RecoveryState& s, const auto& changes) {
                         EXPECT_TRUE(changes.empty());
                         EXPECT_EQ(testsupport::readFile(s.path("a.dec")), kOriginal);
                         EXPECT_EQ(s.records(), 0u);
                     }},
        RecoveryCase{"BackupAlreadyGoneMeansNothingToDo",
                     [](RecoveryState& s) {
                         const ChangeEntry e = s.backUp("a.txt", kOriginal, ChangeDirection::kEncrypt);
                         s.leaveRecord(core::changerecord::writtenLine(e));
                         // Without a backup there is nothing to restore from or to clean up, so
                         // the entry counts as settled and the record goes.
                         fs::remove(e.backup);
                     },
                     [](RecoveryState& s, const auto& changes) {
                         EXPECT_TRUE(changes.empty());
                         EXPECT_EQ(testsupport::readFile(s.path("a.txt")), kOriginal);
                         EXPECT_EQ(s.records(), 0u);
                     }},
        RecoveryCase{"BackupBegunButNotYetNamedGoes",
                     [](RecoveryState& s) {
                         // The intent's time is 0, so a.dec, made now, is later than it and can be
                         // the run's own. There is no written line yet that could name its inode,
                         // size or hash.
                         s.leaveRecord(core::changerecord::intentLine(0, s.path("a.txt")));
                         testsupport::writeFile(s.path("a.txt"), kOriginal);
                         // The first 8192 bytes of the original are what a copy broken off on the
                         // way looks like: shorter than the file, but equal as far as it goes.
                         testsupport::writeFile(s.path("a.dec"), Bytes(kOriginal.begin(), kOriginal.begin() + 8192));
                     },
                     [](RecoveryState& s, const auto& changes) {
                         EXPECT_TRUE(changes.empty());
                         EXPECT_FALSE(fs::exists(s.path("a.dec")));
                         EXPECT_EQ(testsupport::readFile(s.path("a.txt")), kOriginal);
                         EXPECT_EQ(s.records(), 0u);
                     }},
        RecoveryCase{"UsersOwnCopyFromBeforeTheRunStays",
                     [](RecoveryState& s) {
                         // The user's "cp a.txt a.dec", made before the run named a.txt.
                         testsupport::writeFile(s.path("a.txt"), kOriginal);
                         testsupport::writeFile(s.path("a.dec"), kOriginal);
                         // The intent is dated 10 seconds ahead, which makes a.dec older than the
                         // run. Its contents match the original completely, so only the time can
                         // show that it is the user's.
                         s.leaveRecord(core::changerecord::intentLine(std::time(nullptr) + 10, s.path("a.txt")));
                     },
                     [](RecoveryState& s, const auto& changes) {
                         EXPECT_TRUE(changes.empty());
                         EXPECT_EQ(testsupport::readFile(s.path("a.dec")), kOriginal);
                         EXPECT_EQ(s.records(), 0u);
                     }},
        RecoveryCase{"UsersOwnFileThatHoldsSomethingElseStays",
                     [](RecoveryState& s) {
                         // With time 0 both neighbours are later than the intent, so their age
                         // doesn't protect them; it must be that their contents are no beginning
                         // of a.txt.
                         s.leaveRecord(core::changerecord::intentLine(0, s.path("a.txt")));
                         testsupport::writeFile(s.path("a.txt"), kOriginal);
                         testsupport::writeFile(s.path("a.dec"), testsupport::bytesOf("notes"));
                         // An intent line has no direction, so both possible backup names have to
                         // be considered and both files must survive.
                         testsupport::writeFile(s.path("a.enc"), testsupport::bytesOf("more notes"));
                     },
                     [](RecoveryState& s, const auto& changes) {
                         EXPECT_TRUE(changes.empty());
                         EXPECT_EQ(testsupport::readFile(s.path("a.dec")), testsupport::bytesOf("notes"));
                         EXPECT_EQ(testsupport::readFile(s.path("a.enc")), testsupport::bytesOf("more notes"));
                     }},
        RecoveryCase{"ARecordNamingAnotherBackupNameIsNotFollowed",
                     [](RecoveryState& s) {
                         ChangeEntry e = s.backUp("a.txt", kOriginal, ChangeDirection::kEncrypt);
                         // A record that would rename some other file over a.txt.
                         fs::rename(e.backup, s.path("victim"));
                         // The rename kept the inode, and size and hash fit as well, so each
                         // recorded value matches the file. Only its name is not one that a backup
                         // of a.txt would have.
                         e.backup = s.path("victim");
                         s.leaveRecord(core::changerecord::writtenLine(e));
                         testsupport::writeFile(e.file, kHalfChanged);
                     },
                     [](RecoveryState& s, const auto& changes) {
                         EXPECT_TRUE(changes.empty());
                         // Had the record been followed, victim would be gone and its contents
                         // would stand in a.txt.
                         EXPECT_EQ(testsupport::readFile(s.path("victim")), kOriginal);
                         EXPECT_EQ(testsupport::readFile(s.path("a.txt")), kHalfChanged);
                     }}),
    testsupport::caseName);

TEST(RecoveryOfRecords, ARecordOfARunThatStillLivesIsLeftAlone) {
    RecoveryState state;
    const ChangeEntry e = state.backUp("a.txt", kOriginal, ChangeDirection::kEncrypt);
    // The record stays open in this scope, which is how a run that is still working looks to a
    // second program start.
    auto live = state.journal.openRecord();
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->written({e}));
    testsupport::writeFile(e.file, kHalfChanged);
    // The file is half changed and its backup is good, just as in a restorable state. The open
    // record alone must keep the recovery from interfering with the running change.
    EXPECT_TRUE(Recovery(state.journal).recover().empty());
    EXPECT_TRUE(fs::exists(e.backup));
    // Closes the record without discarding it. The same files on disk are now those of a dead run,
    // and the next recovery restores them.
    live.reset();  // the run ends without settling: as if killed
    const auto changes = Recovery(state.journal).recover();
    expectOnly(changes, InterruptedChange::State::kRestored);
    EXPECT_EQ(testsupport::readFile(e.file), kOriginal);
}

TEST(RecoveryOfRecords, AFilterRestoresOnlyTheFilesItNames) {
    RecoveryState state;
    const ChangeEntry a = state.backUp("a.txt", kOriginal, ChangeDirection::kEncrypt);
    const ChangeEntry b = state.backUp("b.txt", kOriginal, ChangeDirection::kEncrypt);
    // Both entries, with index 0 and 1, share one record, so settling one of them must not remove
    // the record of the other.
    state.leaveRecord(core::changerecord::writtenLine(a) + core::changerecord::writtenLine(b));
    testsupport::writeFile(a.file, kHalfChanged);
    testsupport::writeFile(b.file, kHalfChanged);
    Recovery recovery(state.journal);
    // The filter gets the path of the file to be changed, not that of its backup.
    const auto changes = recovery.recover([&](const std::string& file) { return file == b.file; });
    expectOnly(changes, InterruptedChange::State::kRestored);
    EXPECT_EQ(changes[0].file, b.file);
    EXPECT_EQ(testsupport::readFile(a.file), kHalfChanged);
    // Read again from disk after the partial recovery: b is settled, while a is still listed as
    // restorable because nothing has touched its file or backup.
    const auto waiting = recovery.waiting();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].file, a.file);
    EXPECT_EQ(waiting[0].state, InterruptedChange::State::kRestorable);
    // Without a filter the rest is restored, and only now is the shared record used up.
    expectOnly(recovery.recover(), InterruptedChange::State::kRestored);
    EXPECT_EQ(testsupport::readFile(a.file), kOriginal);
    EXPECT_EQ(state.records(), 0u);
}

TEST(RecoveryOfRecords, ACreationCutOffLeavesNothingBehind) {
    RecoveryState state;
    // Makes the directory first, since no record is opened here that would create it for the stale
    // file.
    ASSERT_TRUE(state.journal.prepare());
    // The ending .new instead of .rec marks a record whose creation was cut off before it got its
    // final name. It can't hold a change, so a recovery just removes it.
    const std::string stale = state.journal.directory() + "/1-2-3.new";
    std::ofstream(stale) << core::changerecord::headerLine();
    (void)Recovery(state.journal).recover();
    EXPECT_FALSE(fs::exists(stale));
}

TEST(RecoveryMessages, SayWhatHappenedInTheCataloguesWords) {
    core::MessageCatalogue catalogue;
    // Only one of the two messages gets a translation. The text for a restored file is not in the
    // catalogue and therefore comes out in its English wording below.
    catalogue.loadText("Backup Changed !    Sicherung verändert !\n");
    const InterruptedChange restored{InterruptedChange::State::kRestored, ChangeDirection::kEncrypt, "/d/a.txt",
                                     "/d/a.dec"};
    const InterruptedChange changed{InterruptedChange::State::kBackupChanged, ChangeDirection::kDecrypt,
                                    "/d/b.txt", "/d/b.enc"};
    EXPECT_EQ(core::recoveryMessage(restored, catalogue), "/d/a.txt\n\rRestored after an interrupted run");
    EXPECT_EQ(core::recoveryMessage(changed, catalogue), "/d/b.txt\n\rSicherung verändert !\r/d/b.enc");
    // The box groups the files by state under one heading each, and only the changed backup shows
    // its path, since that is the file the user has to look at.
    EXPECT_EQ(core::recoveryBoxText({restored, changed}, catalogue),
              "Restored after an interrupted run:\n/d/a.txt\n\nSicherung verändert !\n/d/b.txt (/d/b.enc)");
    // No changes give an empty text, so a caller can tell from it that there is nothing to show.
    EXPECT_EQ(core::recoveryBoxText({}, catalogue), "");
}

// ---- the workflow writes its records ----

// A key source that looks at the disk when the workflow asks for the key:
// by then the backups are made and synced, and nothing is changed yet.
class LookingKeys final : public core::KeySource {
public:
    std::function<void()> look;
    platform::Secret findKey(std::string_view) override {
        // The hook is optional: without one the class is just a source that gives the same key for
        // any name.
        if (look) look();
        return platform::Secret(std::string_view("VALUE-OF-ABC    "));
    }
};

TEST(WorkflowRecords, EveryBackupIsNamedBeforeTheFileChangesAndNothingIsLeftAfter) {
    testsupport::TempDir dir;
    const ChangeJournal journal(dir.file("state"));
    core::ProgramState state;
    state.MethodCmb = static_cast<int>(core::Method::kWordCipher);
    core::MessageCatalogue catalogue;
    core::MessageReporter reporter(nullptr, dir.file("tessaro.rep"));
    LookingKeys keys;
    core::PosixWorkflowFiles fileWork;
    core::FileWorkflow workflow(state, catalogue, reporter, keys, fileWork);
    // The journal is declared before the workflow and so is destroyed after it; the workflow is
    // given only its address.
    workflow.setJournal(&journal);

    std::vector<std::string> files;
    std::vector<Bytes> originals;
    for (int i = 0; i < 20; ++i) {
        files.push_back(dir.file("f" + std::to_string(i) + ".txt"));
        // Sizes run from 1000 to 1703 bytes and each file has its own seed, so a mix-up between
        // files would show when the contents are compared.
        originals.push_back(testsupport::patternBytes(1000 + 37 * i, i));
        testsupport::writeFile(files.back(), originals.back());
    }
    // The user's own b.dec beside b.txt: b.txt is refused, b.dec untouched.
    files.push_back(dir.file("b.txt"));
    // b.txt goes into files but not into originals. The loops over originals therefore cover just
    // the 20 files that are expected to change.
    testsupport::writeFile(files.back(), testsupport::bytesOf("plain b"));
    // This is the name the backup of b.txt would need. As it is taken, the workflow can't make the
    // backup and must leave b.txt out.
    testsupport::writeFile(dir.file("b.dec"), testsupport::bytesOf("the user's b.dec"));

    int looked = 0;
    keys.look = [&] {
        // Only the first request for the key sees the state before any change; on a later one
        // files may already be encrypted.
        if (looked++ > 0) return;
        std::size_t named = 0;
        for (const std::string& path : journal.recordPaths()) {
            const auto contents = core::changerecord::parse(readAll(path));
            // Inside the lambda a failed ASSERT leaves only the lambda; the workflow goes on and
            // the test still counts as failed.
            ASSERT_TRUE(contents);
            for (const ChangeEntry& entry : contents->entries) {
                ++named;
                struct stat st {};
                ASSERT_EQ(::stat(entry.backup.c_str(), &st), 0) << entry.backup;
                // The record has to describe the file that is really on disk, because recovery
                // trusts a backup only if these values fit.
                EXPECT_EQ(entry.written.inode, static_cast<std::uint64_t>(st.st_ino));
                EXPECT_EQ(entry.written.size, static_cast<std::uint64_t>(st.st_size));
                EXPECT_NE(entry.file, dir.file("b.txt"));
            }
        }
        // All 20 backups are recorded before the first key is asked for, not one by one as the
        // files are changed. b.txt is missing, having no backup.
        EXPECT_EQ(named, 20u);
        for (std::size_t i = 0; i < originals.size(); ++i) EXPECT_EQ(testsupport::readFile(files[i]), originals[i]);
    };
    // Of 21 files one is refused, b.txt, and the result is 1; the other 20 are encrypted in spite
    // of it.
    EXPECT_EQ(workflow.cryptFiles(files, "ABC     ", core::EncryptMode::kEncrypt), 1u);
    // Makes sure that the hook ran at all; otherwise its checks would have been skipped without a
    // trace.
    EXPECT_GE(looked, 1);
    EXPECT_TRUE(journal.recordPaths().empty());
    EXPECT_TRUE(Recovery(journal).waiting().empty());
    for (std::size_t i = 0; i < originals.size(); ++i) {
        EXPECT_FALSE(fs::exists(core::changeFileExt(files[i], ".dec")));
        // Each file must differ from its original, so that the missing backups and records are
        // those of a completed run and not of one that did nothing.
        EXPECT_NE(testsupport::readFile(files[i]), originals[i]);
    }
    EXPECT_EQ(testsupport::readFile(dir.file("b.dec")), testsupport::bytesOf("the user's b.dec"));
    EXPECT_NE(readAll(dir.file("tessaro.rep")).find("b.txt\n\rFile Create Error !"), std::string::npos);
}

TEST(WorkflowRecords, WithoutAPlaceForRecordsNoFileIsChanged) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("blocker"), testsupport::bytesOf("a file, not a directory"));
    // The journal's directory would lie beneath a regular file, so creating it fails even for
    // root, whom plain permissions would not stop.
    const ChangeJournal journal(dir.file("blocker/changes"));
    core::ProgramState state;
    core::MessageCatalogue catalogue;
    core::MessageReporter reporter(nullptr, dir.file("tessaro.rep"));
    coretest::MapKeys keys;
    // The key is available, so the failure below can't come from a missing key.
    keys.keys["ABC     "] = "VALUE-OF-ABC    ";
    core::PosixWorkflowFiles fileWork;
    core::FileWorkflow workflow(state, catalogue, reporter, keys, fileWork);
    workflow.setJournal(&journal);
    const std::string file = dir.file("a.txt");
    testsupport::writeFile(file, kOriginal);
    EXPECT_EQ(workflow.CryptOneFile(file, "ABC     ", core::EncryptMode::kEncrypt), core::FileWorkflow::kFailed);
    // Without a record an interrupted change could not be recovered, so the file is refused before
    // anything happens to it, and not even a backup is made.
    EXPECT_EQ(testsupport::readFile(file), kOriginal);
    EXPECT_FALSE(fs::exists(dir.file("a.dec")));
    EXPECT_NE(readAll(dir.file("tessaro.rep")).find("a.txt\n\rFile Create Error !"), std::string::npos);
}

}  // namespace
