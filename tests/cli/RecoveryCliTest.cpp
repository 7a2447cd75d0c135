// After a run is killed, the next start of tessaro puts every file back:
// runs killed with SIGKILL at random moments (command line and grouped runs,
// both methods, both directions, large and small files), a recovery killed
// part-way, backups changed after the fact, and the explicit /R command.
//
// TESSARO_KILL_ROUNDS sets the number of killed runs (a few by default, to
// keep the suite quick); TESSARO_KILL_SEED repeats a failed series.

#include "library/include/korveld.h"
#include "tests/cli/TessaroRunner.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace {

using clitest::readText;
using testsupport::Bytes;
namespace fs = std::filesystem;

constexpr const char* kPassword = "Secret1";
// Twelve characters and four blanks make 16. The library calls below take this text itself, so the
// tests can decrypt without going through tessaro and its key file.
constexpr const char* kKeyText = "VALUE-OF-ABC    ";  // the stored value, blank-padded

// The plain bytes an encrypted file decrypts to (in a copy), if it is one.
std::optional<Bytes> decryptedCopy(const std::string& path, const std::string& scratch) {
    const int16_t mark = CHECKMARK(path.c_str());
    // Only marks 20 and 40 count as encrypted. The empty result given for anything else, or for a
    // failing call, equals no file's bytes, so a caller comparing it with the original fails.
    if (mark != 20 && mark != 40) return std::nullopt;
    // The calls below change the file they are given, so they work on a copy and the file under
    // test stays as the run left it. The scratch name is used again for file after file, hence the
    // overwriting.
    fs::copy_file(path, scratch, fs::copy_options::overwrite_existing);
    if (REMOVEHEADER(scratch.c_str()) != 0) return std::nullopt;
    if (mark == 40) {
        if (BF_ENCRYPTION(scratch.c_str(), kKeyText, 0, 0) != 0) return std::nullopt;
    } else {
        std::uint8_t level = 0;
        // The word cipher takes a 16-bit word derived from the same key text, where Blowfish (mark
        // 40) takes the text itself.
        const auto word = static_cast<int16_t>(CONVERT_TO_WORD(kKeyText));
        if (ENCRYPTION_BY_WORD(scratch.c_str(), word, &level) != 0) return std::nullopt;
    }
    return testsupport::readFile(scratch);
}

// The inode is kept beside the bytes because a file deleted and written again with equal content
// would pass a comparison of bytes alone.
struct FileIdentity {
    Bytes bytes;
    ino_t inode = 0;
};

FileIdentity identityOf(const std::string& path) {
    // Zeroed first, so a failing stat leaves inode 0 and not a chance value.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {testsupport::readFile(path), st.st_ino};
}

// Each test gets its own home directory, so the records under it come from that test's runs alone.
// The tests interrupt a run, start tessaro again through runner, and then check the files, their
// backups and the number of records left.
class AfterACrash : public ::testing::Test {
protected:
    AfterACrash() : runner(home.path().string()) {
        clitest::makeKeyFile(runner.keyFile(), kPassword, {{"ABC", "VALUE-OF-ABC"}});
        runner.environment()["TESSARO_PASSWORD"] = kPassword;
    }

