// kl386 (files encrypted by the driver) against gocryptfs (as it comes and
// with -ko direct_io), bindfs (as it comes: one thread, 4 KiB writes, the page
// cache on; and --multithreaded -o direct_io) and the plain directory, all in
// one run, in interleaved rounds that start with a different target each
// time; prints the median and range of the rounds' ratios.
// - file-io: sequential write and read of one file, warm and cold (after the
//   machine's caches were dropped, where that is allowed), 4 KiB random reads
//   warm and cold (cold: O_DIRECT opens), four parallel readers of 1 MiB,
//   warm, with the layer's own cache dropped (what lies below in memory:
//   the layer without the disk) and cold; with the bytes the device gave the
//   cold ones and the bytes kl386 itself read in the warm ones (none where
//   the page cache answered);
// - par-rand-4k: 4 KiB random reads by 1, 4, 8 and 16 readers, warm and cold;
// - repeated git status, ls -l, ls -lR and find on 5000 files;
// - `ls -l` of 10 000 files.
// Settings: KL386_BENCH_MIB (size of the file-io file, default 1024),
// KL386_BENCH_ROUNDS (rounds of file-io and par-rand-4k, default 3),
// KL386_BENCH_DIR (where the directories go, default /tmp),
// KL386_BENCH_LS_ROUNDS (rounds of ls -l, default 7), KL386_BENCH_BINARY
// (the kl386 program to measure, default the one built with the benchmark),
// KL386_BENCH_PAR_MIB (size of the parallel reads' file, default 128),
// KL386_BENCH_PAR_READS (their reads per round and target, default 32000),
// KL386_BENCH_META_ROUNDS (rounds of the repeated metadata work, default 5).
//
//   build/bin/bench_kl386 [--benchmark_filter=...]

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
#include <memory>
#include <random>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Target {
    std::string name;
    std::string dir;           // where the benchmark's files go
    bool directReads = false;  // every read open has O_DIRECT: the layer's page cache off
};

std::vector<Target> g_targets;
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

// gocryptfs as it comes (`name` "gocryptfs"). gocryptfs has no option that
// turns the kernel's page cache off (-ko direct_io is refused by the kernel),
// so "gocryptfs-dio" is a directory of the same mount whose files are read
// through O_DIRECT opens: every read reaches gocryptfs.
bool startGocryptfs(const std::string& root, const std::string& name, const std::string& options) {
    const std::string cipher = root + "/" + name + "-cipher", mnt = root + "/" + name + "-mnt",
                      pass = root + "/" + name + "-pass";
    std::filesystem::create_directories(cipher);
    std::filesystem::create_directories(mnt);
    std::ofstream(pass) << "bench password\n";
    ::chmod(pass.c_str(), 0600);
    if (run("gocryptfs -q -init -passfile '" + pass + "' '" + cipher + "' >/dev/null 2>&1") != 0) return false;
    if (run("gocryptfs -q " + options + " -passfile '" + pass + "' '" + cipher + "' '" + mnt + "' >/dev/null 2>&1") !=
        0)
        return false;
    g_mountPoints.push_back(mnt);
    g_targets.push_back({name, mnt});
    return true;
}

