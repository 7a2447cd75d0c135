// korveld_bench [--benchmark_* options]: the library's speed, and ratios
// against references measured in the same run:
//   ENCRYPT_DECRYPT over 64 MiB and 256 KiB      vs memcpy of the same size
//   Blowfish block transform, 10240-byte blocks  vs OpenSSL BF_ecb_encrypt
//   ENCRYPTION_BY_WORD over a 1 GiB file         vs a read-write pass in 1 MiB chunks
//   BF_ENCRYPTION over a 250 MiB file            vs its own block transform
//
// The table comes from Google Benchmark. The ratios are measured in pairs:
// subject and reference run in turn, several rounds, and the best time of
// each counts, so a machine shared with other work skews neither side.
// Files live in a private directory under TMPDIR (default /tmp); every file
// measurement starts with the file's pages written back, so the kernel's
// throttling of dirty pages left by one measurement does not fall on the next.

#include "library/include/korveld.h"
#include "library/src/Blowfish.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kBlock = 10240;
constexpr std::size_t kCipherBytes = 100 * kBlock;
constexpr std::size_t kWordFileSize = 1024 * kMiB;
constexpr std::size_t kBlowfishFileSize = 25600 * kBlock;  // 250 MiB, whole blocks: the length stays

// Page-aligned buffers, made once per size: memcpy's source and target
// then sit at the same offset within their pages, as buffers of their size
// usually do, instead of a few bytes apart, which stalls stores behind loads.
class AlignedBytes {
public:
    explicit AlignedBytes(std::size_t size, std::uint32_t randomStart)
        : m_data(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096))), m_size(size)
    {
        const auto pattern = testsupport::patternBytes(size, randomStart);
        std::memcpy(m_data, pattern.data(), size);
    }
    AlignedBytes(const AlignedBytes&) = delete;
    AlignedBytes& operator=(const AlignedBytes&) = delete;
    ~AlignedBytes() { std::free(m_data); }
    std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    std::uint8_t* m_data;
    std::size_t m_size;
};

AlignedBytes& bufferOf(std::size_t size, int which = 0)
{
    static std::map<std::pair<std::size_t, int>, std::unique_ptr<AlignedBytes>> buffers;
    auto& b = buffers[{size, which}];
    if (!b) {
        b = std::make_unique<AlignedBytes>(size, static_cast<std::uint32_t>(size + which));
    }
    return *b;
}

