// Sequential write and read, 4 KiB random reads, four parallel readers,
// warm parallel 4 KiB random reads by 4 and 8 readers, repeated git status,
// ls -lR and find on 5000 files (these three: median and range of
// interleaved rounds) and `ls -l` of 10 000 files (median),
// through kl386 (files encrypted by the driver), gocryptfs, bindfs and on the
// plain directory, all in one run, followed by the ratios of kl386 to the
// others. Settings: KL386_BENCH_MIB (size of the sequential file, default
// 1024), KL386_BENCH_DIR (where the directories go, default /tmp),
// KL386_BENCH_LS_ROUNDS (rounds of ls -l, default 7), KL386_BENCH_BINARY
// (the kl386 program to measure, default the one built with the benchmark),
// KL386_BENCH_WARM_MIB (size of the warm reads' file, default 128) and
// KL386_BENCH_WARM_ROUNDS (their rounds, default 5), KL386_BENCH_META_ROUNDS
// (rounds of the repeated git status, ls -lR and find, default 5).
//
//   build/bin/bench_kl386 [--benchmark_filter=...]
//
// The reads use the file that seq-write makes; a filter without seq-write
// (--benchmark_filter='rand-read|par-read') has each target's file written
// first, outside the measured time.

#include "library/include/korveld.h"
#include "library/klctl/SettingsFile.h"
#include "tests/support/MountTable.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Target {
    std::string name;
    std::string dir;  // where the benchmark's files go
};