// bindfs as it comes ("bindfs": one thread, the page cache on, writes of
// 4 KiB) or multithreaded without the page cache ("bindfs-mt-dio").
bool startBindfs(const std::string& root, const std::string& name, const std::string& options) {
    const std::string src = root + "/" + name + "-src", mnt = root + "/" + name + "-mnt";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(mnt);
    if (run("bindfs " + options + " '" + src + "' '" + mnt + "' >/dev/null 2>&1") != 0 || !waitMounted(mnt))
        return false;
    g_mountPoints.push_back(mnt);
    g_targets.push_back({name, mnt});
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

int g_rounds = 3;  // KL386_BENCH_ROUNDS
// "workload/target" -> seconds by round, in the order of the rounds; every
// target has one figure per round, so that a round's figures compare.
std::map<std::string, std::vector<double>> g_roundSeconds;
bool g_canDropCaches = false;

// The device that holds the benchmark's directories, and the bytes read from
// it during each cold workload, "workload/target" -> bytes by round. They
// are the whole device's reads: another program's reads in the same moment
// show as a round that read more than the layer's own work needs.
dev_t g_device = 0;
std::map<std::string, std::vector<double>> g_deviceBytes;

// Bytes read from g_device since it came up (/proc/diskstats), or 0.
std::uint64_t deviceBytesRead() {
    std::ifstream table("/proc/diskstats");
    unsigned major = 0, minor = 0;
    std::string name;
    std::uint64_t reads = 0, merged = 0, sectors = 0;
    std::string rest;
    while (table >> major >> minor >> name >> reads >> merged >> sectors) {
        std::getline(table, rest);
        if (major == ::major(g_device) && minor == ::minor(g_device)) return sectors * 512;
    }
    return 0;
}

// Bytes the kl386 process has read by any call since it started (/proc/PID/io
// rchar: what it read of SOURCE, and its requests from the kernel), or 0.
std::uint64_t kl386BytesRead() {
    if (g_kl386 <= 0) return 0;
    std::ifstream io("/proc/" + std::to_string(g_kl386) + "/io");
    std::string field;
    std::uint64_t bytes = 0;
    while (io >> field >> bytes)
        if (field == "rchar:") return bytes;
    return 0;
}

// What kl386 itself read during each warm read workload, "workload" -> bytes
// by round: a read the kernel answers from its page cache never reaches the
// mount, one it does not is decrypted again from SOURCE.
std::map<std::string, std::vector<double>> g_mountBytes;

// Writes back and drops the machine's page cache, dentries and inodes, so
// that what is read next comes from the disk (root only; where /proc does not
// allow it, the cold cases are left out).
// Before each target's cold turn, not once before all of them: the machine's
// disk may answer a read right after another target's cold reads far more
// slowly than the first after a drop (on a virtual machine the host's cache
// of the disk swings a plain cold read of 512 MiB between 0.13 and 1.3 s
// that way), and the order of the targets would decide the figure.
bool dropCaches() {
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "3\n", 2) == 2;
    ::close(fd);
    return ok;
}

// Calls `measure(target)` on every target, starting with a different one in
// each round, so that neither a fixed order nor the machine's other load
// favours one of them.
template <typename Measure>
void inTurn(int round, Measure measure) {
    const std::size_t count = g_targets.size();
    for (std::size_t i = 0; i < count; ++i) measure(g_targets[(i + static_cast<std::size_t>(round)) % count]);
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Opens `path` for reading, without the page cache where `direct` is set and
// the target allows it (a layer that refuses O_DIRECT is read through its
// cache, still cold after the caches were dropped).
int openForReading(const Target& target, const std::string& name, bool direct) {
    const std::string path = target.dir + "/" + name;
    if (direct || target.directReads) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
        if (fd >= 0) return fd;
    }
    return ::open(path.c_str(), O_RDONLY);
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

struct FreeAligned {
    void operator()(char* p) const { std::free(p); }
};
using AlignedBlock = std::unique_ptr<char, FreeAligned>;
AlignedBlock alignedBlock() { return AlignedBlock(static_cast<char*>(std::aligned_alloc(4096, kBlock))); }

const char* sequentialRead(const Target& target) {
    const AlignedBlock block = alignedBlock();
    const int fd = openForReading(target, "big.bin", false);
    if (fd < 0) return "cannot open the file";
    std::uint64_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, block.get(), kBlock)) > 0) total += static_cast<std::uint64_t>(n);
    ::close(fd);
    return total == g_fileBytes ? nullptr : "short read";
}

const char* randomReads(const Target& target, bool direct, std::uint64_t seed) {
    alignas(4096) static char buffer[4096];
    std::mt19937_64 rng(seed);
    const std::uint64_t blocks = g_fileBytes / sizeof buffer;
    const int fd = openForReading(target, "big.bin", direct);
    if (fd < 0) return "cannot open the file";
    const char* error = nullptr;
    for (int i = 0; i < kRandomReads; ++i)
        if (::pread(fd, buffer, sizeof buffer, static_cast<off_t>((rng() % blocks) * sizeof buffer)) !=
            static_cast<ssize_t>(sizeof buffer))
            error = "short read";
    ::close(fd);
    return error;
}