    std::string records() const { return home.file(".local/state/tessaro/changes"); }
    // The counterpart of recordsLeft() for a state directory moved elsewhere: base is the
    // directory above "state", as the power-cut test sets it with XDG_STATE_HOME.
    static std::size_t recordsIn(const std::string& base) {
        const std::string dir = base + "/state/tessaro/changes";
        if (!fs::exists(dir)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    // Records and records being made, left in the state directory.
    std::size_t recordsLeft() const {
        std::size_t count = 0;
        // No run has recorded anything yet if the directory is missing, which counts as no record.
        if (!fs::exists(records())) return 0;
        for (const auto& entry : fs::directory_iterator(records())) {
            (void)entry;
            ++count;
        }
        return count;
    }
    std::string work(const std::string& name) const {
        const std::string dir = home.file(name);
        fs::create_directories(dir);
        return dir;
    }
    clitest::RunResult tool(const std::vector<std::string>& arguments, const std::string& directory) {
        return runner.wait(runner.startProgram(GROUPED_RUN_TOOL, arguments, directory));
    }
    // An ordinary start that finds nothing to do but what an earlier run
    // left: a run whose pattern matches no file.
    clitest::RunResult commandLineStart(const std::string& directory) {
        // The name must match nothing in any test directory, otherwise this start would decrypt
        // files of its own and blur what the recovery did.
        return runner.run({"/D", "no-such-file-*.none"}, directory);
    }
    // The window, offscreen: it restores before it shows itself; it ends
    // once no record is left (or after a bound).
    bool windowStart(const std::string& directory) {
        // Set for this one start and taken out again below, so later command line runs do not
        // inherit it.
        runner.environment()["QT_QPA_PLATFORM"] = "offscreen";
        const pid_t pid = runner.start({}, directory);
        runner.environment().erase("QT_QPA_PLATFORM");
        // Polls every 20 ms for at most 30 seconds. A window that never clears its records
        // therefore ends in a false result and not in a hanging test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (recordsLeft() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Give a window that had nothing to do the time to get as far.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid, SIGTERM);
        const clitest::RunResult result = runner.wait(pid, std::chrono::seconds(20));
        // The window may end by itself or by the SIGTERM sent above; death by another signal, such
        // as a segmentation fault, counts as failure even if no record is left.
        return recordsLeft() == 0 && (result.exited || result.signal == SIGTERM);
    }

    testsupport::TempDir home;
    clitest::TessaroRunner runner;
};

struct RunFile {
    std::string path;
    Bytes original;
};

// What every file must be after the next start: its original bytes, or
// encrypted whole and decrypting to them; no backup, no record; the user's
// own files untouched.
// Returns how many files hold their original bytes.
std::size_t expectSettled(const std::vector<RunFile>& files, const std::map<std::string, FileIdentity>& own,
                          const std::string& scratch, std::size_t recordsLeft) {
    std::size_t originals = 0;
    for (const RunFile& file : files) {
        EXPECT_TRUE(fs::exists(file.path)) << file.path;
        const Bytes now = testsupport::readFile(file.path);
        if (now == file.original) {
            ++originals;
        } else {
            // Half-changed content fails here in either way: it is not recognised as encrypted, or
            // it decrypts to something other than the original.
            EXPECT_EQ(decryptedCopy(file.path, scratch), file.original) << file.path << " is neither its "
                                                                           "original nor encrypted whole";
        }
        // Both backup names are tried whatever the run's direction: for big0.txt these are
        // big0.dec and big0.enc. Names listed in own belong to the user and must stay, so they are
        // left out here and checked below.
        for (const char* ext : {".dec", ".enc"}) {
            const std::string backup = fs::path(file.path).replace_extension(ext).string();
            if (own.count(backup) == 0) {
                EXPECT_FALSE(fs::exists(backup)) << "backup left: " << backup;
            }
        }
    }
    for (const auto& [path, identity] : own) {
        const FileIdentity now = identityOf(path);
        EXPECT_EQ(now.bytes, identity.bytes) << "the user's " << path << " was changed";
        EXPECT_EQ(now.inode, identity.inode) << "the user's " << path << " was replaced";
    }
    EXPECT_EQ(recordsLeft, 0u) << "a record was left";
    return originals;
}

// Each round makes files, encrypts them first if decryption is to be tested, adds files of the
// user's own, kills a run after a random delay, and lets the next start clean up. Any mix of
// processed and unprocessed files is accepted, as long as each one is whole.
TEST_F(AfterACrash, RunsKilledAtRandomMomentsAreUndoneByTheNextStart) {
    const char* seedSetting = std::getenv("TESSARO_KILL_SEED");
    const unsigned seed = seedSetting != nullptr ? static_cast<unsigned>(std::strtoul(seedSetting, nullptr, 10))
                                                 : std::random_device{}();
    const char* roundsSetting = std::getenv("TESSARO_KILL_ROUNDS");
    const int rounds = roundsSetting != nullptr ? std::atoi(roundsSetting) : 4;
    std::printf("kill rounds: %d, TESSARO_KILL_SEED=%u\n", rounds, seed);
    SCOPED_TRACE("TESSARO_KILL_SEED=" + std::to_string(seed));
    // All choices are drawn from this one generator, so the order of the draws matters: an added
    // or moved draw changes what a given seed produces. The kill delay also depends on measured
    // run times, so a repeated seed need not hit exactly the same moment.
    std::mt19937 random(seed);
    const std::string scratch = home.file("scratch.bin");
    // How long a whole run takes here, learnt from the runs that are not
    // killed: kills fall within that time.
    double runSeconds = 0.2;

    for (int round = 0; round < rounds; ++round) {
        // Command line (Blowfish) or grouped run (either method); encrypt or
        // decrypt; the next start on the command line or in the window.
        const int runKind = static_cast<int>(random() % 3);  // 0 tessaro, 1 word cipher, 2 Blowfish
        const bool decrypting = random() % 2 == 1;
        // Rounds 3, 7, 11 and so on use the window; with the default of 4 rounds that is the last
        // one only.
        const bool windowNext = round % 4 == 3;
        const std::string dir = work("round" + std::to_string(round));
        std::vector<RunFile> files;
        // One or two large files of 2 MiB to just under 8 MiB, so that a kill can also fall in the
        // middle of a file; the 20 to 79 small ones below, of 1 to 9000 bytes, make kills between
        // files likely.
        const int large = 1 + static_cast<int>(random() % 2);
        for (int i = 0; i < large; ++i)
            files.push_back(
                {dir + "/big" + std::to_string(i) + ".txt",
                 testsupport::patternBytes((2u << 20) + random() % (6u << 20), static_cast<std::uint32_t>(random()))});
        const int small = 20 + static_cast<int>(random() % 60);
        for (int i = 0; i < small; ++i)
            files.push_back({dir + "/small" + std::to_string(i) + ".txt",
                             testsupport::patternBytes(1 + random() % 9000, static_cast<std::uint32_t>(random()))});
        for (const RunFile& file : files) testsupport::writeFile(file.path, file.original);

        std::vector<std::string> arguments;
        // The command line run finds its files by pattern, and the patterns are chosen so that
        // mine.txt, written below, is not matched. The grouped run is given every path by name,
        // and the method as a word.
        auto runArguments = [&](bool encrypt) {
            std::vector<std::string> args;
            if (runKind == 0) {
                args = {encrypt ? "/E" : "/D", "/K=abc", "big*.txt", "small*.txt"};
            } else {
                args = {encrypt ? "encrypt" : "decrypt", runKind == 1 ? "word" : "blowfish"};
                for (const RunFile& file : files) args.push_back(file.path);
            }
            return args;
        };
        auto startRun = [&](bool encrypt) {
            return runKind == 0 ? runner.start(runArguments(encrypt), dir)
                                : runner.startProgram(GROUPED_RUN_TOOL, runArguments(encrypt), dir);
        };
        // A decrypting round needs encrypted files, so a whole run encrypts them first and is not
        // killed. Its time, capped at 2 seconds, sets the range of kill delays for this round and
        // the later ones.
        if (decrypting) {
            const auto started = std::chrono::steady_clock::now();
            const clitest::RunResult done = runner.wait(startRun(true));
            runSeconds = std::min(2.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            ASSERT_TRUE(done.exited && done.exitCode == 0) << done.errorOutput;
            for (RunFile& file : files) ASSERT_NE(CHECKMARK(file.path.c_str()), 21) << file.path;
        }
        // The user's own files: a backup name beside a file the run is not
        // given, and one beside a file it is given (which it then refuses).
        std::map<std::string, FileIdentity> own;
        testsupport::writeFile(dir + "/mine.txt", testsupport::bytesOf("mine"));
        testsupport::writeFile(dir + "/mine.dec", testsupport::bytesOf("my own .dec"));
        testsupport::writeFile(dir + "/mine.enc", testsupport::bytesOf("my own .enc"));
        // The last file is always a small one. With 20 small files, encrypting, small19.dec is
        // taken by the user before the run wants that name for its backup; when decrypting it is
        // small19.enc.
        const std::string guarded = files.back().path;
        const std::string guard = fs::path(guarded).replace_extension(decrypting ? ".enc" : ".dec").string();
        testsupport::writeFile(guard, testsupport::bytesOf("kept by the user"));
        for (const std::string& path : {dir + "/mine.txt", dir + "/mine.dec", dir + "/mine.enc", guard})
            own[path] = identityOf(path);
        // Read only now, after any preparing encryption: in a decrypting round the refused file
        // must stay encrypted, not return to its original bytes.
        const Bytes guardedBefore = testsupport::readFile(guarded);

        // Up to a tenth longer than a whole run: 0.2 seconds gives 0 to about 220,000
        // microseconds. Some kills can thus come after the last file, a case the next start must
        // handle as well.
        const auto delay =
            std::chrono::microseconds(random() % (1 + static_cast<unsigned>(runSeconds * 1.1e6)));
        const pid_t pid = startRun(!decrypting);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        (void)runner.wait(pid);
        const std::string what = "round " + std::to_string(round) + ": " +
                                 (runKind == 0 ? "command line" : "grouped run, ") +
                                 (runKind == 1 ? "word cipher" : runKind == 2 ? "Blowfish" : "") +
                                 (decrypting ? ", decrypting " : ", encrypting ") + std::to_string(files.size()) +
                                 " files, killed after " + std::to_string(delay.count()) + " us, next start " +
                                 (windowNext ? "the window" : "command line");
        SCOPED_TRACE(what);

        if (windowNext) {
            ASSERT_TRUE(windowStart(dir));
        } else {
            const clitest::RunResult next = commandLineStart(dir);
            // Only an ordinary end is asked for, not exit code 0; whether the recovery worked is
            // judged from the files below.
            EXPECT_TRUE(next.exited) << next.errorOutput;
        }
        const std::size_t originals = expectSettled(files, own, scratch, recordsLeft());
        // Original bytes mean "done" when decrypting and "not done" when encrypting. With 40 files
        // of which 15 are original, 15 were processed in the first case and 25 in the second.
        const std::size_t processed = decrypting ? originals : files.size() - originals;
        std::printf("%s: %zu as before, %zu %s\n", what.c_str(), files.size() - processed, processed,
                    decrypting ? "decrypted" : "encrypted");
        EXPECT_EQ(testsupport::readFile(guarded), guardedBefore) << "a refused file changed";
        // Each round can leave many megabytes, so its directory goes before the next one is
        // filled.
        fs::remove_all(dir);
    }
}

// A recorded interrupted state: files whose backups are made and named, none
// of them changed yet, by a grouped run that dies before its first change;
// then each file is damaged as a change cut off would leave it.
std::vector<RunFile> interruptedFiles(AfterACrash& test, clitest::TessaroRunner& runner, const std::string& dir,
                                      int count, std::size_t size) {
    std::vector<RunFile> files;
    // With this option the tool ends itself by SIGKILL, which is checked below. That gives the
    // same interrupted state each time, where a kill from outside would depend on timing.
    std::vector<std::string> args{"--die-before-change", "encrypt", "blowfish"};
    for (int i = 0; i < count; ++i) {
        // Size and pattern differ from file to file (size 5000 gives 5000, 5001 and so on), so a
        // file restored from another one's backup would not pass as its original.
        files.push_back({dir + "/f" + std::to_string(i) + ".txt",
                         testsupport::patternBytes(size + static_cast<std::size_t>(i), 100 + i)});
        testsupport::writeFile(files.back().path, files.back().original);
        args.push_back(files.back().path);
    }
    const clitest::RunResult died = runner.wait(runner.startProgram(GROUPED_RUN_TOOL, args, dir));
    EXPECT_EQ(died.signal, SIGKILL);
    for (const RunFile& file : files) {
        // Without its backup, here f0.dec for f0.txt, the file could not be brought back once the
        // lines below damage it, and the tests using it would prove nothing.
        EXPECT_TRUE(fs::exists(fs::path(file.path).replace_extension(".dec")));
        // Half of it overwritten, as a cipher pass cut off leaves it.
        testsupport::writeAt(file.path, 0, Bytes(file.original.size() / 2, 0xEE));
    }
    (void)test;
    return files;
}

// Goes through the whole life of a record: /R /N lists it and ends with 1 while something waits,
// -R restores and ends with 0, and a second listing then has nothing to say and ends with 0.
TEST_F(AfterACrash, ListingChangesNothingAndSaysWhatWaits) {
    const std::string dir = work("list");
    const auto files = interruptedFiles(*this, runner, dir, 2, 5000);
    runner.setOutputCaptured(true);
    const clitest::RunResult listed = runner.run({"/R", "/N"}, dir);
    EXPECT_EQ(listed.exitCode, 1);
    for (const RunFile& file : files) {
        EXPECT_NE(listed.errorOutput.find(file.path + ": encrypting was interrupted"), std::string::npos)
            << listed.errorOutput;
        // Still damaged: the listing must not restore anything on the side.
        EXPECT_NE(testsupport::readFile(file.path), file.original);
    }
    // The listing belongs in the captured output; the report in the directory must not carry it.
    EXPECT_EQ(readText(dir + "/tessaro.rep"), "<none>");

    // The option is written with a dash here and with a slash above; both forms must be
    // understood.
    const clitest::RunResult restored = runner.run({"-R"}, dir);
    EXPECT_EQ(restored.exitCode, 0) << restored.errorOutput;
    const std::string report = readText(dir + "/tessaro.rep");
    for (const RunFile& file : files) {
        EXPECT_EQ(testsupport::readFile(file.path), file.original);
        // The bytes are compared exactly, including the line ends: "\n\r" after the path and
        // "\r\n" after the message. The same message must also appear on the error output, in a
        // form with the program's name in front.
        EXPECT_NE(report.find(file.path + "\n\rRestored after an interrupted run\r\n---------\r\n"),
                  std::string::npos)
            << report;
        EXPECT_NE(restored.errorOutput.find("tessaro: " + file.path + ": Restored after an interrupted run"),
                  std::string::npos)
            << restored.errorOutput;
    }
    EXPECT_EQ(recordsLeft(), 0u);
    const clitest::RunResult none = runner.run({"/R", "/N"}, dir);
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.errorOutput, "");
}

// Restores the middle one of three files, so that a recovery taking the first record, the last or
// all of them would be noticed.
TEST_F(AfterACrash, RestoreNamingFilesTouchesOnlyThose) {
    const std::string dir = work("named");
    const auto files = interruptedFiles(*this, runner, dir, 3, 3000);
    // A bare name is given, while the runs recorded full paths; it must be matched from the
    // directory tessaro is started in.
    const clitest::RunResult restored = runner.run({"/R", "f1.txt"}, dir);
    EXPECT_EQ(restored.exitCode, 0) << restored.errorOutput;
    EXPECT_EQ(testsupport::readFile(files[1].path), files[1].original);
    EXPECT_NE(testsupport::readFile(files[0].path), files[0].original);
    EXPECT_NE(testsupport::readFile(files[2].path), files[2].original);
    runner.setOutputCaptured(true);
    const clitest::RunResult listed = runner.run({"/R", "/N"}, dir);
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_EQ(listed.errorOutput.find(files[1].path), std::string::npos);
    EXPECT_NE(listed.errorOutput.find(files[2].path), std::string::npos);
    // The pattern also covers f1.txt, which no longer has a record; that must not turn the result
    // into an error.
    EXPECT_EQ(runner.run({"/R", "f*.txt"}, dir).exitCode, 0);
    for (const RunFile& file : files) EXPECT_EQ(testsupport::readFile(file.path), file.original);
    EXPECT_EQ(recordsLeft(), 0u);
}

// The order matters here: encrypting first would take the half-overwritten bytes for the file's
// content, and the original would be lost with the old backup.
TEST_F(AfterACrash, EncryptingAFileWithAnInterruptedChangeRestoresItFirst) {
    const std::string dir = work("rerun");
    const auto files = interruptedFiles(*this, runner, dir, 1, 20000);
    const clitest::RunResult run = runner.run({"/E", "/K=abc", "f0.txt"}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    const std::string report = readText(dir + "/tessaro.rep");
    EXPECT_NE(report.find("f0.txt\n\rRestored after an interrupted run"), std::string::npos) << report;
    // The interrupted run's f0.dec has the very name the new run needs for its own backup, so it
    // must be gone before that backup is made.
    EXPECT_EQ(report.find("File Create Error !"), std::string::npos) << report;
    // Proves that the restored bytes were encrypted, not the damaged ones.
    EXPECT_EQ(decryptedCopy(files[0].path, home.file("scratch")), files[0].original);
    EXPECT_FALSE(fs::exists(dir + "/f0.dec"));
    EXPECT_EQ(recordsLeft(), 0u);
}

// Covers two kinds of change: f0.dec keeps its size but has other bytes, f1.dec loses most of its
// length. In both cases neither the backup nor the damaged file may be touched, and the record
// keeps waiting.
TEST_F(AfterACrash, ABackupChangedOrTruncatedAfterwardsIsLeftAloneAndReported) {
    const std::string dir = work("changed");
    const auto files = interruptedFiles(*this, runner, dir, 2, 40000);
    // Writes 14 bytes over the backup from offset 10 on. The size stays at 40,000, so comparing
    // sizes alone would not notice it.
    testsupport::writeAt(dir + "/f0.dec", 10, testsupport::bytesOf("edited by hand"));
    ::truncate((dir + "/f1.dec").c_str(), 1000);
    // Taken after the damage: the later checks ask for exactly this state, not for the originals.
    const Bytes backup0 = testsupport::readFile(dir + "/f0.dec");
    const Bytes file0 = testsupport::readFile(files[0].path);

    runner.setOutputCaptured(true);
    const clitest::RunResult listed = runner.run({"/R", "/N"}, dir);
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_NE(listed.errorOutput.find("Backup Changed !"), std::string::npos) << listed.errorOutput;

    // An ordinary start reports them and goes on with its own work.
    const clitest::RunResult start = commandLineStart(dir);
    EXPECT_TRUE(start.exited);
    const std::string report = readText(dir + "/tessaro.rep");
    // This entry has a further part: after a single "\r" it names the backup, so the user can see
    // which file to look at.
    EXPECT_NE(report.find(files[0].path + "\n\rBackup Changed !\r" + dir + "/f0.dec\r\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find(files[1].path + "\n\rBackup Changed !\r" + dir + "/f1.dec\r\n"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(dir + "/f0.dec"), backup0);
    EXPECT_EQ(testsupport::fileSize(dir + "/f1.dec"), 1000u);
    EXPECT_EQ(testsupport::readFile(files[0].path), file0);

    EXPECT_EQ(runner.run({"/R"}, dir).exitCode, 1) << "what cannot be restored still waits";
    EXPECT_EQ(testsupport::readFile(dir + "/f0.dec"), backup0);
    // Put right by hand (the user restores the backup's bytes): the next
    // start restores it.
    Bytes original0 = files[0].original;
    // Writing beside the backup and renaming puts a new file, with another inode, under the old
    // name. Its bytes are the original ones, yet it is not the file the run made. With f1.dec
    // removed as well, /R must still end with 1.
    testsupport::writeFile(dir + "/f0.dec.tmp", original0);
    fs::rename(dir + "/f0.dec.tmp", dir + "/f0.dec");
    fs::remove(dir + "/f1.dec");
    EXPECT_EQ(runner.run({"/R"}, dir).exitCode, 1) << "a backup put back by another file is not the run's";
}

// Six files of about 6 MiB each give the first /R some 36 MiB to copy back, so a kill within 60 ms
// has a good chance of falling into the work. Wherever it falls, even after the end, the second /R
// must finish with 0.
TEST_F(AfterACrash, ARecoveryKilledPartWayIsFinishedByTheNext) {
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("random start " + std::to_string(seed));
    for (int round = 0; round < 3; ++round) {
        const std::string dir = work("partway" + std::to_string(round));
        const auto files = interruptedFiles(*this, runner, dir, 6, 6u << 20);
        const pid_t pid = runner.start({"/R"}, dir);
        const auto delay = std::chrono::microseconds(random() % 60000);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        (void)runner.wait(pid);
        SCOPED_TRACE("recovery killed after " + std::to_string(delay.count()) + " us");
        const clitest::RunResult again = runner.run({"/R"}, dir);
        EXPECT_EQ(again.exitCode, 0) << again.errorOutput;
        expectSettled(files, {}, home.file("scratch"), recordsLeft());
        // Stricter than expectSettled(), which also accepts a file that is encrypted whole. Here
        // no encryption was ever completed, so only the original bytes are right.
        for (const RunFile& file : files) EXPECT_EQ(testsupport::readFile(file.path), file.original);
        fs::remove_all(dir);
    }
}

// Runs a shell command; its standard output, without the last line end.
std::string shellOutput(const std::string& command) {
    std::string out;
    // The command's exit status is not passed on. If the pipe cannot be opened or the command
    // prints nothing, the result is empty, and callers take that as failure.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// An ext4 file system on a loop device over a volatile_disk: what it writes
// is durable only once synced; cut() drops the rest, as a power cut does, and
// remount() mounts what survived at the same place.
class PowerCutDisk {
public:
    // Builds the layers from the bottom up: the daemon provides a file, a loop device makes it a
    // block device, and ext4 is made and mounted on that. If a step fails, ready() stays false and
    // the test can skip.
    PowerCutDisk(const std::string& dir) : m_dir(dir) {
        fs::create_directories(m_dir + "/disk");
        fs::create_directories(m_dir + "/ext");
        // The child becomes the daemon. If it cannot be started, _exit() ends the child without
        // running the exit handlers and destructors it shares with the test program.
        m_daemon = ::fork();
        if (m_daemon == 0) {
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            ::execl(VOLATILE_DISK, VOLATILE_DISK, (m_dir + "/disk").c_str(), "64", (m_dir + "/survived.img").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits up to 2 seconds (200 times 10 ms) for the daemon's file to appear, since losetup
        // would fail on a path that is not there yet.
        for (int i = 0; i < 200 && !fs::exists(m_dir + "/disk/disk"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_loop = shellOutput("losetup -f --show '" + m_dir + "/disk/disk' 2>/dev/null");
        if (m_loop.empty()) return;
        m_ready = std::system(("blockdev --setrw " + m_loop + " && mkfs.ext4 -q -F " + m_loop + " >/dev/null 2>&1 && mount " +
                               m_loop + " '" + ext() + "'")
                                  .c_str()) == 0;
    }
    // Takes the layers down from the top: file system, loop device, then daemon. The errors are
    // ignored because, after a failed setup or a remount(), some of the layers no longer exist.
    ~PowerCutDisk() {
        (void)!std::system(("umount -l '" + ext() + "' 2>/dev/null").c_str());
        if (!m_loop.empty()) (void)!std::system(("losetup -d " + m_loop + " 2>/dev/null").c_str());
        if (!m_survivor.empty()) (void)!std::system(("losetup -d " + m_survivor + " 2>/dev/null").c_str());
        stopDaemon();
    }
    bool ready() const { return m_ready; }
    std::string ext() const { return m_dir + "/ext"; }
    // Everything so far is made durable (the originals, before the run).
    void syncAll() const { (void)!std::system(("sync -f '" + ext() + "'").c_str()); }
    // A write to this name inside the daemon's directory is the signal to cut. The stream is a
    // temporary, so it is flushed and closed before cut() returns.
    void cut() const { std::ofstream(m_dir + "/disk/cut") << "x"; }
    bool remount() {
        (void)!std::system(("umount -l '" + ext() + "'").c_str());
        (void)!std::system(("losetup -d " + m_loop).c_str());
        // Forgotten once released, so the destructor does not detach it again: losetup -f below
        // may hand out the same device name for the surviving image.
        m_loop.clear();
        // The daemon is waited for before its image is attached, so the two do not use
        // survived.img at the same time.
        stopDaemon();
        m_survivor = shellOutput("losetup -f --show '" + m_dir + "/survived.img' 2>/dev/null");
        return !m_survivor.empty() &&
               std::system(("blockdev --setrw " + m_survivor + " && mount " + m_survivor + " '" + ext() + "'").c_str()) == 0;
    }

private:
    void stopDaemon() {
        // Makes a second call harmless, as after remount(), and covers a failed fork: kill() with
        // -1 would send SIGTERM to every process the test may signal, and this test runs as root.
        if (m_daemon <= 0) return;
        (void)!std::system(("fusermount3 -uz '" + m_dir + "/disk' 2>/dev/null").c_str());
        ::kill(m_daemon, SIGTERM);
        ::waitpid(m_daemon, nullptr, 0);
        m_daemon = -1;
    }
    std::string m_dir;
    pid_t m_daemon = -1;
    std::string m_loop;
    std::string m_survivor;
    bool m_ready = false;
};

// Harder than a plain kill: writes that were not synced are lost too. A backup or record that only
// seemed to be on disk before its file was changed would show up here as a lost original.
TEST_F(AfterACrash, APowerCutLeavesEveryOriginalRecoverable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse for the volatile disk";
    if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0 || ::access("/usr/sbin/losetup", X_OK) != 0)
        GTEST_SKIP() << "needs mkfs.ext4 and losetup";
    const char* roundsSetting = std::getenv("TESSARO_POWER_CUT_ROUNDS");
    // Even rounds encrypt and odd ones decrypt, so the default single round covers encrypting
    // only; two or more are needed for both.
    const int rounds = roundsSetting != nullptr ? std::atoi(roundsSetting) : 1;
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::printf("power-cut rounds: %d, random start %u\n", rounds, seed);
    SCOPED_TRACE("random start " + std::to_string(seed));
    double runSeconds = 0.3;
    for (int round = 0; round < rounds; ++round) {
        PowerCutDisk disk(home.file("power" + std::to_string(round)));
        // Skipping returns from the test, and the destructor of disk then takes down whatever part
        // was set up.
        if (!disk.ready()) GTEST_SKIP() << "no loop device over a FUSE file here";
        // Puts the records on the same disk as the files, so the cut hits both. Under the home
        // directory they would outlive it and the test would prove less.
        runner.environment()["XDG_STATE_HOME"] = disk.ext() + "/state";
        const std::string dir = disk.ext() + "/w";
        fs::create_directories(dir);
        std::vector<RunFile> files;
        for (int i = 0; i < 2; ++i)
            files.push_back(
                {dir + "/big" + std::to_string(i) + ".txt",
                 testsupport::patternBytes((1u << 20) + random() % (2u << 20), static_cast<std::uint32_t>(random()))});
        for (int i = 0; i < 40; ++i)
            files.push_back({dir + "/small" + std::to_string(i) + ".txt",
                             testsupport::patternBytes(1 + random() % 8000, static_cast<std::uint32_t>(random()))});
        for (const RunFile& file : files) testsupport::writeFile(file.path, file.original);
        const bool decrypting = round % 2 == 1;
        if (decrypting) {
            const auto started = std::chrono::steady_clock::now();
            ASSERT_EQ(runner.run({"/E", "/K=abc", "*.txt"}, dir).exitCode, 0);
            runSeconds = std::min(2.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        // Without this the cut could also lose originals that were never durable, and the run
        // would be blamed for it.
        disk.syncAll();

        const pid_t pid = runner.start({decrypting ? "/D" : "/E", "/K=abc", "*.txt"}, dir);
        const auto delay = std::chrono::microseconds(random() % (1 + static_cast<unsigned>(runSeconds * 1.1e6)));
        std::this_thread::sleep_for(delay);
        // Cut first, kill second: the program is still working when the disk stops keeping its
        // writes, as in a real power failure.
        disk.cut();
        ::kill(pid, SIGKILL);
        (void)runner.wait(pid);
        ASSERT_TRUE(disk.remount()) << "what survived cannot be mounted";

        const clitest::RunResult next = commandLineStart(dir);
        EXPECT_TRUE(next.exited) << next.errorOutput;
        std::size_t asBefore = 0;
        for (const RunFile& file : files) {
            SCOPED_TRACE(file.path);
            ASSERT_TRUE(fs::exists(file.path));
            const Bytes now = testsupport::readFile(file.path);
            const bool original = now == file.original;
            if (!original) {
                EXPECT_EQ(decryptedCopy(file.path, home.file("scratch")), file.original) << "original lost";
            }
            // Counts the files still in their state before the run. Encrypting, that is an
            // original file (true != false); decrypting, it is one that is not original (false !=
            // true).
            asBefore += (original != decrypting) ? 1 : 0;
        }
        std::printf("power cut %d: %s %zu files, cut after %lld us: %zu as before, %zu %s; %zu record(s) left\n", round,
                    decrypting ? "decrypting" : "encrypting", files.size(), static_cast<long long>(delay.count()),
                    asBefore, files.size() - asBefore, decrypting ? "decrypted" : "encrypted", recordsIn(disk.ext()));
        // A record that outlives the next start is a failure. Its first 300 characters, that
        // start's messages and the directory listing are printed, because the disk is gone once
        // the round ends.
        if (recordsIn(disk.ext()) != 0) {
            for (const auto& entry : fs::directory_iterator(disk.ext() + "/state/tessaro/changes"))
                ADD_FAILURE() << "record left: " << entry.path() << "\n" << readText(entry.path().string()).substr(0, 300)
                              << "\nnext start said: " << next.errorOutput << "\n"
                              << shellOutput("ls -la '" + disk.ext() + "/state/tessaro/changes'; stat '" +
                                             entry.path().string() + "'");
        }
        // The path lies on a mount that goes away with disk at the end of this round.
        runner.environment().erase("XDG_STATE_HOME");
    }
}

// Exit code 2 stands apart from the 1 used when something waits or fails. It is expected both for
// /R with a mode and for /N without /R, and in neither case may a report be written.
TEST_F(AfterACrash, RestoreTakesNoOtherOption) {
    const clitest::RunResult withMode = runner.run({"/R", "/E", "x.txt"}, home.path().string());
    EXPECT_EQ(withMode.exitCode, 2);
    const clitest::RunResult listAlone = runner.run({"/N", "/E", "/K=abc", "x.txt"}, home.path().string());
    EXPECT_EQ(listAlone.exitCode, 2);
    EXPECT_EQ(readText(home.file("tessaro.rep")), "<none>");
}

}  // namespace
