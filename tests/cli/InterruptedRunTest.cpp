// Runs that do not end by themselves: Ctrl-C or SIGTERM stop the file at
// hand in its pass and restore it (a file past its pass is finished), and
// stop; SIGKILL at any moment leaves every file's contents recoverable, from
// the file itself or from its backup.

#include "library/include/korveld.h"
#include "tests/cli/TessaroRunner.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

namespace {

using clitest::readText;
using testsupport::Bytes;
namespace fs = std::filesystem;

constexpr const char* kPassword = "Secret1";
constexpr const char* kKeyText = "VALUE-OF-ABC    ";  // the stored value, blank-padded

// The plain bytes of an encrypted file, decrypted in a copy.
std::optional<Bytes> decryptedCopy(const std::string& path, const std::string& scratch) {
    const int16_t mark = CHECKMARK(path.c_str());
    if (mark != 40) return std::nullopt;
    fs::copy_file(path, scratch, fs::copy_options::overwrite_existing);
    if (REMOVEHEADER(scratch.c_str()) != 0) return std::nullopt;
    if (BF_ENCRYPTION(scratch.c_str(), kKeyText, 0, 0) != 0) return std::nullopt;
    return testsupport::readFile(scratch);
}

// True when `original` can be had from the file or from its backup.
bool recoverable(const std::string& path, const Bytes& original, const std::string& scratch, std::string& how) {
    const auto backupOf = [&](const char* ext) { return fs::path(path).replace_extension(ext).string(); };
    if (fs::exists(path)) {
        if (testsupport::readFile(path) == original) { how = "plain"; return true; }
        if (decryptedCopy(path, scratch) == original) { how = "encrypted"; return true; }
    }
    const std::string dec = backupOf(".dec");
    if (fs::exists(dec) && testsupport::readFile(dec) == original) { how = "plain backup"; return true; }
    const std::string enc = backupOf(".enc");
    if (fs::exists(enc) && decryptedCopy(enc, scratch) == original) { how = "encrypted backup"; return true; }
    how = "lost";
    return false;
}

class InterruptedRun : public ::testing::Test {
protected:
    InterruptedRun() : runner(home.path().string()) {
        clitest::makeKeyFile(runner.keyFile(), kPassword, {{"ABC", "VALUE-OF-ABC"}});
        runner.environment()["TESSARO_PASSWORD"] = kPassword;
    }
    testsupport::TempDir home;
    clitest::TessaroRunner runner;
};

TEST_F(InterruptedRun, TerminateStopsTheRunAndReportsTheStop) {
    const std::string work = home.file("work");
    fs::create_directory(work);
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(work + "/f" + std::to_string(i) + ".txt");
        testsupport::makeSparseFile(files.back(), 32u << 20);
        testsupport::writeAt(files.back(), 12345, testsupport::bytesOf("marker " + std::to_string(i)));
    }
    const pid_t pid = runner.start({"/E", "/K=abc", "*.txt"}, work);
    // Held still once the first file is done, the run cannot finish before
    // the signal: it arrives with five files still to go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CHECKMARK(files.front().c_str()) != 40) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first file was never encrypted";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGSTOP);
    ASSERT_NE(CHECKMARK(files.back().c_str()), 40) << "the run ended before it could be stopped";
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    const clitest::RunResult result = runner.wait(pid, std::chrono::seconds(120));
    ASSERT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.exitCode, 1);
    const std::string report = readText(work + "/tessaro.rep");
    const auto stopped = report.find("Run Stopped !\n\r");
    ASSERT_NE(stopped, std::string::npos) << report;
    EXPECT_NE(report.find(" of 6 Files Processed.\r\n---------\r\n", stopped), std::string::npos) << report;
    int encrypted = 0;
    for (const std::string& file : files) {
        const int16_t mark = CHECKMARK(file.c_str());
        EXPECT_TRUE(mark == KORVELD_MARK_BLOWFISH || mark == KORVELD_MARK_NONE) << file;
        encrypted += mark == KORVELD_MARK_BLOWFISH;
        EXPECT_FALSE(fs::exists(fs::path(file).replace_extension(".dec"))) << "backup left for " << file;
    }
    EXPECT_GE(encrypted, 1) << "the file at hand when the signal came is finished";
    EXPECT_LT(encrypted, 6) << "the files after the stop are left as they were";
}