// Four threads reading disjoint quarters of the file at once in 1 MiB reads.
const char* parallelRead(const Target& target) {
    constexpr int kThreads = 4;
    const int fd = openForReading(target, "big.bin", false);
    if (fd < 0) return "cannot open the file";
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const std::uint64_t quarter = g_fileBytes / kThreads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const AlignedBlock block = alignedBlock();
            for (std::uint64_t at = 0; at < quarter; at += kBlock)
                if (::pread(fd, block.get(), kBlock, static_cast<off_t>(t * quarter + at)) <= 0) failed = true;
        });
    for (auto& thread : threads) thread.join();
    ::close(fd);
    return failed ? "read failed" : nullptr;
}

// Drops the file's pages from the target's own cache only (POSIX_FADV_DONTNEED
// through the layer: what the layer keeps below stays in memory). The plain
// directory has no layer, and its file stays cached.
const char* dropLayerCache(const Target& target) {
    if (target.name == "plain") return nullptr;
    const int fd = ::open((target.dir + "/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open the file";
    const bool dropped = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return dropped ? nullptr : "cannot drop the layer's cached pages";
}

// The workloads on one file of KL386_BENCH_MIB, in rounds: each round writes
// the file on every target in turn, reads it whole (warm: just written), reads
// it whole after the caches were dropped (cold), makes 4 KiB random reads
// warm and cold (cold: O_DIRECT opens after the caches were dropped, so that
// every read reaches the layer) and reads it by four threads at once, warm
// (after a whole read), with the layer's own cache of the file dropped and
// what lies below it in memory (what the layer itself costs, the disk left
// out; no goal), and cold.
const char* const kFileWorkloads[] = {"seq-write",         "seq-read",    "seq-read-cold",   "rand-read-4k",
                                      "rand-read-4k-cold", "par-read-4x", "par-read-4x-layer",
                                      "par-read-4x-cold"};

void fileWorkloads(benchmark::State& state) {
    for (auto _ : state) {
        const char* error = nullptr;
        auto timed = [&](const char* workload, const Target& target, auto work) {
            const std::uint64_t readBefore = deviceBytesRead();
            const std::uint64_t mountBefore = kl386BytesRead();
            const double start = now();
            if (const char* failed = work()) error = failed;
            g_roundSeconds[std::string(workload) + "/" + target.name].push_back(now() - start);
            if (target.name == "kl386")
                g_mountBytes[workload].push_back(static_cast<double>(kl386BytesRead() - mountBefore));
            g_deviceBytes[std::string(workload) + "/" + target.name].push_back(
                static_cast<double>(deviceBytesRead() - readBefore));
        };
        for (int round = 0; round < g_rounds && !error; ++round) {
            inTurn(round, [&](const Target& t) { timed("seq-write", t, [&] { return writeBigFile(t); }); });
            inTurn(round, [&](const Target& t) { timed("seq-read", t, [&] { return sequentialRead(t); }); });
            if (g_canDropCaches)
                inTurn(round, [&](const Target& t) {
                    dropCaches();
                    timed("seq-read-cold", t, [&] { return sequentialRead(t); });
                });
            const std::uint64_t seed = 2 + static_cast<std::uint64_t>(round);
            inTurn(round, [&](const Target& t) { (void)sequentialRead(t); });
            inTurn(round, [&](const Target& t) {
                timed("rand-read-4k", t, [&] { return randomReads(t, false, seed); });
            });
            if (g_canDropCaches)
                inTurn(round, [&](const Target& t) {
                    dropCaches();
                    timed("rand-read-4k-cold", t, [&] { return randomReads(t, true, seed); });
                });
            // Four readers through the page cache, after every target's file
            // was read whole: the cold random reads leave the caches unlike
            // (a layer that reads below through the page cache keeps what it
            // read, one that reads below with O_DIRECT keeps nothing), which
            // would otherwise decide the figure. And four readers cold.
            inTurn(round, [&](const Target& t) { (void)sequentialRead(t); });
            inTurn(round, [&](const Target& t) { timed("par-read-4x", t, [&] { return parallelRead(t); }); });
            inTurn(round, [&](const Target& t) {
                if (const char* failed = dropLayerCache(t)) error = failed;
                timed("par-read-4x-layer", t, [&] { return parallelRead(t); });
            });
            if (g_canDropCaches)
                inTurn(round, [&](const Target& t) {
                    dropCaches();
                    timed("par-read-4x-cold", t, [&] { return parallelRead(t); });
                });
        }
        if (error) state.SkipWithError(error);
        const auto kl = g_roundSeconds.find("seq-write/kl386");
        state.SetIterationTime(kl != g_roundSeconds.end() ? kl->second.front() : 1e-9);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(g_fileBytes) * g_rounds);
}

// `ls -l` of 10 000 files on every target, in rounds that take each target
// in turn, so that the load of a shared machine falls on all alike
// (KL386_BENCH_LS_ROUNDS, default 7). The first round lists files just made.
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
        for (int round = 0; round < rounds; ++round)
            inTurn(round, [&](const Target& target) {
                const double start = now();
                if (run("ls -l '" + target.dir + "/many' > /dev/null") != 0) state.SkipWithError("ls failed");
                g_roundSeconds["ls-l/" + target.name].push_back(now() - start);
            });
        const auto kl = g_roundSeconds.find("ls-l/kl386");
        state.SetIterationTime(kl != g_roundSeconds.end() ? kl->second.back() : 1e-9);
    }
    state.SetItemsProcessed(kListFiles);
}

