// tessaro's command-line run beside ccrypt on the same files: a round trip
// (encrypt, then decrypt) of 2000 files of 4 KiB (seven rounds) and of 20
// files of 50 MiB (three rounds).
// tessaro makes a backup of every file and syncs it to disk before the file is
// changed, and syncs the result before the backup goes; ccrypt takes no such
// care. The ratios printed at the end are ccrypt's time over tessaro's (the
// median of the rounds, each of which runs both tools): above 1 tessaro is
// faster.
//
// Syncs wait for everything pending on a file system, so the files live on a
// private ext4 file system of their own (a loop mount, made when running as
// root with mkfs.ext4 at hand); TESSARO_BENCH_DIR chooses another place, and
// without root the temp directory is used.

#include "program/keys/KeyFile.h"
#include "tests/support/FileMaker.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "BENCHPW";
constexpr const char* kCcryptKey = "VALUE-OF-BENCH";

class NoMessages final : public keys::KeyMessages {
public:
    std::string translateText(std::string_view text) const override { return std::string(text); }
    void messageRep(std::string_view) override {}
};

// Runs a program, waits, and tells whether it exited with 0.
bool runProgram(const std::vector<std::string>& arguments, const std::string& directory,
                const std::vector<std::string>& environment) {
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::chdir(directory.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct FileSet {
    std::string directory;
    std::vector<std::string> names;
};

std::string tempBase() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

// A private ext4 file system on a sparse image, mounted for the run.
class PrivateFileSystem {
public:
    PrivateFileSystem() {
        if (::geteuid() != 0 || ::access("/usr/sbin/mkfs.ext4", X_OK) != 0) return;
        std::string dir = tempBase() + "/tessaro-benchfs-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) return;
        m_image = dir + ".img";
        m_mountPoint = dir;
        const std::string make = "truncate -s 3G '" + m_image + "' && /usr/sbin/mkfs.ext4 -q -F -E " +
                                 "lazy_itable_init=0,lazy_journal_init=0 '" + m_image + "' && mount -o loop '" +
                                 m_image + "' '" + m_mountPoint + "'";
        m_mounted = std::system(make.c_str()) == 0;
    }
    ~PrivateFileSystem() {
        if (m_mounted) (void)!std::system(("umount '" + m_mountPoint + "'").c_str());
        if (!m_image.empty()) ::unlink(m_image.c_str());
        if (!m_mountPoint.empty()) ::rmdir(m_mountPoint.c_str());
    }
    bool mounted() const { return m_mounted; }
    const std::string& path() const { return m_mountPoint; }

private:
    std::string m_image;
    std::string m_mountPoint;
    bool m_mounted = false;
};

class Workspace {
public:
    Workspace() {
        const char* chosen = std::getenv("TESSARO_BENCH_DIR");
        std::string base;
        if (chosen != nullptr && *chosen != '\0') {
            base = chosen;
        } else {
            m_private = std::make_unique<PrivateFileSystem>();
            base = m_private->mounted() ? m_private->path() : tempBase();
        }
        std::printf("files on %s%s\n", base.c_str(), m_private && m_private->mounted() ? " (private ext4)" : "");
        std::string pattern = base + "/tessaro-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        m_root = pattern;
        m_keyFile = m_root + "/KEYS.DAT";
        if (keys::createKeyFile(m_keyFile, kPassword) != keys::CreateResult::Created)
            throw std::runtime_error("key file");
        NoMessages messages;
        keys::KeyFile keyFile(m_keyFile, messages);
        if (!keyFile.verifyPassword(kPassword) || keyFile.appendKey("BENCH", kCcryptKey) != keys::AppendResult::Added)
            throw std::runtime_error("key");
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // The same files twice, one copy per tool.
    std::pair<FileSet, FileSet> files(const std::string& name, int count, std::size_t size) {
        FileSet forTessaro{m_root + "/" + name + "-tessaro", {}};
        FileSet forCcrypt{m_root + "/" + name + "-ccrypt", {}};
        for (FileSet* set : {&forTessaro, &forCcrypt}) {
            fs::create_directory(set->directory);
            for (int i = 0; i < count; ++i) {
                const std::string file = "f" + std::to_string(i) + ".txt";
                testsupport::writeFile(set->directory + "/" + file,
                                       testsupport::patternBytes(size, static_cast<std::uint32_t>(i)));
                set->names.push_back(file);
            }
        }
        ::sync();
        return {forTessaro, forCcrypt};
    }

    std::vector<std::string> tessaroEnvironment() const {
        return {"PATH=/usr/bin:/bin", "TESSARO_KEY_FILE=" + m_keyFile, "TESSARO_PASSWORD=" + std::string(kPassword),
                "TESSARO_CATALOGUE=" + m_root + "/none.MSG", "TOLLGARD_AREA=" + m_root + "/none.area"};
    }

private:
    std::unique_ptr<PrivateFileSystem> m_private;  // destroyed last: holds the files
    std::string m_root;
    std::string m_keyFile;
};

Workspace& workspace() {
    static Workspace instance;
    return instance;
}

// benchmark family -> ccrypt's time over tessaro's, one value per round
std::map<std::string, std::vector<double>> g_ratios;

double secondsOf(const std::function<bool()>& step, benchmark::State& state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = step();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError("the program failed");
    return seconds;
}

// One round trip of each tool over its own copy of the files.
double tessaroRoundTrip(const FileSet& set, benchmark::State& state) {
    const auto env = workspace().tessaroEnvironment();
    return secondsOf([&] { return runProgram({TESSARO_BINARY, "/E", "/K=bench", "*.txt"}, set.directory, env); },
                     state) +
           secondsOf([&] { return runProgram({TESSARO_BINARY, "/D", "*.txt"}, set.directory, env); }, state);
}

double ccryptRoundTrip(const FileSet& set, benchmark::State& state) {
    std::vector<std::string> encrypt{"/usr/bin/ccrypt", "-e", "-f", "-q", "-K", kCcryptKey, "--"};
    std::vector<std::string> decrypt{"/usr/bin/ccrypt", "-d", "-f", "-q", "-K", kCcryptKey, "--"};
    for (const auto& name : set.names) {
        encrypt.push_back(name);
        decrypt.push_back(name + ".cpt");
    }
    return secondsOf([&] { return runProgram(encrypt, set.directory, {"PATH=/usr/bin:/bin"}); }, state) +
           secondsOf([&] { return runProgram(decrypt, set.directory, {"PATH=/usr/bin:/bin"}); }, state);
}

// Each round runs ccrypt's round trip and then tessaro's, so that the two of
// a round see the same load on this shared machine; the ratio printed at the
// end is the median of the rounds' ratios. The time reported is tessaro's.
void pairedRoundTrips(benchmark::State& state, const std::string& label, int count, std::size_t size) {
    const auto [forTessaro, forCcrypt] = workspace().files(label, count, size);
    double tessaroTotal = 0;
    double ccryptTotal = 0;
    for (auto _ : state) {
        const double ccrypt = ccryptRoundTrip(forCcrypt, state);
        const double tessaro = tessaroRoundTrip(forTessaro, state);
        state.SetIterationTime(tessaro);
        tessaroTotal += tessaro;
        ccryptTotal += ccrypt;
        if (tessaro > 0) g_ratios[label].push_back(ccrypt / tessaro);
    }
    const double files = 2.0 * count * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * count * static_cast<int64_t>(size));
    state.counters["tessaro_files/s"] = tessaroTotal > 0 ? files / tessaroTotal : 0;
    state.counters["ccrypt_files/s"] = ccryptTotal > 0 ? files / ccryptTotal : 0;
}

constexpr int kSmallCount = 2000;
constexpr std::size_t kSmallSize = 4096;
constexpr int kLargeCount = 20;
constexpr std::size_t kLargeSize = 50u << 20;

void BM_SmallFiles(benchmark::State& s) { pairedRoundTrips(s, "small", kSmallCount, kSmallSize); }
void BM_LargeFiles(benchmark::State& s) { pairedRoundTrips(s, "large", kLargeCount, kLargeSize); }

BENCHMARK(BM_SmallFiles)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeFiles)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void printRatio(const char* what, const std::string& label, double goal) {
    const auto found = g_ratios.find(label);
    if (found == g_ratios.end() || found->second.empty()) return;
    std::vector<double> ratios = found->second;
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    std::printf("%-44s %6.2f x ccrypt (goal %.2f; %zu round%s, %.2f to %.2f)\n", what, median, goal,
                ratios.size(), ratios.size() == 1 ? "" : "s", ratios.front(), ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (::access("/usr/bin/ccrypt", X_OK) != 0) {
        std::fprintf(stderr, "ccrypt is not installed (Debian package ccrypt): nothing to compare with\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nRound trips (encrypt + decrypt), speed of tessaro relative to ccrypt:\n");
    printRatio("2000 files of 4 KiB, files per second:", "small", 0.5);
    printRatio("20 files of 50 MiB, bytes per second:", "large", 1.5);
    return 0;
}