// One large file: a SIGTERM while its pass is under way stops the pass, and
// the file comes back from its backup as it was, rather than the user
// waiting for the rest of the pass.
TEST_F(InterruptedRun, TerminateDuringTheOnlyFileRestoresIt) {
    const std::string work = home.file("work");
    fs::create_directory(work);
    const std::string file = work + "/large.txt";
    const std::uint64_t size = 400u << 20;
    testsupport::makeSparseFile(file, size);
    testsupport::writeAt(file, 12345, testsupport::bytesOf("marker"));
    testsupport::writeAt(file, size - 6, testsupport::bytesOf("ending"));
    const Bytes before = testsupport::readFile(file);
    const std::string backup = work + "/large.dec";

    const pid_t pid = runner.start({"/E", "/K=abc", "large.txt"}, work);
    // The backup made and the pass under way (it moves the file up from its
    // last block on), then held still, so that the signal finds the pass
    // unfinished however fast or slow the machine is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const Bytes lastBefore(before.end() - 4096, before.end());
    const auto passBegun = [&] {
        std::error_code error;
        if (!(fs::exists(backup, error) && fs::file_size(backup, error) == size)) return false;
        if (fs::file_size(file, error) != size) return true;
        return testsupport::readAt(file, size - 4096, 4096) != lastBefore;
    };
    while (!passBegun()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pass never began";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGSTOP);
    ASSERT_NE(CHECKMARK(file.c_str()), KORVELD_MARK_BLOWFISH) << "the run ended before it could be stopped";
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    const clitest::RunResult result = runner.wait(pid, std::chrono::seconds(60));
    ASSERT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(testsupport::readFile(file) == before) << "the file is not as it was";
    EXPECT_FALSE(fs::exists(backup));
    const std::string report = readText(work + "/tessaro.rep");
    EXPECT_NE(report.find("Run Stopped !\n\r0 of 1 Files Processed."), std::string::npos) << report;
    EXPECT_EQ(report.find("Encryption Error !"), std::string::npos) << report;
}

TEST_F(InterruptedRun, KilledAtRandomMomentsEveryFileCanStillBeHad) {
    const unsigned randomStart = std::random_device{}();
    std::mt19937 random(randomStart);
    SCOPED_TRACE("start value " + std::to_string(randomStart));
    constexpr int kRounds = 6;
    constexpr int kFiles = 4;
    const std::string scratch = home.file("scratch.bin");
    for (int round = 0; round < kRounds; ++round) {
        const std::string work = home.file("round" + std::to_string(round));
        fs::create_directory(work);
        std::vector<std::pair<std::string, Bytes>> files;
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = work + "/f" + std::to_string(i) + ".txt";
            const Bytes data =
                testsupport::patternBytes((6u << 20) + random() % 100000, static_cast<std::uint32_t>(random()));
            testsupport::writeFile(path, data);
            files.emplace_back(path, data);
        }
        // Odd rounds interrupt a decryption of files encrypted beforehand.
        const bool decrypting = round % 2 == 1;
        if (decrypting) {
            ASSERT_EQ(runner.run({"/E", "/K=abc", "*.txt"}, work).exitCode, 0);
        }
        fs::remove(work + "/tessaro.rep");

        const pid_t pid = runner.start({decrypting ? "/D" : "/E", "/K=abc", "*.txt"}, work);
        const auto delay = std::chrono::microseconds(random() % 250000);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        const clitest::RunResult result = runner.wait(pid);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay.count()) + " us");
        for (const auto& [path, original] : files) {
            std::string how;
            EXPECT_TRUE(recoverable(path, original, scratch, how)) << path << " " << how;
        }
        fs::remove_all(work);
    }
}

}  // namespace