// Parallel 4 KiB random reads: 1, 4, 8 and 16 threads read a file of
// KL386_BENCH_PAR_MIB (default 128) at random offsets at once, each through
// its own open, KL386_BENCH_PAR_READS reads in all (default 32 000, shared
// among the readers). Warm: the file lies in the page caches (a layer may drop
// its cache at an open: the file is read whole through an open kept
// throughout, after the readers' opens and outside the measured time). Cold:
// the caches were dropped before the round and the readers open the file with
// O_DIRECT, so that every read reaches the layer and what lies below it. The
// rounds take the targets in turn; a round's ratio compares the targets'
// times in that round.
constexpr int kParallelReaders[] = {1, 4, 8, 16};
int g_parallelReads = 32000;
std::map<std::string, std::vector<double>> g_parallelSeconds;  // "readers/warm|cold/target" -> seconds by round

std::string parallelKey(int readers, bool cold) { return std::to_string(readers) + (cold ? "/cold" : "/warm"); }

bool readWhole(int fd, std::uint64_t bytes) {
    std::vector<char> block(kBlock);
    std::uint64_t total = 0;
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, block.data(), kBlock, at)) > 0; at += n) total += static_cast<std::uint64_t>(n);
    return total == bytes;
}

double parallelRound(const Target& target, int holder, int readers, bool cold, std::uint64_t bytes,
                     std::uint64_t seed, bool& failed) {
    const std::uint64_t blocks = bytes / 4096;
    const int perReader = std::max(1, g_parallelReads / readers);
    std::vector<int> fds;
    for (int r = 0; r < readers; ++r) fds.push_back(openForReading(target, "par.bin", cold));
    for (int fd : fds)
        if (fd < 0) failed = true;
    if (!cold && !readWhole(holder, bytes)) failed = true;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> readFailed{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers && !failed; ++r)
        threads.emplace_back([&, r] {
            std::mt19937_64 rng(seed * 131 + static_cast<std::uint64_t>(r));
            alignas(4096) char buffer[4096];
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < perReader; ++i)
                if (::pread(fds[static_cast<std::size_t>(r)], buffer, sizeof buffer,
                            static_cast<off_t>((rng() % blocks) * sizeof buffer)) != static_cast<ssize_t>(sizeof buffer))
                    readFailed = true;
        });
    while (ready.load() < static_cast<int>(threads.size())) std::this_thread::yield();
    const double start = now();
    go = true;
    for (auto& thread : threads) thread.join();
    const double seconds = now() - start;
    if (readFailed) failed = true;
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    return seconds;
}

