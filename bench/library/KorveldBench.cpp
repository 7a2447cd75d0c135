// korveld_bench [--benchmark_* options]: the library's speed as ratios
// against references measured in the same run:
//   ENCRYPT_DECRYPT over 64 MiB and 256 KiB      vs memcpy of the same size
//   Blowfish block transform, 10240-byte blocks  vs OpenSSL BF_ecb_encrypt
//   ENCRYPTION_BY_WORD over a 1 GiB file         vs a read-write pass in 1 MiB chunks
//   BF_ENCRYPTION over a 256 MiB file            vs its own block transform
// Each figure is the median of three repetitions in wall-clock time (the
// Blowfish file pass shares its blocks among threads). Files live in a
// private directory under TMPDIR (default /tmp).

#include "library/include/korveld.h"
#include "library/src/Blowfish.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kBlock = 10240;

std::vector<std::uint8_t>& bufferOf(std::size_t size)
{
    static std::map<std::size_t, std::vector<std::uint8_t>> buffers;
    auto& b = buffers[size];
    if (b.size() != size) {
        b = testsupport::patternBytes(size, static_cast<std::uint32_t>(size));
    }
    return b;
}

void bmMemcpy(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    auto& src = bufferOf(size);
    std::vector<std::uint8_t> dst(size, 1);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The exported transform takes a 16-bit length: a large buffer is worked in
// slices of 65535 bytes, each rounded up to 65536 by the 128-byte chunks.
void bmEncryptDecrypt(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    auto& data = bufferOf(size);
    const std::uint16_t slice = 65535;
    const std::int16_t key = 0x4290;
    const std::uint8_t level = 3;
    for (auto _ : state) {
        for (std::size_t at = 0; at < size; at += 65536) {
            const std::uint16_t n = size - at >= 65536 ? slice : static_cast<std::uint16_t>(size - at);
            ENCRYPT_DECRYPT(data.data() + at, &n, &key, &level);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

constexpr std::size_t kCipherBytes = 100 * kBlock;

void bmOpenSslBlowfish(benchmark::State& state)
{
    auto& data = bufferOf(kCipherBytes);
    BF_KEY key;
    const unsigned char text[] = "\x00harbour lights";
    BF_set_key(&key, sizeof text - 1, text);
    for (auto _ : state) {
        for (std::size_t at = 0; at < kCipherBytes; at += 8) {
            BF_ecb_encrypt(data.data() + at, data.data() + at, &key, BF_ENCRYPT);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCipherBytes));
}

void bmBlowfishBlocks(benchmark::State& state)
{
    auto& data = bufferOf(kCipherBytes);
    const unsigned char text[] = "\x00harbour lights";
    const korveld::Blowfish bf(text, sizeof text - 1, korveld::KeyBytes::SignExtended);
    for (auto _ : state) {
        for (std::size_t at = 0; at < kCipherBytes; at += kBlock) {
            benchmark::DoNotOptimize(bf.encryptIndexed(data.data() + at, kBlock));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCipherBytes));
}

// One big file per size, made once and reused by every file benchmark.
class BenchFiles {
public:
    static const std::string& of(std::size_t size)
    {
        static BenchFiles files;
        auto it = files.m_paths.find(size);
        if (it == files.m_paths.end()) {
            const std::string path = files.m_dir.file("bench-" + std::to_string(size));
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const auto chunk = testsupport::patternBytes(kMiB, 77);
            for (std::size_t at = 0; at < size; at += chunk.size()) {
                const std::size_t n = std::min(chunk.size(), size - at);
                if (::pwrite(fd, chunk.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                    std::cerr << "cannot write " << path << "\n";
                    std::exit(1);
                }
            }
            ::fsync(fd);
            ::close(fd);
            it = files.m_paths.emplace(size, path).first;
        }
        return it->second;
    }

private:
    testsupport::TempDir m_dir;
    std::map<std::size_t, std::string> m_paths;
};

constexpr std::size_t kWordFileSize = 1024 * kMiB;
constexpr std::size_t kBlowfishFileSize = 25600 * kBlock;  // 250 MiB, a whole number of blocks

void plainPass(benchmark::State& state, std::size_t size, std::size_t chunk)
{
    const std::string& path = BenchFiles::of(size);
    std::vector<std::uint8_t> buffer(chunk);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDWR);
        for (std::size_t at = 0; at < size; at += chunk) {
            const std::size_t n = std::min(chunk, size - at);
            if (::pread(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)
                || ::pwrite(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                state.SkipWithError("plain pass failed");
                break;
            }
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void bmPlainPass1MiB(benchmark::State& state) { plainPass(state, kWordFileSize, kMiB); }
void bmPlainPass10240(benchmark::State& state) { plainPass(state, kWordFileSize, kBlock); }

void bmEncryptionByWord(benchmark::State& state)
{
    const std::string& path = BenchFiles::of(kWordFileSize);
    const std::uint8_t level = 0;
    for (auto _ : state) {
        if (ENCRYPTION_BY_WORD(path.c_str(), 0x4290, &level) != 0) {
            state.SkipWithError("ENCRYPTION_BY_WORD failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWordFileSize));
}

void bmBlowfishFilePass(benchmark::State& state)
{
    const std::string& path = BenchFiles::of(kBlowfishFileSize);
    std::int16_t encrypt = 1;
    for (auto _ : state) {
        // Encrypting and decrypting in turn keeps the file as it was made.
        if (BF_ENCRYPTION(path.c_str(), "harbour lights", 0, encrypt) != 0) {
            state.SkipWithError("BF_ENCRYPTION failed");
            break;
        }
        encrypt = static_cast<std::int16_t>(1 - encrypt);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlowfishFileSize));
}

BENCHMARK(bmMemcpy)->Name("memcpy/64MiB")->Arg(64 * kMiB)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(bmEncryptDecrypt)->Name("ENCRYPT_DECRYPT/64MiB")->Arg(64 * kMiB)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(bmMemcpy)->Name("memcpy/256KiB")->Arg(256 * kKiB)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(bmEncryptDecrypt)->Name("ENCRYPT_DECRYPT/256KiB")->Arg(256 * kKiB)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(bmOpenSslBlowfish)->Name("OpenSSL_BF_ecb_encrypt")->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(bmBlowfishBlocks)->Name("Blowfish_blocks")->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(bmPlainPass1MiB)->Name("plain_pass_1MiB_chunks/1GiB")->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(bmPlainPass10240)->Name("plain_pass_10240_chunks/1GiB")->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(bmEncryptionByWord)->Name("ENCRYPTION_BY_WORD/1GiB")->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(bmBlowfishFilePass)->Name("BF_ENCRYPTION/250MiB")->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

// Keeps each run's throughput and prints the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // The median of the repetitions: this machine may be shared.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"
                && run.counters.count("bytes_per_second") != 0) {
                m_speed[run.benchmark_name()] = run.counters.at("bytes_per_second").value;
            }
        }
    }

    // Runs are found by the start of their name, before arguments and options.
    void printRatio(const std::string& what, const std::string& of, const std::string& against, double goal) const
    {
        const double a = speedOf(of);
        const double b = speedOf(against);
        if (a <= 0 || b <= 0) {
            std::printf("%-58s not measured\n", what.c_str());
            return;
        }
        const double ratio = a / b;
        std::printf("%-58s %6.2f x  (goal %.1f: %s)\n", what.c_str(), ratio, goal, ratio >= goal ? "met" : "NOT met");
    }

private:
    double speedOf(const std::string& prefix) const
    {
        for (const auto& [name, speed] : m_speed) {
            if (name.compare(0, prefix.size(), prefix) == 0) {
                return speed;
            }
        }
        return 0;
    }

    std::map<std::string, double> m_speed;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (speed of the first over the second, same run):\n");
    reporter.printRatio("ENCRYPT_DECRYPT 64 MiB / memcpy 64 MiB", "ENCRYPT_DECRYPT/64MiB/",
                        "memcpy/64MiB/", 1.5);
    reporter.printRatio("ENCRYPT_DECRYPT 256 KiB / memcpy 256 KiB", "ENCRYPT_DECRYPT/256KiB/",
                        "memcpy/256KiB/", 1.0);
    reporter.printRatio("Blowfish blocks (one thread) / OpenSSL BF_ecb_encrypt", "Blowfish_blocks/",
                        "OpenSSL_BF_ecb_encrypt/", 1.5);
    reporter.printRatio("ENCRYPTION_BY_WORD 1 GiB / plain pass, 1 MiB chunks", "ENCRYPTION_BY_WORD/1GiB/",
                        "plain_pass_1MiB_chunks/1GiB/", 0.8);
    reporter.printRatio("BF_ENCRYPTION 250 MiB / Blowfish blocks (one thread)", "BF_ENCRYPTION/250MiB/",
                        "Blowfish_blocks/", 0.9);
    benchmark::Shutdown();
    return 0;
}

#pragma GCC diagnostic pop
