// korveld_bench [--benchmark_* options]: the library's speed, and ratios
// against references measured in the same run:
//   ENCRYPT_DECRYPT over 64 MiB and 256 KiB      vs an in-place XOR pass over the same
//                                                buffer (equal work: the limit of any
//                                                in-place pass) and vs memcpy (a copy
//                                                into a second buffer, twice the traffic)
//   Blowfish block transform, 10240-byte blocks  vs OpenSSL's Blowfish, the faster of
//                                                BF_ecb_encrypt per block and EVP_bf_ecb
//                                                on whole 10240-byte buffers
//   ENCRYPTION_BY_WORD over a 1 GiB file         vs a read-write pass in 1 MiB chunks
//   BF_ENCRYPTION over a 250 MiB file            vs a plain pass of the same shape over
//                                                the same file: the same chunks read,
//                                                their blocks put through OpenSSL's
//                                                faster Blowfish path (as above) on as
//                                                many threads as the pass uses, written
//                                                back where they came from; the pass's
//                                                speed-up over one thread is printed
//                                                apart, as it measures free cores
//
// The table comes from Google Benchmark. The ratios are measured in pairs:
// subject and reference run in turn, several rounds, and the median of the
// rounds' ratios is printed with their range, so a machine shared with other
// work skews neither side.
// Files live in a private directory under TMPDIR (default /tmp); every file
// measurement starts with the file's pages written back, so the kernel's
// throttling of dirty pages left by one measurement does not fall on the next.