void parallelReads(benchmark::State& state) {
    std::uint64_t bytes = 128ull << 20;
    if (const char* mib = std::getenv("KL386_BENCH_PAR_MIB")) bytes = std::max(1ull, std::strtoull(mib, nullptr, 10)) << 20;
    if (const char* text = std::getenv("KL386_BENCH_PAR_READS")) g_parallelReads = std::max(16, std::atoi(text));
    std::vector<char> block(kBlock);
    std::mt19937 rng(3);
    for (auto& c : block) c = static_cast<char>(rng());
    std::map<std::string, int> holders;
    for (const Target& target : g_targets) {
        const std::string path = target.dir + "/par.bin";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        bool ok = fd >= 0;
        for (std::uint64_t done = 0; ok && done < bytes; done += kBlock)
            ok = ::write(fd, block.data(), kBlock) == static_cast<ssize_t>(kBlock);
        if (fd >= 0) ::close(fd);
        const int holder = ok ? ::open(path.c_str(), O_RDONLY) : -1;
        if (!ok || holder < 0) {
            state.SkipWithError(("cannot prepare the parallel reads' file on " + target.name).c_str());
            return;
        }
        holders[target.name] = holder;
    }
    for (auto _ : state) {
        bool failed = false;
        for (int round = 0; round < g_rounds; ++round)
            for (const bool cold : {false, true}) {
                if (cold && !g_canDropCaches) continue;
                for (int readers : kParallelReaders) {
                    inTurn(round, [&](const Target& target) {
                        if (cold) dropCaches();
                        g_parallelSeconds[parallelKey(readers, cold) + "/" + target.name].push_back(
                            parallelRound(target, holders[target.name], readers, cold, bytes,
                                          static_cast<std::uint64_t>(round), failed));
                    });
                }
            }
        if (failed) state.SkipWithError("a parallel read failed");
        const auto kl = g_parallelSeconds.find(parallelKey(16, false) + "/kl386");
        state.SetIterationTime(kl != g_parallelSeconds.end() ? kl->second.front() : 1e-9);
    }
    for (auto& [name, fd] : holders) ::close(fd);
}

