#include "library/src/BlowfishPass.h"

#include "library/src/BlockCrew.h"
#include "library/src/Blowfish.h"
#include "library/src/ChunkPass.h"
#include "library/src/FileHandle.h"
#include "library/src/HeaderFile.h"
#include "platform/Wipe.h"
#include "library/src/WorkBuffer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

namespace korveld {

namespace {

// The key schedule of the key a thread used last. A run of files under one
// key (the usual case) builds it once instead of once per file: building it
// costs more than working a small file. The schedule and the key it was made
// from are wiped when another key comes and when the thread ends; each
// thread has its own, so passes in different threads stay independent.
class LastSchedule {
public:
    LastSchedule() = default;
    LastSchedule(const LastSchedule&) = delete;
    LastSchedule& operator=(const LastSchedule&) = delete;
    ~LastSchedule() { forget(); }

    const Blowfish& forKey(const std::uint8_t* key, std::size_t length) {
        if (!m_cipher || length != m_length || std::memcmp(key, m_key, length) != 0) {
            forget();
            m_cipher.emplace(key, length, KeyBytes::SignExtended);
            std::memcpy(m_key, key, length);
            m_length = length;
        }
        return *m_cipher;
    }

    void forget() noexcept {
        m_cipher.reset();  // wipes the tables
        platform::wipeMemory(m_key, sizeof m_key);
        m_length = 0;
    }

private:
    std::optional<Blowfish> m_cipher;
    std::uint8_t m_key[kBlowfishKeyBufferSize] = {};
    std::size_t m_length = 0;
};

thread_local LastSchedule t_lastSchedule;

constexpr std::uint8_t kPadByte = 0x30;
// Count bytes that this pass writes: 0 to 7 pad bytes.
constexpr int kMaxPad = 7;

// Works the file blocks in data[0, count); count is a multiple of the file
// block size, and each block's cipher-block index starts again at 0.
void transformBlocks(const Blowfish& cipher, std::uint8_t* data, std::size_t count, Direction direction) {
    for (std::size_t at = 0; at < count; at += kWorkBlockSize) {
        const bool ok = direction == Direction::Encrypt ? cipher.encryptIndexed(data + at, kWorkBlockSize)
                                                        : cipher.decryptIndexed(data + at, kWorkBlockSize);
        (void)ok;  // 10240 is a multiple of 8
    }
}

// File blocks are independent, so a chunk's blocks are shared out among a
// few threads; the chunk is written only when all of them are done, so the
// file sees the same bytes in the same order as from one thread. A thread
// that cannot be started leaves its share to the others (BlockCrew).
constexpr unsigned kMaxWorkers = 4;
constexpr std::size_t kMinBlocksPerWorker = 8;

unsigned workersFor(std::size_t blocks) {
    const unsigned hardware = std::max(1U, std::thread::hardware_concurrency());
    return static_cast<unsigned>(
        std::min<std::size_t>({kMaxWorkers, hardware, std::max<std::size_t>(1, blocks / kMinBlocksPerWorker)}));
}

// One chunk alone (a body of one chunk, or no memory for a second buffer):
// a crew for just that chunk.
void transformChunk(const Blowfish& cipher, std::uint8_t* data, std::size_t count, Direction direction) {
    const unsigned workers = workersFor(count / kWorkBlockSize);
    if (workers <= 1) {
        transformBlocks(cipher, data, count, direction);
        return;
    }
    const BlockCrew::Work pieces = [&cipher, direction](std::uint8_t* piece, std::size_t n, std::uint64_t) {
        transformBlocks(cipher, piece, n, direction);
    };
    BlockCrew crew(workers - 1);
    crew.start(pieces, data, count, 0);
    crew.finish();
}

}  // namespace

Result blowfishFilePass(const char* path, std::string_view keyText, std::uint8_t level, Direction direction) {
    if (path == nullptr || *path == '\0') {
        return Result::CannotOpen;
    }
    // A key text too long is refused before the file is looked at.
    if (keyText.substr(0, std::min(keyText.find('\0'), keyText.size())).size() > kBlowfishMaxKeyText) {
        return Result::Unsuitable;
    }
    auto file = FileHandle::open(path, Access::Update);
    if (!file) {
        // A marked file is unsuitable even where it cannot be updated.
        return checkMark(path) != MarkResult::NotMarked ? Result::Unsuitable : Result::CannotOpen;
    }
    return blowfishFilePass(*file, keyText, level, direction);
}

namespace {

// What happens to the header in the same pass as the body.
enum class HeaderStep : std::uint8_t { None, Add, Remove };

// The pass over a body, and with it the header step: the body moves 40
// bytes up behind a new header, or 40 bytes down over the old one, as the
// blocks are worked, each byte read once and written once.
Result bodyPass(FileHandle& file, std::string_view keyText, std::uint8_t level, Direction direction, HeaderStep step,
                const std::array<std::uint8_t, kHeaderSize>* header, const std::atomic<bool>* stopFlag) {
    keyText = keyText.substr(0, std::min(keyText.find('\0'), keyText.size()));
    if (keyText.size() > kBlowfishMaxKeyText) {
        return Result::Unsuitable;
    }
    // Where the body is read from and written to.
    const std::uint64_t from = step == HeaderStep::Remove ? kHeaderSize : 0;
    const std::uint64_t to = step == HeaderStep::Add ? kHeaderSize : 0;
    if (step == HeaderStep::Remove && file.size() <= kHeaderSize) {
        return Result::Unsuitable;
    }
    std::uint8_t magic[kMagicSize];
    const std::size_t magicBytes = file.readAt(magic, sizeof magic, from);
    if (magicBytes == 0 || markOf(magic, magicBytes) != Mark::None) {
        return Result::Unsuitable;
    }
    const std::uint64_t size = file.size() - from;
    const std::uint64_t wholeBytes = size / kWorkBlockSize * kWorkBlockSize;
    const std::size_t rest = static_cast<std::size_t>(size - wholeBytes);

    // Decrypting: the last partial block must be whole cipher blocks and a
    // count byte of a pad this pass could have written, which fits inside
    // the body. Checked before anything is changed, so a file that was never
    // encrypted this way, or was cut short, stays as it is.
    int pad = 0;
    if (direction == Direction::Decrypt && rest > 0) {
        std::uint8_t countByte = 0;
        if (file.readAt(&countByte, 1, from + size - 1) != 1) {
            return Result::Unsuitable;
        }
        pad = static_cast<std::int8_t>(countByte);
        if ((rest - 1) % 8 != 0 || pad < 0 || pad > kMaxPad || static_cast<std::uint64_t>(pad) > size - 1) {
            return Result::Unsuitable;
        }
    }

    // The last partial block grows by its pad and count byte in the buffer.
    WorkBuffer buffer(chunkFor(size) + 8);
    if (!buffer) {
        return Result::NoBuffer;
    }
    // Encrypting grows the file by the pad and the count byte, and adding a
    // header by 40 bytes: the space is had before any block is changed, so a
    // full disk leaves the file as it was.
    const std::size_t padded = (rest + 7) / 8 * 8;
    // A stop set before the pass begins leaves the file as it was: the
    // space for growing and the end of a body moving up come before the
    // first chunk.
    PassStop stop(stopFlag);
    if (stop.now()) {
        return Result::Stopped;
    }
    const std::uint64_t grown = direction == Direction::Encrypt && rest > 0 ? wholeBytes + padded + 1 : size;
    if (to + grown > file.size() && !file.reserveTo(to + grown)) {
        return Result::Unsuitable;
    }
    std::uint8_t key[kBlowfishKeyBufferSize];
    key[0] = level;
    std::memcpy(key + 1, keyText.data(), keyText.size());
    const Blowfish& cipher = t_lastSchedule.forKey(key, 1 + keyText.size());
    platform::wipeMemory(key, sizeof key);

    // The pad bytes are the 0x30 that this pass writes: the count byte is
    // plain, so a forged one must not cut up to seven bytes of data off the
    // file. The last cipher block is deciphered on its own (at its index in
    // its file block) and checked before anything is changed.
    if (direction == Direction::Decrypt && pad > 0) {
        if (size - 1 < 8) {
            return Result::Unsuitable;
        }
        const std::uint64_t at = size - 1 - 8;
        std::uint8_t last[8];
        if (file.readAt(last, sizeof last, from + at) != sizeof last) {
            return Result::Unsuitable;
        }
        const auto index = static_cast<std::uint32_t>((at % kWorkBlockSize) / 8);
        auto half = [&last](int first) {
            return static_cast<std::uint32_t>(last[first] | (last[first + 1] << 8) | (last[first + 2] << 16) |
                                              (static_cast<std::uint32_t>(last[first + 3]) << 24));
        };
        std::uint32_t left = half(0);
        std::uint32_t right = half(4);
        cipher.decipher(left, right);
        left -= index;
        right -= index;
        std::uint8_t plain[8];
        for (int i = 0; i < 4; ++i) {
            plain[i] = static_cast<std::uint8_t>(left >> (8 * i));
            plain[4 + i] = static_cast<std::uint8_t>(right >> (8 * i));
        }
        bool padded30 = true;
        for (int i = 8 - pad; i < 8; ++i) padded30 = padded30 && plain[i] == kPadByte;
        platform::wipeMemory(plain, sizeof plain);
        if (!padded30) {
            return Result::Unsuitable;
        }
    }

    const ChunkWork blocks = [&cipher, direction](std::uint8_t* data, std::size_t count, std::uint64_t) {
        transformChunk(cipher, data, count, direction);
    };
    // A body of several chunks is worked by a crew that lives as long as the
    // pass, one chunk while the calling thread writes the one before and
    // reads the one after; without the memory for a second chunk, one chunk
    // at a time as a single chunk is.
    const ChunkWork oneBlock = [&cipher, direction](std::uint8_t* data, std::size_t count, std::uint64_t) {
        transformBlocks(cipher, data, count, direction);
    };
    std::optional<WorkBuffer> spare;
    std::optional<BlockCrew> crew;
    if (wholeBytes > kChunkSize) {
        spare.emplace(buffer.size());
        if (*spare) {
            crew.emplace(workersFor(kChunkBlocks) - 1);
        }
    }
    // The last partial block, read at the body's end and written where the
    // body goes; false when that failed.
    const auto lastBlock = [&]() {
        if (rest == 0) {
            return true;
        }
        std::uint8_t* block = buffer.data();
        if (file.readAt(block, rest, from + wholeBytes) != rest) {
            return false;
        }
        if (direction == Direction::Encrypt) {
            std::memset(block + rest, kPadByte, padded - rest);
            block[padded] = static_cast<std::uint8_t>(padded - rest);
            (void)cipher.encryptIndexed(block, padded);
            return file.writeAt(block, padded + 1, to + wholeBytes);
        }
        (void)cipher.decryptIndexed(block, rest - 1);
        return file.writeAt(block, rest - 1, to + wholeBytes);
    };

    // Moving up, the last block goes first, so that no byte is overwritten
    // before it is read; moving down or staying, it goes last.
    bool worked = false;
    switch (step) {
        case HeaderStep::None:
            worked = (crew ? workChunksInPlace(file, wholeBytes, buffer, *spare, oneBlock, *crew, &stop)
                           : workChunksInPlace(file, wholeBytes, buffer, blocks, &stop)) &&
                     lastBlock();
            break;
        case HeaderStep::Add:
            worked = lastBlock() && (crew ? workChunksMovingUp(file, wholeBytes, buffer, *spare, oneBlock, *crew, &stop)
                                          : workChunksMovingUp(file, wholeBytes, buffer, blocks, &stop));
            break;
        case HeaderStep::Remove:
            worked = (crew ? workChunksMovingDown(file, wholeBytes, buffer, *spare, oneBlock, *crew, &stop)
                           : workChunksMovingDown(file, wholeBytes, buffer, blocks, &stop)) &&
                     lastBlock();
            break;
    }
    if (!worked) {
        return stop.stopped() ? Result::Stopped : Result::Unsuitable;
    }
    if (direction == Direction::Decrypt && (rest > 0 || step == HeaderStep::Remove)) {
        const std::uint64_t plain = rest > 0 ? size - static_cast<std::uint64_t>(pad) - 1 : size;
        if (!file.resize(plain)) {
            return Result::Unsuitable;
        }
    }
    if (header != nullptr && !file.writeAt(header->data(), header->size(), 0)) {
        return Result::Unsuitable;
    }
    return file.close() ? Result::Done : Result::Unsuitable;
}

}  // namespace

Result blowfishFilePass(FileHandle& file, std::string_view keyText, std::uint8_t level, Direction direction) {
    return bodyPass(file, keyText, level, direction, HeaderStep::None, nullptr, nullptr);
}

Result blowfishEncryptAddingHeader(FileHandle& file, std::string_view keyText, std::uint8_t level,
                                   const std::array<std::uint8_t, kHeaderSize>& header, const std::atomic<bool>* stop) {
    return bodyPass(file, keyText, level, Direction::Encrypt, HeaderStep::Add, &header, stop);
}

Result blowfishDecryptRemovingHeader(FileHandle& file, std::string_view keyText, std::uint8_t level,
                                     const std::atomic<bool>* stop) {
    return bodyPass(file, keyText, level, Direction::Decrypt, HeaderStep::Remove, nullptr, stop);
}

void forgetKeySchedule() noexcept { t_lastSchedule.forget(); }

}  // namespace korveld