#include "library/include/korveld.h"
#include "library/src/Blowfish.h"
#include "library/src/WorkBuffer.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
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
        : m_data(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096))), m_size(size) {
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

AlignedBytes& bufferOf(std::size_t size, int which = 0) {
    static std::map<std::pair<std::size_t, int>, std::unique_ptr<AlignedBytes>> buffers;
    auto& b = buffers[{size, which}];
    if (!b) {
        b = std::make_unique<AlignedBytes>(size, static_cast<std::uint32_t>(size + which));
    }
    return *b;
}

// One big file per size, made once.
const std::string& benchFile(std::size_t size) {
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

void writeBack(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

[[noreturn]] void failed(const char* what) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
}

// ---- the measured operations ------------------------------------------------

void copyBuffer(std::size_t size) {
    std::memcpy(bufferOf(size, 1).data(), bufferOf(size).data(), size);
    benchmark::ClobberMemory();
}

// The exported transform takes a 16-bit length: a large buffer is worked in
// slices of 65535 bytes, each rounded up to 65536 by the 128-byte chunks.
void encryptDecrypt(std::size_t size) {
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

const BF_KEY& openSslKey() {
    static const BF_KEY key = [] {
        BF_KEY k;
        BF_set_key(&k, sizeof kKeyBytes - 1, kKeyBytes);
        return k;
    }();
    return key;
}

void openSslBlowfish() {
    auto& data = bufferOf(kCipherBytes);
    for (std::size_t at = 0; at < kCipherBytes; at += 8) {
        BF_ecb_encrypt(data.data() + at, data.data() + at, &openSslKey(), BF_ENCRYPT);
    }
    benchmark::ClobberMemory();
}

// OpenSSL 3 keeps Blowfish in its legacy provider; without it the EVP path
// is not offered and the per-block call is the only reference.
bool legacyProviderLoaded() {
    static const bool loaded =
        OSSL_PROVIDER_load(nullptr, "legacy") != nullptr && OSSL_PROVIDER_load(nullptr, "default") != nullptr;
    return loaded;
}

// A context of its own for each thread that uses it; null when the EVP path
// is not offered.
EVP_CIPHER_CTX* newEvpContext(bool encrypt) {
    if (!legacyProviderLoaded()) {
        return nullptr;
    }
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const int keyLength = static_cast<int>(sizeof kKeyBytes - 1);
    const int enc = encrypt ? 1 : 0;
    if (cipher == nullptr || ctx == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx, keyLength) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, kKeyBytes, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        ctx = nullptr;
    }
    EVP_CIPHER_free(cipher);
    return ctx;
}

EVP_CIPHER_CTX* openSslEvpContext() {
    static EVP_CIPHER_CTX* context = newEvpContext(true);
    return context;
}

void openSslEvpBlowfish() {
    EVP_CIPHER_CTX* ctx = openSslEvpContext();
    auto& data = bufferOf(kCipherBytes);
    for (std::size_t at = 0; at < kCipherBytes; at += kBlock) {
        int written = 0;
        if (EVP_EncryptUpdate(ctx, data.data() + at, &written, data.data() + at, static_cast<int>(kBlock)) != 1) {
            failed("EVP_EncryptUpdate");
        }
    }
    benchmark::ClobberMemory();
}

const korveld::Blowfish& benchCipher() {
    static const korveld::Blowfish bf(kKeyBytes, sizeof kKeyBytes - 1, korveld::KeyBytes::SignExtended);
    return bf;
}

void blowfishBlocks() {
    auto& data = bufferOf(kCipherBytes);
    for (std::size_t at = 0; at < kCipherBytes; at += kBlock) {
        benchmark::DoNotOptimize(benchCipher().encryptIndexed(data.data() + at, kBlock));
    }
    benchmark::ClobberMemory();
}

// The threads BF_ENCRYPTION shares a large file's blocks among: at most
// four, no more than the machine has.
unsigned passThreads() { return std::min(4U, std::max(1U, std::thread::hardware_concurrency())); }

// The block transform over the 250 MiB file's size in memory, its 1000 KiB
// buffers shared out among `threads` threads.
void blockTransformOnThreads(unsigned threads) {
    const std::size_t rounds = kBlowfishFileSize / kCipherBytes;
    auto work = [](std::size_t first, std::size_t count, int which) {
        auto& data = bufferOf(kCipherBytes, which);
        for (std::size_t r = first; r < first + count; ++r) {
            for (std::size_t at = 0; at < kCipherBytes; at += kBlock) {
                benchmark::DoNotOptimize(benchCipher().encryptIndexed(data.data() + at, kBlock));
            }
        }
        benchmark::ClobberMemory();
    };
    std::vector<std::thread> others;
    const std::size_t share = (rounds + threads - 1) / threads;
    for (unsigned t = 1; t < threads; ++t) {
        const std::size_t first = std::min(rounds, t * share);
        others.emplace_back(work, first, std::min(share, rounds - first), static_cast<int>(t) + 10);
    }
    work(0, std::min(share, rounds), 10);
    for (auto& t : others) {
        t.join();
    }
}

// The same shape of pass as BF_ENCRYPTION's, done plainly: the file read in
// the library's chunks, each chunk's 10240-byte blocks shared out among
// `threads` threads (the caller and helpers that live as long as the pass),
// each block put through OpenSSL's Blowfish (EVP_bf_ecb with a context of
// the thread's own, or BF_ecb_encrypt per 8 bytes where that is faster
// here), and the chunk written back where it came from once all are done.
// Encrypting and decrypting in turn, like the subject; the file's bytes
// drift between the two (any unmarked bytes suit the library's pass).
class OpenSslFilePass {
public:
    OpenSslFilePass(unsigned threads, bool evp) : m_threads(threads) {
        for (unsigned t = 0; t < threads && evp; ++t) {
            m_contexts.push_back({newEvpContext(true), newEvpContext(false)});
            if (m_contexts.back()[0] == nullptr || m_contexts.back()[1] == nullptr) {
                failed("EVP_bf_ecb");
            }
        }
    }
    OpenSslFilePass(const OpenSslFilePass&) = delete;
    OpenSslFilePass& operator=(const OpenSslFilePass&) = delete;
    ~OpenSslFilePass() {
        for (auto& pair : m_contexts) {
            EVP_CIPHER_CTX_free(pair[0]);
            EVP_CIPHER_CTX_free(pair[1]);
        }
    }

    void operator()() {
        const std::string& path = benchFile(kBlowfishFileSize);
        static std::vector<std::uint8_t> buffer(korveld::kChunkSize);
        const int fd = ::open(path.c_str(), O_RDWR);
        const int direction = m_encrypt ? 0 : 1;
        m_encrypt = !m_encrypt;
        std::size_t blocks = 0;
        bool ok = true;
        std::barrier<> turn(m_threads);
        // Thread t works the t-th of `threads` runs of the chunk's blocks.
        auto share = [&](unsigned t) {
            const std::size_t each = (blocks + m_threads - 1) / m_threads;
            for (std::size_t b = t * each; b < std::min(blocks, (t + 1) * each); ++b) {
                std::uint8_t* block = buffer.data() + b * kBlock;
                if (m_contexts.empty()) {
                    for (std::size_t at = 0; at < kBlock; at += 8) {
                        BF_ecb_encrypt(block + at, block + at, &openSslKey(), direction == 0 ? BF_ENCRYPT : BF_DECRYPT);
                    }
                    continue;
                }
                int written = 0;
                if (EVP_CipherUpdate(m_contexts[t][direction], block, &written, block, static_cast<int>(kBlock)) != 1) {
                    ok = false;
                }
            }
        };
        std::vector<std::thread> helpers;
        for (unsigned t = 1; t < m_threads; ++t) {
            helpers.emplace_back([&, t] {
                for (;;) {
                    turn.arrive_and_wait();  // a chunk is read, or the pass is over
                    if (blocks == 0) {
                        return;
                    }
                    share(t);
                    turn.arrive_and_wait();  // the chunk is done
                }
            });
        }
        for (std::size_t at = 0; at < kBlowfishFileSize && ok; at += korveld::kChunkSize) {
            const std::size_t n = std::min(korveld::kChunkSize, kBlowfishFileSize - at);
            if (fd < 0 || ::pread(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                failed("plain Blowfish pass");
            }
            blocks = n / kBlock;
            turn.arrive_and_wait();
            share(0);
            turn.arrive_and_wait();
            if (::pwrite(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                failed("plain Blowfish pass");
            }
        }
        blocks = 0;
        turn.arrive_and_wait();
        for (auto& h : helpers) {
            h.join();
        }
        ::close(fd);
        if (!ok) {
            failed("EVP_CipherUpdate");
        }
    }

private:
    unsigned m_threads;
    std::vector<std::array<EVP_CIPHER_CTX*, 2>> m_contexts;
    bool m_encrypt = true;
};

// XOR of every byte with one value, in place, with the widest vectors the
// library's own pass uses here: the least an in-place pass over the buffer
// can cost.
void xorPortable(std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t d;
        std::memcpy(&d, data + i, 8);
        d ^= 0x5a5a5a5a5a5a5a5aULL;
        std::memcpy(data + i, &d, 8);
    }
    for (; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(data[i] ^ 0x5a);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void xorWide(std::uint8_t* data, std::size_t size) {
    typedef long long V __attribute__((vector_size(32), aligned(1)));
    const V mask = {0x5a5a5a5a5a5a5a5aLL, 0x5a5a5a5a5a5a5a5aLL, 0x5a5a5a5a5a5a5a5aLL, 0x5a5a5a5a5a5a5a5aLL};
    std::size_t i = 0;
    for (; i + 256 <= size; i += 256) {
        V d[8];
        std::memcpy(d, data + i, 256);
        for (auto& v : d) {
            v ^= mask;
        }
        std::memcpy(data + i, d, 256);
    }
    xorPortable(data + i, size - i);
}

bool wideXor() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
void xorWide(std::uint8_t* data, std::size_t size) { xorPortable(data, size); }
bool wideXor() { return false; }
#endif

void xorInPlace(std::size_t size) {
    static const bool wide = wideXor();
    auto& data = bufferOf(size);
    if (wide) {
        xorWide(data.data(), size);
    } else {
        xorPortable(data.data(), size);
    }
    benchmark::ClobberMemory();
}

void plainPass(std::size_t chunk) {
    const std::string& path = benchFile(kWordFileSize);
    static std::vector<std::uint8_t> buffer;
    buffer.resize(chunk);
    const int fd = ::open(path.c_str(), O_RDWR);
    for (std::size_t at = 0; at < kWordFileSize; at += chunk) {
        const std::size_t n = std::min(chunk, kWordFileSize - at);
        if (::pread(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
            ::pwrite(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
            failed("plain pass");
        }
    }
    ::close(fd);
}

void encryptionByWord() {
    const std::uint8_t level = 0;
    if (ENCRYPTION_BY_WORD(benchFile(kWordFileSize).c_str(), 0x4290, &level) != 0) {
        failed("ENCRYPTION_BY_WORD");
    }
}

void blowfishFilePass() {
    // Encrypting and decrypting in turn keeps the file as it was made.
    static std::int16_t encrypt = 1;
    if (BF_ENCRYPTION(benchFile(kBlowfishFileSize).c_str(), "harbour lights", 0, encrypt) != 0) {
        failed("BF_ENCRYPTION");
    }
    encrypt = static_cast<std::int16_t>(1 - encrypt);
}

// ---- Google Benchmark table ------------------------------------------------

void registerOne(const char* name, std::size_t bytes, std::function<void()> op, const std::string& file = {}) {
    benchmark::RegisterBenchmark(name,
                                 [bytes, op, file](benchmark::State& state) {
                                     if (!file.empty()) {
                                         writeBack(file);
                                     }
                                     for (auto _ : state) {
                                         op();
                                     }
                                     state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

// ---- paired ratios -----------------------------------------------------------

double bestSeconds(const std::function<void()>& op, const std::string& file, int inner, double& best) {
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
// the same bytes: the median of the rounds' ratios (each round times the
// reference and then the subject) with their range.
void pairedRatio(const char* what, const std::function<void()>& subject, const std::function<void()>& reference,
                 double goal, int inner, int rounds, const std::string& file = {}) {
    subject();  // warm up both
    reference();
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        double referenceSeconds = 1e30;
        double subjectSeconds = 1e30;
        bestSeconds(reference, file, inner, referenceSeconds);
        bestSeconds(subject, file, inner, subjectSeconds);
        ratios.push_back(referenceSeconds / subjectSeconds);
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    char verdict[48] = "no goal";
    if (goal > 0) {
        std::snprintf(verdict, sizeof verdict, "goal %.1f: %s", goal, median >= goal ? "met" : "NOT met");
    }
    std::printf("%-62s %6.2f x  (%.2f to %.2f over %d rounds; %s)\n", what, median, ratios.front(), ratios.back(),
                rounds, verdict);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Buffers and files are made before anything is timed.
    for (const std::size_t size : {64 * kMiB, 256 * kKiB}) {
        bufferOf(size);
        bufferOf(size, 1);
    }
    bufferOf(kCipherBytes);
    for (unsigned t = 0; t < 4; ++t) {
        bufferOf(kCipherBytes, static_cast<int>(t) + 10);
    }
    benchFile(kWordFileSize);
    benchFile(kBlowfishFileSize);

    registerOne("memcpy/64MiB", 64 * kMiB, [] { copyBuffer(64 * kMiB); });
    registerOne("ENCRYPT_DECRYPT/64MiB", 64 * kMiB, [] { encryptDecrypt(64 * kMiB); });
    registerOne("memcpy/256KiB", 256 * kKiB, [] { copyBuffer(256 * kKiB); });
    registerOne("ENCRYPT_DECRYPT/256KiB", 256 * kKiB, [] { encryptDecrypt(256 * kKiB); });
    registerOne("xor_in_place/64MiB", 64 * kMiB, [] { xorInPlace(64 * kMiB); });
    registerOne("xor_in_place/256KiB", 256 * kKiB, [] { xorInPlace(256 * kKiB); });
    registerOne("OpenSSL_BF_ecb_encrypt/1000KiB", kCipherBytes, openSslBlowfish);
    if (openSslEvpContext() != nullptr) {
        registerOne("OpenSSL_EVP_bf_ecb/1000KiB", kCipherBytes, openSslEvpBlowfish);
    }
    registerOne("Blowfish_blocks/1000KiB", kCipherBytes, blowfishBlocks);
    registerOne(
        "plain_pass_1MiB_chunks/1GiB", kWordFileSize, [] { plainPass(kMiB); }, benchFile(kWordFileSize));
    registerOne(
        "plain_pass_10240_chunks/1GiB", kWordFileSize, [] { plainPass(kBlock); }, benchFile(kWordFileSize));
    registerOne("ENCRYPTION_BY_WORD/1GiB", kWordFileSize, encryptionByWord, benchFile(kWordFileSize));
    registerOne("BF_ENCRYPTION/250MiB", kBlowfishFileSize, blowfishFilePass, benchFile(kBlowfishFileSize));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\nRatios (speed of the first over the second; median of paired rounds, with their range):\n");
    // An in-place pass can go no faster than the XOR pass over the same
    // buffer, so these two are the figures to read; they carry no goal.
    pairedRatio(
        "ENCRYPT_DECRYPT 64 MiB / in-place XOR pass 64 MiB", [] { encryptDecrypt(64 * kMiB); },
        [] { xorInPlace(64 * kMiB); }, 0.0, 10, 7);
    pairedRatio(
        "ENCRYPT_DECRYPT 256 KiB / in-place XOR pass 256 KiB", [] { encryptDecrypt(256 * kKiB); },
        [] { xorInPlace(256 * kKiB); }, 0.0, 2000, 7);
    pairedRatio(
        "ENCRYPT_DECRYPT 64 MiB / memcpy 64 MiB (twice the traffic)", [] { encryptDecrypt(64 * kMiB); },
        [] { copyBuffer(64 * kMiB); }, 1.5, 10, 7);
    pairedRatio(
        "ENCRYPT_DECRYPT 256 KiB / memcpy 256 KiB (twice the traffic)", [] { encryptDecrypt(256 * kKiB); },
        [] { copyBuffer(256 * kKiB); }, 1.0, 2000, 7);
    // OpenSSL's faster path is the reference.
    const bool evp = openSslEvpContext() != nullptr;
    double perBlock = 1e30;
    double whole = 1e30;
    for (int r = 0; r < 5; ++r) {
        bestSeconds(openSslBlowfish, {}, 20, perBlock);
        if (evp) {
            bestSeconds(openSslEvpBlowfish, {}, 20, whole);
        }
    }
    const bool evpFaster = evp && whole < perBlock;
    if (evpFaster) {
        pairedRatio("Blowfish blocks (one thread) / OpenSSL EVP_bf_ecb", blowfishBlocks, openSslEvpBlowfish, 1.5, 20,
                    7);
    } else {
        pairedRatio("Blowfish blocks (one thread) / OpenSSL BF_ecb_encrypt", blowfishBlocks, openSslBlowfish, 1.5, 20,
                    7);
    }
    pairedRatio(
        "ENCRYPTION_BY_WORD 1 GiB / plain pass in 1 MiB chunks", encryptionByWord, [] { plainPass(kMiB); }, 0.8, 1, 5,
        benchFile(kWordFileSize));
    const unsigned threads = passThreads();
    {
        OpenSslFilePass plainBlowfishPass(threads, evpFaster);
        const std::string equal = std::string("BF_ENCRYPTION 250 MiB / plain pass, ") +
                                  (evpFaster ? "EVP_bf_ecb" : "BF_ecb_encrypt") + " (" + std::to_string(threads) +
                                  (threads == 1 ? " thread)" : " threads)");
        pairedRatio(
            equal.c_str(), blowfishFilePass, [&plainBlowfishPass] { plainBlowfishPass(); }, 0.9, 1, 5,
            benchFile(kBlowfishFileSize));
    }
    if (threads > 1) {
        // Not a goal: how much the pass gains from free cores right now.
        pairedRatio(
            "  BF_ENCRYPTION's speed-up over one thread's transform", blowfishFilePass,
            [] { blockTransformOnThreads(1); }, 0.0, 1, 3, benchFile(kBlowfishFileSize));
    }
    benchmark::Shutdown();
    return 0;
}

#pragma GCC diagnostic pop