// Repeated metadata work on a tree of 5000 files in 50 directories, each
// command run twice in a row and the second run timed (what a user who runs
// it again sees): `git status` of a repository that holds the tree,
// `ls -l` of one of its directories, `ls -lR` and `find -size`. Each round
// takes the targets in turn, starting with a different one each time.
constexpr int kTreeDirectories = 50;
constexpr int kTreeFilesPerDirectory = 100;
const std::pair<const char*, const char*> kMetadataCommands[] = {
    {"git-status", "git status --porcelain > /dev/null"},
    {"ls-l-dir", "ls -l dir-0 > /dev/null"},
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
                inTurn(round, [&, name = name, command = command](const Target& target) {
                    const std::string line = "cd '" + target.dir + "/tree' && " + command;
                    if (run(line) != 0) state.SkipWithError((std::string(name) + " failed").c_str());
                    const double start = now();
                    if (run(line) != 0) state.SkipWithError((std::string(name) + " failed").c_str());
                    g_metadataSeconds[std::string(name) + "/" + target.name].push_back(now() - start);
                });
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

std::string medianOf(std::vector<double> list) {
    if (list.empty()) return "-";
    std::sort(list.begin(), list.end());
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", list[list.size() / 2]);
    return text;
}

const char* const kReferences[] = {"gocryptfs", "gocryptfs-dio", "bindfs", "bindfs-mt-dio", "plain"};

void printHeader(const char* first, const char* second) {
    std::printf("%-18s %10s", first, second);
    for (const char* reference : kReferences) std::printf(" %19s", (std::string("/") + reference).c_str());
    std::printf("  goals\n");
}

void printRow(const std::map<std::string, std::vector<double>>& seconds, const std::string& workload,
              const std::string& label, const std::string& figure, const char* goals) {
    std::printf("%-18s %10s", label.c_str(), figure.c_str());
    for (const char* reference : kReferences)
        std::printf(" %19s", roundRatiosOf(seconds, workload, reference).c_str());
    std::printf("  %s\n", goals);
}

void printMetadataRatios() {
    if (g_metadataSeconds.empty()) return;
    std::printf("\nrepeated metadata work on %d files (second run of two; ratio: reference time / kl386 time, "
                "median and range of the rounds)\n",
                kTreeDirectories * kTreeFilesPerDirectory);
    printHeader("command", "kl386 s");
    for (const auto& [name, command] : kMetadataCommands) {
        const auto kl = g_metadataSeconds.find(std::string(name) + "/kl386");
        if (kl == g_metadataSeconds.end()) continue;
        printRow(g_metadataSeconds, name, name, medianOf(kl->second), "/bindfs >= 1.00");
    }
}

void printParallelRatios() {
    if (g_parallelSeconds.empty()) return;
    std::printf("\nparallel 4 KiB random reads (%d in all; cold: caches dropped, O_DIRECT opens; ratio: reference "
                "time / kl386 time, median and range of %d rounds)\n",
                g_parallelReads, g_rounds);
    printHeader("readers", "kl386 kIOPS");
    for (const bool cold : {false, true})
        for (int readers : kParallelReaders) {
            const std::string key = parallelKey(readers, cold);
            auto kl = g_parallelSeconds.find(key + "/kl386");
            if (kl == g_parallelSeconds.end() || kl->second.empty()) continue;
            std::vector<double> list = kl->second;
            std::sort(list.begin(), list.end());
            const int perReader = std::max(1, g_parallelReads / readers);
            char kiops[32];
            std::snprintf(kiops, sizeof kiops, "%.0f", readers * perReader / list[list.size() / 2] / 1000);
            printRow(g_parallelSeconds, key, std::to_string(readers) + (cold ? " cold" : " warm"), kiops,
                     "/bindfs-mt-dio >= 1.00, /gocryptfs-dio >= 1.50");
        }
}

// The device's bytes read per byte the cold workloads ask for, by target:
// median and range of the rounds. What a layer reads beyond its own work
// (header pages, readahead) shows in every round; a round far above the
// others read in a moment when another program read from the device too.
void printDeviceReads() {
    const std::pair<const char*, double> asked[] = {
        {"seq-read-cold", static_cast<double>(g_fileBytes)},
        {"rand-read-4k-cold", static_cast<double>(kRandomReads) * 4096},
        {"par-read-4x-cold", static_cast<double>(g_fileBytes)}};
    if (g_device == 0 || g_deviceBytes.find("seq-read-cold/kl386") == g_deviceBytes.end()) return;
    std::printf("\ndevice bytes read per byte asked (cold workloads; every read of the device in the moment, "
                "median and range of %d rounds)\n",
                g_rounds);
    std::printf("%-18s", "workload");
    for (const Target& target : g_targets) std::printf(" %19s", target.name.c_str());
    std::printf("\n");
    for (const auto& [workload, bytes] : asked) {
        std::printf("%-18s", workload);
        for (const Target& target : g_targets) {
            const auto found = g_deviceBytes.find(std::string(workload) + "/" + target.name);
            std::string text = "-";
            if (found != g_deviceBytes.end() && !found->second.empty()) {
                std::vector<double> list = found->second;
                std::sort(list.begin(), list.end());
                char line[64];
                std::snprintf(line, sizeof line, "%.2f (%.2f-%.2f)", list[list.size() / 2] / bytes,
                              list.front() / bytes, list.back() / bytes);
                text = line;
            }
            std::printf(" %19s", text.c_str());
        }
        std::printf("\n");
    }
}

// kl386's own reads per byte the warm read workloads ask for: near 0 where
// the kernel's page cache answered, 1 or more where the mount decrypted the
// file again. Median and range of the rounds.
void printMountReads() {
    const std::pair<const char*, double> asked[] = {{"seq-read", static_cast<double>(g_fileBytes)},
                                                     {"rand-read-4k", static_cast<double>(kRandomReads) * 4096},
                                                     {"par-read-4x", static_cast<double>(g_fileBytes)}};
    if (g_mountBytes.find("seq-read") == g_mountBytes.end()) return;
    std::printf("\nkl386's own bytes read per byte asked (warm workloads; 0 where the page cache answered, "
                "median and range of %d rounds)\n",
                g_rounds);
    for (const auto& [workload, bytes] : asked) {
        const auto found = g_mountBytes.find(workload);
        if (found == g_mountBytes.end() || found->second.empty()) continue;
        std::vector<double> list = found->second;
        std::sort(list.begin(), list.end());
        std::printf("%-18s %.2f (%.2f-%.2f)\n", workload, list[list.size() / 2] / bytes, list.front() / bytes,
                    list.back() / bytes);
    }
}

void printRatios() {
    struct Goal {
        const char* workload;
        const char* goals;
    };
    // Every figure at least as fast as bindfs and half again as fast as
    // gocryptfs.
    constexpr const char* kGoals = "/gocryptfs >= 1.50, /bindfs >= 1.00";
    const Goal goals[] = {{"seq-write", kGoals},         {"seq-read", kGoals},         {"seq-read-cold", kGoals},
                          {"rand-read-4k", kGoals},      {"rand-read-4k-cold", kGoals}, {"par-read-4x", kGoals},
                          {"par-read-4x-layer", "none: the disk left out"}, {"par-read-4x-cold", kGoals},
                          {"ls-l", kGoals}};
    std::printf("\nkl386 against the references (speed ratio: reference time / kl386 time, higher is better; "
                "median and range of %d rounds, ls-l of its own)\n",
                g_rounds);
    printHeader("workload", "kl386 s");
    for (const Goal& goal : goals) {
        const auto kl = g_roundSeconds.find(std::string(goal.workload) + "/kl386");
        if (kl == g_roundSeconds.end()) continue;
        printRow(g_roundSeconds, goal.workload, goal.workload, medianOf(kl->second), goal.goals);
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
    struct stat rootStat {};
    if (::stat(root.c_str(), &rootStat) == 0) g_device = rootStat.st_dev;
    std::filesystem::create_directories(root + "/plain");
    g_targets.push_back({"plain", root + "/plain"});
    if (!startKl386(root)) std::fprintf(stderr, "kl386 could not be mounted; measured without it\n");
    if (!have("gocryptfs") || !startGocryptfs(root, "gocryptfs", ""))
        std::fprintf(stderr, "gocryptfs is missing or failed\n");
    for (const Target& target : std::vector<Target>(g_targets))
        if (target.name == "gocryptfs" && std::filesystem::create_directories(target.dir + "/dio"))
            g_targets.push_back({"gocryptfs-dio", target.dir + "/dio", true});
    if (!have("bindfs") || !startBindfs(root, "bindfs", "")) std::fprintf(stderr, "bindfs is missing or failed\n");
    if (!have("bindfs") || !startBindfs(root, "bindfs-mt-dio", "--multithreaded -o direct_io"))
        std::fprintf(stderr, "bindfs --multithreaded -o direct_io is missing or failed\n");
    if (const char* text = std::getenv("KL386_BENCH_ROUNDS")) g_rounds = std::max(1, std::atoi(text));
    g_canDropCaches = dropCaches();
    if (!g_canDropCaches) std::fprintf(stderr, "the caches cannot be dropped here: no cold cases\n");

    const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
        {"file-io/all-targets", fileWorkloads},
        {"par-rand-4k/all-targets", parallelReads},
        {"repeated-metadata/all-targets", repeatedMetadata},
        {"ls-l/all-targets", listLongAll}};
    for (const auto& [name, function] : benchmarks)
        benchmark::RegisterBenchmark(name, function)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    printDeviceReads();
    printMountReads();
    printParallelRatios();
    printMetadataRatios();
    stopAll();
    std::filesystem::remove_all(root);
    return 0;
}