std::vector<Target> g_targets;
std::map<std::string, double> g_seconds;  // "workload/target" -> seconds
std::uint64_t g_fileBytes = 1ull << 30;
constexpr std::size_t kBlock = 1 << 20;
constexpr int kRandomReads = 20000;
constexpr int kListFiles = 10000;

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitMounted(const std::string& point) {
    for (int i = 0; i < 500; ++i) {
        if (testsupport::isMountedAt(point)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool have(const char* program) { return run(std::string("command -v ") + program + " >/dev/null 2>&1") == 0; }

pid_t g_kl386 = -1;
std::vector<std::string> g_mountPoints;

bool startKl386(const std::string& root) {
    const std::string src = root + "/kl-src", mnt = root + "/kl-mnt";
    std::filesystem::create_directories(src + "/BENCH");
    std::filesystem::create_directories(mnt);
    ::setenv("KL386_CONTROL", (root + "/kl.control").c_str(), 1);
    ::setenv("TOLLGARD_AREA", (root + "/no-monitor").c_str(), 1);
    std::string binary = std::getenv("KL386_BENCH_BINARY") ? std::getenv("KL386_BENCH_BINARY") : KL386_BINARY;
    std::vector<std::string> words = {binary, "-f", src, mnt};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&g_kl386, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    if (!waitMounted(mnt)) return false;
    g_mountPoints.push_back(mnt);
    klctl::Settings settings;
    klctl::ParseError error;
    if (!klctl::parseSettings("key = bench key\nkey-name = BENCH\nencrypt = C:\\BENCH\n", settings, error))
        return false;
    klctl::SettingsBlock block;
    std::string message;
    if (!klctl::buildBlock(settings, block, message)) return false;
    if (SET_POINTER_TO_REALMODE(block.data(), static_cast<std::uint32_t>(block.size())) != 0 ||
        IS_TSR_ACTIVE() != 0xFF)
        return false;
    g_targets.push_back({"kl386", mnt + "/BENCH"});
    return true;
}

bool startGocryptfs(const std::string& root) {
    const std::string cipher = root + "/gc-cipher", mnt = root + "/gc-mnt", pass = root + "/gc-pass";
    std::filesystem::create_directories(cipher);
    std::filesystem::create_directories(mnt);
    std::ofstream(pass) << "bench password\n";
    ::chmod(pass.c_str(), 0600);
    if (run("gocryptfs -q -init -passfile '" + pass + "' '" + cipher + "' >/dev/null 2>&1") != 0) return false;
    if (run("gocryptfs -q -passfile '" + pass + "' '" + cipher + "' '" + mnt + "' >/dev/null 2>&1") != 0) return false;
    g_mountPoints.push_back(mnt);
    g_targets.push_back({"gocryptfs", mnt});
    return true;
}

bool startBindfs(const std::string& root) {
    const std::string src = root + "/bind-src", mnt = root + "/bind-mnt";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(mnt);
    if (run("bindfs '" + src + "' '" + mnt + "' >/dev/null 2>&1") != 0 || !waitMounted(mnt)) return false;
    g_mountPoints.push_back(mnt);
    g_targets.push_back({"bindfs", mnt});
    return true;
}

void stopAll() {
    for (const std::string& point : g_mountPoints)
        if (run("fusermount3 -u '" + point + "' 2>/dev/null") != 0) run("fusermount3 -uz '" + point + "' 2>/dev/null");
    if (g_kl386 > 0) {
        int status = 0;
        for (int i = 0; i < 250 && ::waitpid(g_kl386, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(g_kl386, SIGKILL);
        ::waitpid(g_kl386, &status, 0);
    }
}

void record(benchmark::State& state, const std::string& key, double seconds) {
    state.SetIterationTime(seconds);
    g_seconds[key] = seconds;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes the benchmark's file of g_fileBytes on `target`; nullptr or what
// went wrong.
const char* writeBigFile(const Target& target) {
    std::vector<char> block(kBlock);
    std::mt19937 rng(1);
    for (auto& c : block) c = static_cast<char>(rng());
    const int fd = ::open((target.dir + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return "cannot create the file";
    const char* error = nullptr;
    for (std::uint64_t done = 0; done < g_fileBytes && !error; done += kBlock)
        if (::write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) error = "write failed";
    ::fsync(fd);
    ::close(fd);
    return error;
}

// The reads' file, written first when seq-write has not made it.
const char* haveBigFile(const Target& target) {
    struct stat st {};
    if (::stat((target.dir + "/big.bin").c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == g_fileBytes)
        return nullptr;
    return writeBigFile(target);
}

void sequentialWrite(benchmark::State& state, const Target& target) {
    for (auto _ : state) {
        const double start = now();
        if (const char* error = writeBigFile(target)) {
            state.SkipWithError(error);
            return;
        }
        record(state, "seq-write/" + target.name, now() - start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(g_fileBytes));
}

void sequentialRead(benchmark::State& state, const Target& target) {
    if (const char* error = haveBigFile(target)) {
        state.SkipWithError(error);
        return;
    }
    std::vector<char> block(kBlock);
    for (auto _ : state) {
        const double start = now();
        const int fd = ::open((target.dir + "/big.bin").c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("cannot open the file");
            return;
        }
        std::uint64_t total = 0;
        ssize_t n;
        while ((n = ::read(fd, block.data(), kBlock)) > 0) total += static_cast<std::uint64_t>(n);
        ::close(fd);
        if (total != g_fileBytes) state.SkipWithError("short read");
        record(state, "seq-read/" + target.name, now() - start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(g_fileBytes));
}

void randomReads(benchmark::State& state, const Target& target) {
    if (const char* error = haveBigFile(target)) {
        state.SkipWithError(error);
        return;
    }
    char buffer[4096];
    std::mt19937_64 rng(2);
    const std::uint64_t blocks = g_fileBytes / sizeof buffer;
    for (auto _ : state) {
        const int fd = ::open((target.dir + "/big.bin").c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("cannot open the file");
            return;
        }
        const double start = now();
        for (int i = 0; i < kRandomReads; ++i)
            if (::pread(fd, buffer, sizeof buffer, static_cast<off_t>((rng() % blocks) * sizeof buffer)) !=
                static_cast<ssize_t>(sizeof buffer))
                state.SkipWithError("short read");
        record(state, "rand-read-4k/" + target.name, now() - start);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(kRandomReads) * 4096);
}

// Four threads reading disjoint quarters of the file at once: what the
// driver's one mutex, which every served request holds while the file system
// performs it, costs against a layer without one.
void parallelRead(benchmark::State& state, const Target& target) {
    if (const char* error = haveBigFile(target)) {
        state.SkipWithError(error);
        return;
    }
    constexpr int kThreads = 4;
    for (auto _ : state) {
        const int fd = ::open((target.dir + "/big.bin").c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("cannot open the file");
            return;
        }
        std::atomic<bool> failed{false};
        const double start = now();
        std::vector<std::thread> threads;
        const std::uint64_t quarter = g_fileBytes / kThreads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::vector<char> block(kBlock);
                for (std::uint64_t at = 0; at < quarter; at += kBlock)
                    if (::pread(fd, block.data(), kBlock, static_cast<off_t>(t * quarter + at)) <= 0) failed = true;
            });
        for (auto& thread : threads) thread.join();
        record(state, "par-read-4x/" + target.name, now() - start);
        ::close(fd);
        if (failed) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(g_fileBytes));
}

// `ls -l` of 10 000 files on every target, in rounds that take each target
// in turn, so that the load of a shared machine falls on all alike; each
// target's figure is the median of its rounds (KL386_BENCH_LS_ROUNDS, default
// 7). The first round lists files just made.
void listLongAll(benchmark::State& state) {
    int rounds = 7;
    if (const char* text = std::getenv("KL386_BENCH_LS_ROUNDS")) rounds = std::max(1, std::atoi(text));
    for (const Target& target : g_targets) {
        const std::string dir = target.dir + "/many";
        if (std::filesystem::exists(dir)) continue;
        std::filesystem::create_directories(dir);
        for (int i = 0; i < kListFiles; ++i)
            std::ofstream(dir + "/file-" + std::to_string(i) + ".txt") << "some text of file " << i << "\n";
    }
    for (auto _ : state) {
        std::map<std::string, std::vector<double>> times;
        for (int round = 0; round < rounds; ++round)
            for (const Target& target : g_targets) {
                const double start = now();
                if (run("ls -l '" + target.dir + "/many' > /dev/null") != 0) state.SkipWithError("ls failed");
                times[target.name].push_back(now() - start);
            }
        double reported = 0;
        for (auto& [name, list] : times) {
            std::sort(list.begin(), list.end());
            const double median = list[list.size() / 2];
            g_seconds["ls-l/" + name] = median;
            state.counters[name + "_ms"] = median * 1000;
            if (name == "kl386" || reported == 0) reported = median;
        }
        state.SetIterationTime(reported);
    }
    state.SetItemsProcessed(kListFiles);
}

// Warm parallel 4 KiB random reads: 4 and 8 threads read a file at random
// offsets at once, each through its own open, while the file lies in the
// target's page cache (a layer may drop the cache at an open: the file is
// read whole through an open kept throughout, after the readers' opens and
// outside the measured time). The rounds take each target in turn; a
// round's ratio compares the targets' times in that round.
constexpr int kWarmReadsPerReader = 20000;
constexpr int kWarmReaders[] = {4, 8};
std::map<std::string, std::vector<double>> g_warmSeconds;  // "readers/target" -> seconds by round

bool readWhole(int fd, std::uint64_t bytes) {
    std::vector<char> block(kBlock);
    std::uint64_t total = 0;
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, block.data(), kBlock, at)) > 0; at += n) total += static_cast<std::uint64_t>(n);
    return total == bytes;
}

double warmRound(const std::string& path, int holder, int readers, std::uint64_t bytes, std::uint64_t seed,
                 bool& failed) {
    const std::uint64_t blocks = bytes / 4096;
    std::vector<int> fds;
    for (int r = 0; r < readers; ++r) fds.push_back(::open(path.c_str(), O_RDONLY));
    for (int fd : fds)
        if (fd < 0) failed = true;
    if (!readWhole(holder, bytes)) failed = true;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    double start = 0;
    for (int r = 0; r < readers && !failed; ++r)
        threads.emplace_back([&, r] {
            std::mt19937_64 rng(seed * 131 + static_cast<std::uint64_t>(r));
            char buffer[4096];
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kWarmReadsPerReader; ++i)
                if (::pread(fds[static_cast<std::size_t>(r)], buffer, sizeof buffer,
                            static_cast<off_t>((rng() % blocks) * sizeof buffer)) != static_cast<ssize_t>(sizeof buffer))
                    failed = true;
        });
    while (ready.load() < static_cast<int>(threads.size())) std::this_thread::yield();
    start = now();
    go = true;
    for (auto& thread : threads) thread.join();
    const double seconds = now() - start;
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    return seconds;
}

void warmParallelReads(benchmark::State& state) {
    std::uint64_t bytes = 128ull << 20;
    if (const char* mib = std::getenv("KL386_BENCH_WARM_MIB")) bytes = std::max(1ull, std::strtoull(mib, nullptr, 10)) << 20;
    int rounds = 5;
    if (const char* text = std::getenv("KL386_BENCH_WARM_ROUNDS")) rounds = std::max(1, std::atoi(text));
    std::vector<char> block(kBlock);
    std::mt19937 rng(3);
    for (auto& c : block) c = static_cast<char>(rng());
    std::vector<int> holders;
    for (const Target& target : g_targets) {
        const std::string path = target.dir + "/warm.bin";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        bool ok = fd >= 0;
        for (std::uint64_t done = 0; ok && done < bytes; done += kBlock)
            ok = ::write(fd, block.data(), kBlock) == static_cast<ssize_t>(kBlock);
        if (fd >= 0) ::close(fd);
        const int holder = ok ? ::open(path.c_str(), O_RDONLY) : -1;
        if (!ok || holder < 0) {
            state.SkipWithError(("cannot prepare the warm file on " + target.name).c_str());
            return;
        }
        holders.push_back(holder);
    }
    for (auto _ : state) {
        bool failed = false;
        for (int round = 0; round < rounds; ++round)
            for (int readers : kWarmReaders)
                for (std::size_t t = 0; t < g_targets.size(); ++t)
                    g_warmSeconds[std::to_string(readers) + "/" + g_targets[t].name].push_back(
                        warmRound(g_targets[t].dir + "/warm.bin", holders[t], readers, bytes,
                                  static_cast<std::uint64_t>(round), failed));
        if (failed) state.SkipWithError("a warm read failed");
        double reported = 0;
        for (int readers : kWarmReaders)
            for (const Target& target : g_targets) {
                std::vector<double> list = g_warmSeconds[std::to_string(readers) + "/" + target.name];
                std::sort(list.begin(), list.end());
                const double median = list[list.size() / 2];
                state.counters[target.name + "_" + std::to_string(readers) + "x_kiops"] =
                    readers * kWarmReadsPerReader / median / 1000;
                if (target.name == "kl386" && reported == 0) reported = median;
            }
        state.SetIterationTime(reported > 0 ? reported : 1e-9);
    }
    for (int fd : holders) ::close(fd);
}

// Repeated metadata work on a tree of 5000 files in 50 directories, each
// command run twice in a row and the second run timed (what a user who runs
// it again sees): `git status` of a repository that holds the tree,
// `ls -lR` and `find -size`. The rounds take each target in turn.
constexpr int kTreeDirectories = 50;
constexpr int kTreeFilesPerDirectory = 100;
const std::pair<const char*, const char*> kMetadataCommands[] = {
    {"git-status", "git status --porcelain > /dev/null"},
    {"ls-lR", "ls -lR > /dev/null"},
    {"find", "find . -type f -size -1k > /dev/null"},
};
std::map<std::string, std::vector<double>> g_metadataSeconds;  // "command/target" -> seconds by round

void repeatedMetadata(benchmark::State& state) {
    if (!have("git")) {
        state.SkipWithError("git is not installed");
        return;
    }
    int rounds = 5;
    if (const char* text = std::getenv("KL386_BENCH_META_ROUNDS")) rounds = std::max(1, std::atoi(text));
    for (const Target& target : g_targets) {
        const std::string dir = target.dir + "/tree";
        if (std::filesystem::exists(dir)) continue;
        for (int d = 0; d < kTreeDirectories; ++d) {
            const std::string sub = dir + "/dir-" + std::to_string(d);
            std::filesystem::create_directories(sub);
            for (int f = 0; f < kTreeFilesPerDirectory; ++f)
                std::ofstream(sub + "/file-" + std::to_string(f) + ".txt") << "text of file " << d << "/" << f << "\n";
        }
        if (run("cd '" + dir + "' && git init -q && git add -A && git -c user.name=bench -c user.email=bench@localhost "
                "commit -qm tree >/dev/null 2>&1") != 0) {
            state.SkipWithError(("git cannot make the tree's repository on " + target.name).c_str());
            return;
        }
    }
    // Files changed in the second the index was written are checked by
    // content at every status ("racily clean"); an index refreshed a second
    // later lets status go by the attributes, as in a settled checkout.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (const Target& target : g_targets)
        (void)run("cd '" + target.dir + "/tree' && git update-index -q --really-refresh >/dev/null 2>&1");
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round)
            for (const auto& [name, command] : kMetadataCommands)
                for (const Target& target : g_targets) {
                    const std::string line = "cd '" + target.dir + "/tree' && " + command;
                    if (run(line) != 0) state.SkipWithError((std::string(name) + " failed").c_str());
                    const double start = now();
                    if (run(line) != 0) state.SkipWithError((std::string(name) + " failed").c_str());
                    g_metadataSeconds[std::string(name) + "/" + target.name].push_back(now() - start);
                }
        const auto kl = g_metadataSeconds.find("git-status/kl386");
        state.SetIterationTime(kl != g_metadataSeconds.end() ? kl->second.front() : 1e-9);
    }
}

// Median and range of the rounds' ratios reference time / kl386 time.
std::string roundRatiosOf(const std::map<std::string, std::vector<double>>& seconds, const std::string& workload,
                          const char* reference) {
    const auto kl = seconds.find(workload + "/kl386");
    const auto other = seconds.find(workload + "/" + reference);
    if (kl == seconds.end() || other == seconds.end()) return "-";
    std::vector<double> ratios;
    for (std::size_t i = 0; i < kl->second.size() && i < other->second.size(); ++i)
        ratios.push_back(other->second[i] / kl->second[i]);
    if (ratios.empty()) return "-";
    std::sort(ratios.begin(), ratios.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", ratios[ratios.size() / 2], ratios.front(), ratios.back());
    return text;
}

std::string roundRatios(int readers, const char* reference) {
    return roundRatiosOf(g_warmSeconds, std::to_string(readers), reference);
}

void printMetadataRatios() {
    if (g_metadataSeconds.empty()) return;
    std::printf("\nrepeated metadata work on %d files (second run of two; ratio: reference time / kl386 time, "
                "median and range of the rounds)\n",
                kTreeDirectories * kTreeFilesPerDirectory);
    std::printf("%-12s %10s %20s %20s %20s  %s\n", "command", "kl386 ms", "/gocryptfs", "/bindfs", "/plain", "goals");
    for (const auto& [name, command] : kMetadataCommands) {
        std::vector<double> list = g_metadataSeconds[std::string(name) + "/kl386"];
        if (list.empty()) continue;
        std::sort(list.begin(), list.end());
        std::printf("%-12s %10.1f %20s %20s %20s  %s\n", name, list[list.size() / 2] * 1000,
                    roundRatiosOf(g_metadataSeconds, name, "gocryptfs").c_str(),
                    roundRatiosOf(g_metadataSeconds, name, "bindfs").c_str(),
                    roundRatiosOf(g_metadataSeconds, name, "plain").c_str(), "/bindfs >= 1.00");
    }
}

void printWarmRatios() {
    if (g_warmSeconds.empty()) return;
    std::printf("\nwarm parallel 4 KiB random reads (%d per reader; ratio: reference time / kl386 time, median and "
                "range of the rounds)\n",
                kWarmReadsPerReader);
    std::printf("%-8s %14s %20s %20s %20s  %s\n", "readers", "kl386 kIOPS", "/gocryptfs", "/bindfs", "/plain", "goals");
    for (int readers : kWarmReaders) {
        std::vector<double> list = g_warmSeconds[std::to_string(readers) + "/kl386"];
        if (list.empty()) continue;
        std::sort(list.begin(), list.end());
        const double kiops = readers * kWarmReadsPerReader / list[list.size() / 2] / 1000;
        std::printf("%-8d %14.0f %20s %20s %20s  %s\n", readers, kiops, roundRatios(readers, "gocryptfs").c_str(),
                    roundRatios(readers, "bindfs").c_str(), roundRatios(readers, "plain").c_str(),
                    "/gocryptfs >= 0.80");
    }
}

void printRatios() {
    struct Goal {
        const char* workload;
        double overGocryptfs;
    };
    const Goal goals[] = {
        {"seq-write", 1.5}, {"seq-read", 1.5}, {"rand-read-4k", 1.2}, {"par-read-4x", 0.0}, {"ls-l", 0.0}};
    std::printf("\nkl386 against the references (speed ratio: reference time / kl386 time, higher is better)\n");
    std::printf("%-14s %12s %12s %12s %12s  %s\n", "workload", "kl386 s", "/gocryptfs", "/bindfs", "/plain", "goals");
    for (const Goal& goal : goals) {
        const auto kl = g_seconds.find(std::string(goal.workload) + "/kl386");
        if (kl == g_seconds.end() || kl->second <= 0) continue;
        auto ratio = [&](const char* reference) -> std::string {
            const auto it = g_seconds.find(std::string(goal.workload) + "/" + reference);
            if (it == g_seconds.end()) return "-";
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", it->second / kl->second);
            return text;
        };
        std::string goals = "/bindfs >= 0.80";
        if (goal.overGocryptfs > 0) {
            char text[32];
            std::snprintf(text, sizeof text, "/gocryptfs >= %.2f, ", goal.overGocryptfs);
            goals = text + goals;
        }
        std::printf("%-14s %12.3f %12s %12s %12s  %s\n", goal.workload, kl->second, ratio("gocryptfs").c_str(),
                    ratio("bindfs").c_str(), ratio("plain").c_str(), goals.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The mounts are made in a mount namespace of the benchmark's own, where
    // it can: programs elsewhere on the machine then never reach them (every
    // tessaro process opens its marker files at the root of every kl386
    // mount it sees, which changes how kl386 serves files while it runs).
    if (::unshare(CLONE_NEWNS) == 0) (void)::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (const char* mib = std::getenv("KL386_BENCH_MIB")) g_fileBytes = std::strtoull(mib, nullptr, 10) << 20;
    std::string base = std::getenv("KL386_BENCH_DIR") ? std::getenv("KL386_BENCH_DIR") : "/tmp";
    std::string pattern = base + "/kl386-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = pattern;
    std::filesystem::create_directories(root + "/plain");
    g_targets.push_back({"plain", root + "/plain"});
    if (!startKl386(root)) std::fprintf(stderr, "kl386 could not be mounted; measured without it\n");
    if (!have("gocryptfs") || !startGocryptfs(root)) std::fprintf(stderr, "gocryptfs is missing or failed\n");
    if (!have("bindfs") || !startBindfs(root)) std::fprintf(stderr, "bindfs is missing or failed\n");

    using Workload = void (*)(benchmark::State&, const Target&);
    const std::pair<const char*, Workload> workloads[] = {{"seq-write", sequentialWrite},
                                                          {"seq-read", sequentialRead},
                                                          {"rand-read-4k", randomReads},
                                                          {"par-read-4x", parallelRead}};
    for (const auto& [name, workload] : workloads)
        for (const Target& target : g_targets)
            benchmark::RegisterBenchmark((std::string(name) + "/" + target.name).c_str(), workload, target)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("warm-par-rand-4k/all-targets", warmParallelReads)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("repeated-metadata/all-targets", repeatedMetadata)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ls-l/all-targets", listLongAll)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    printWarmRatios();
    printMetadataRatios();
    stopAll();
    std::filesystem::remove_all(root);
    return 0;
}