// One big file per size, made once.
const std::string& benchFile(std::size_t size)
{
    static testsupport::TempDir dir;
    static std::map<std::size_t, std::string> paths;
    auto it = paths.find(size);
    if (it == paths.end()) {
        const std::string path = dir.file("bench-" + std::to_string(size));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto chunk = testsupport::patternBytes(kMiB, 77);
        for (std::size_t at = 0; at < size; at += chunk.size()) {
            const std::size_t n = std::min(chunk.size(), size - at);
            if (fd < 0 || ::pwrite(fd, chunk.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                std::exit(1);
            }
        }
        ::close(fd);
        it = paths.emplace(size, path).first;
    }
    return it->second;
}

void writeBack(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

[[noreturn]] void failed(const char* what)
{
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
}

// ---- the measured operations ------------------------------------------------

void copyBuffer(std::size_t size)
{
    std::memcpy(bufferOf(size, 1).data(), bufferOf(size).data(), size);
    benchmark::ClobberMemory();
}

// The exported transform takes a 16-bit length: a large buffer is worked in
// slices of 65535 bytes, each rounded up to 65536 by the 128-byte chunks.
void encryptDecrypt(std::size_t size)
{
    auto& data = bufferOf(size);
    const std::int16_t key = 0x4290;
    const std::uint8_t level = 3;
    for (std::size_t at = 0; at < size; at += 65536) {
        const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(size - at, 65535));
        ENCRYPT_DECRYPT(data.data() + at, &n, &key, &level);
    }
    benchmark::ClobberMemory();
}

const unsigned char kKeyBytes[] = "\x00harbour lights";

void openSslBlowfish()
{
    static BF_KEY key;
    static const bool ready = (BF_set_key(&key, sizeof kKeyBytes - 1, kKeyBytes), true);
    (void)ready;
    auto& data = bufferOf(kCipherBytes);
    for (std::size_t at = 0; at < kCipherBytes; at += 8) {
        BF_ecb_encrypt(data.data() + at, data.data() + at, &key, BF_ENCRYPT);
    }
    benchmark::ClobberMemory();
}

void blowfishBlocks()
{
    static const korveld::Blowfish bf(kKeyBytes, sizeof kKeyBytes - 1, korveld::KeyBytes::SignExtended);
    auto& data = bufferOf(kCipherBytes);
    for (std::size_t at = 0; at < kCipherBytes; at += kBlock) {
        benchmark::DoNotOptimize(bf.encryptIndexed(data.data() + at, kBlock));
    }
    benchmark::ClobberMemory();
}

void plainPass(std::size_t chunk)
{
    const std::string& path = benchFile(kWordFileSize);
    static std::vector<std::uint8_t> buffer;
    buffer.resize(chunk);
    const int fd = ::open(path.c_str(), O_RDWR);
    for (std::size_t at = 0; at < kWordFileSize; at += chunk) {
        const std::size_t n = std::min(chunk, kWordFileSize - at);
        if (::pread(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)
            || ::pwrite(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
            failed("plain pass");
        }
    }
    ::close(fd);
}

void encryptionByWord()
{
    const std::uint8_t level = 0;
    if (ENCRYPTION_BY_WORD(benchFile(kWordFileSize).c_str(), 0x4290, &level) != 0) {
        failed("ENCRYPTION_BY_WORD");
    }
}

void blowfishFilePass()
{
    // Encrypting and decrypting in turn keeps the file as it was made.
    static std::int16_t encrypt = 1;
    if (BF_ENCRYPTION(benchFile(kBlowfishFileSize).c_str(), "harbour lights", 0, encrypt) != 0) {
        failed("BF_ENCRYPTION");
    }
    encrypt = static_cast<std::int16_t>(1 - encrypt);
}

// ---- Google Benchmark table ------------------------------------------------

void registerOne(const char* name, std::size_t bytes, std::function<void()> op, const std::string& file = {})
{
    benchmark::RegisterBenchmark(name, [bytes, op, file](benchmark::State& state) {
        if (!file.empty()) {
            writeBack(file);
        }
        for (auto _ : state) {
            op();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// ---- paired ratios -----------------------------------------------------------

double bestSeconds(const std::function<void()>& op, const std::string& file, int inner, double& best)
{
    if (!file.empty()) {
        writeBack(file);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < inner; ++i) {
        op();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / inner;
    best = std::min(best, s);
    return best;
}

// Prints how many times faster the subject is than the reference, both over
// the same bytes.
void pairedRatio(const char* what, const std::function<void()>& subject, const std::function<void()>& reference,
                 double goal, int inner, int rounds, const std::string& file = {})
{
    subject();  // warm up both
    reference();
    double bestSubject = 1e30;
    double bestReference = 1e30;
    for (int r = 0; r < rounds; ++r) {
        bestSeconds(reference, file, inner, bestReference);
        bestSeconds(subject, file, inner, bestSubject);
    }
    const double ratio = bestReference / bestSubject;
    std::printf("%-58s %6.2f x  (goal %.1f: %s)\n", what, ratio, goal, ratio >= goal ? "met" : "NOT met");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    // Buffers and files are made before anything is timed.
    for (const std::size_t size : {64 * kMiB, 256 * kKiB}) {
        bufferOf(size);
        bufferOf(size, 1);
    }
    bufferOf(kCipherBytes);
    benchFile(kWordFileSize);
    benchFile(kBlowfishFileSize);

    registerOne("memcpy/64MiB", 64 * kMiB, [] { copyBuffer(64 * kMiB); });
    registerOne("ENCRYPT_DECRYPT/64MiB", 64 * kMiB, [] { encryptDecrypt(64 * kMiB); });
    registerOne("memcpy/256KiB", 256 * kKiB, [] { copyBuffer(256 * kKiB); });
    registerOne("ENCRYPT_DECRYPT/256KiB", 256 * kKiB, [] { encryptDecrypt(256 * kKiB); });
    registerOne("OpenSSL_BF_ecb_encrypt/1000KiB", kCipherBytes, openSslBlowfish);
    registerOne("Blowfish_blocks/1000KiB", kCipherBytes, blowfishBlocks);
    registerOne("plain_pass_1MiB_chunks/1GiB", kWordFileSize, [] { plainPass(kMiB); }, benchFile(kWordFileSize));
    registerOne("plain_pass_10240_chunks/1GiB", kWordFileSize, [] { plainPass(kBlock); }, benchFile(kWordFileSize));
    registerOne("ENCRYPTION_BY_WORD/1GiB", kWordFileSize, encryptionByWord, benchFile(kWordFileSize));
    registerOne("BF_ENCRYPTION/250MiB", kBlowfishFileSize, blowfishFilePass, benchFile(kBlowfishFileSize));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\nRatios (speed of the first over the second; paired, best of several rounds):\n");
    pairedRatio("ENCRYPT_DECRYPT 64 MiB / memcpy 64 MiB", [] { encryptDecrypt(64 * kMiB); },
                [] { copyBuffer(64 * kMiB); }, 1.5, 10, 7);
    pairedRatio("ENCRYPT_DECRYPT 256 KiB / memcpy 256 KiB", [] { encryptDecrypt(256 * kKiB); },
                [] { copyBuffer(256 * kKiB); }, 1.0, 2000, 7);
    pairedRatio("Blowfish blocks (one thread) / OpenSSL BF_ecb_encrypt", blowfishBlocks, openSslBlowfish, 1.5, 20, 7);
    pairedRatio("ENCRYPTION_BY_WORD 1 GiB / plain pass in 1 MiB chunks", encryptionByWord, [] { plainPass(kMiB); },
                0.8, 1, 5, benchFile(kWordFileSize));
    // The block transform over the file's size, in memory, one thread.
    pairedRatio("BF_ENCRYPTION 250 MiB / its block transform (one thread)", blowfishFilePass,
                [] {
                    for (std::size_t at = 0; at < kBlowfishFileSize; at += kCipherBytes) {
                        blowfishBlocks();
                    }
                },
                0.9, 1, 5, benchFile(kBlowfishFileSize));
    benchmark::Shutdown();
    return 0;
}

#pragma GCC diagnostic pop
