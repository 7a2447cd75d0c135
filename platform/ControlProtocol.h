#pragma once
// The byte layout of the kl386 control channel, shared by the library's client
// (the four service calls) and the driver's server. Bytes in, structs out: no
// I/O here, so both ends and the tests agree on every byte by construction.
//
// A request is one frame:
//   0  4  "KLRQ"
//   4  1  protocol version (1)
//   5  1  0
//   6  2  length of the block that follows the registers: 0, or 4096 for a
//         set-area request (the communication area travels with the request)
//   8 20  the registers AX BX CX DX BP SI DI DS ES flags, 16 bits each, low
//         byte first
//  28  n  the block
// An answer is one frame of 28 bytes:
//   0  4  "KLAN"
//   4  1  protocol version (1)
//   5  1  outcome (ChannelOutcome)
//   6  2  0
//   8 20  the registers as the service left them
//
// Every length is checked against the fixed sizes before anything is copied, so
// a request can never be larger than kMaxRequestSize.

#include "platform/RegisterRecord.h"
#include "platform/Secret.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace platform {

inline constexpr std::size_t kControlAreaSize = 4096;
inline constexpr std::size_t kControlHeadSize = 8;
inline constexpr std::size_t kControlRegistersSize = 20;
inline constexpr std::size_t kControlFrameFixedSize = kControlHeadSize + kControlRegistersSize;
inline constexpr std::size_t kMaxRequestSize = kControlFrameFixedSize + kControlAreaSize;
inline constexpr std::size_t kAnswerSize = kControlFrameFixedSize;
inline constexpr std::uint8_t kControlProtocolVersion = 1;

inline constexpr std::array<std::uint8_t, 4> kRequestMagic{'K', 'L', 'R', 'Q'};
inline constexpr std::array<std::uint8_t, 4> kAnswerMagic{'K', 'L', 'A', 'N'};

// What became of a request.
enum class ChannelOutcome : std::uint8_t {
    Consumed = 0,   // the service answered; the registers are its answer
    PassedOn = 1,   // the service saw the request and left it to others (no answer)
    Refused = 2,    // the peer is not the user who mounted; nothing was done
    Malformed = 3,  // the frame could not be read; nothing was done
};

// One request. The block holds a communication area (key text included), so
// it is wiped when the request goes away.
struct ControlRequest {
    RegisterRecord registers;
    bool hasBlock = false;
    std::array<std::uint8_t, kControlAreaSize> block{};

    ControlRequest() = default;
    ControlRequest(const ControlRequest&) = default;
    ControlRequest& operator=(const ControlRequest&) = default;
    ~ControlRequest() { wipeMemory(block.data(), block.size()); }
};

struct ControlAnswer {
    ChannelOutcome outcome = ChannelOutcome::Malformed;
    RegisterRecord registers;
};

enum class [[nodiscard]] DecodeResult {
    Ok,
    TooShort,     // fewer bytes than the frame needs
    TooLong,      // more bytes than the frame needs
    BadMagic,
    BadVersion,
    BadBlockSize, // a block length other than 0 or 4096
    BadOutcome,
};

namespace control_detail {

inline void putWord(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline std::uint16_t getWord(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

inline void putRegisters(std::uint8_t* at, const RegisterRecord& r) {
    const std::uint16_t words[10] = {r.ax, r.bx, r.cx, r.dx, r.bp, r.si, r.di, r.ds, r.es, r.flags};
    for (std::size_t i = 0; i < 10; ++i) putWord(at + 2 * i, words[i]);
}

inline RegisterRecord getRegisters(const std::uint8_t* at) {
    RegisterRecord r;
    std::uint16_t* words[10] = {&r.ax, &r.bx, &r.cx, &r.dx, &r.bp, &r.si, &r.di, &r.ds, &r.es, &r.flags};
    for (std::size_t i = 0; i < 10; ++i) *words[i] = getWord(at + 2 * i);
    return r;
}

inline void putHead(std::uint8_t* at, const std::array<std::uint8_t, 4>& magic, std::uint8_t fifth,
                    std::uint16_t length) {
    std::memcpy(at, magic.data(), magic.size());
    at[4] = kControlProtocolVersion;
    at[5] = fifth;
    putWord(at + 6, length);
}

}  // namespace control_detail

// The size of the whole request frame announced by its first kControlHeadSize
// bytes, or 0 when the head is not a valid request head. The server reads the
// head, asks this, and reads no more than the answer.
inline std::size_t requestSizeFromHead(std::span<const std::uint8_t> head) {
    if (head.size() < kControlHeadSize) return 0;
    if (std::memcmp(head.data(), kRequestMagic.data(), kRequestMagic.size()) != 0) return 0;
    if (head[4] != kControlProtocolVersion) return 0;
    const std::uint16_t blockSize = control_detail::getWord(head.data() + 6);
    if (blockSize != 0 && blockSize != kControlAreaSize) return 0;
    return kControlFrameFixedSize + blockSize;
}

// Writes the request frame into `out` (at least kMaxRequestSize bytes) and
// returns its length.
inline std::size_t encodeRequest(const ControlRequest& request, std::span<std::uint8_t> out) {
    const std::size_t blockSize = request.hasBlock ? kControlAreaSize : 0;
    const std::size_t size = kControlFrameFixedSize + blockSize;
    if (out.size() < size) return 0;
    control_detail::putHead(out.data(), kRequestMagic, 0, static_cast<std::uint16_t>(blockSize));
    control_detail::putRegisters(out.data() + kControlHeadSize, request.registers);
    if (blockSize) std::memcpy(out.data() + kControlFrameFixedSize, request.block.data(), blockSize);
    return size;
}

inline DecodeResult decodeRequest(std::span<const std::uint8_t> frame, ControlRequest& request) {
    if (frame.size() < kControlFrameFixedSize) return DecodeResult::TooShort;
    if (std::memcmp(frame.data(), kRequestMagic.data(), kRequestMagic.size()) != 0) return DecodeResult::BadMagic;
    if (frame[4] != kControlProtocolVersion) return DecodeResult::BadVersion;
    const std::uint16_t blockSize = control_detail::getWord(frame.data() + 6);
    if (blockSize != 0 && blockSize != kControlAreaSize) return DecodeResult::BadBlockSize;
    const std::size_t size = kControlFrameFixedSize + blockSize;
    if (frame.size() < size) return DecodeResult::TooShort;
    if (frame.size() > size) return DecodeResult::TooLong;
    request.registers = control_detail::getRegisters(frame.data() + kControlHeadSize);
    request.hasBlock = blockSize != 0;
    if (request.hasBlock)
        std::memcpy(request.block.data(), frame.data() + kControlFrameFixedSize, kControlAreaSize);
    else
        request.block.fill(0);
    return DecodeResult::Ok;
}

// Writes the answer frame into `out` (at least kAnswerSize bytes) and returns
// its length.
inline std::size_t encodeAnswer(const ControlAnswer& answer, std::span<std::uint8_t> out) {
    if (out.size() < kAnswerSize) return 0;
    control_detail::putHead(out.data(), kAnswerMagic, static_cast<std::uint8_t>(answer.outcome), 0);
    control_detail::putRegisters(out.data() + kControlHeadSize, answer.registers);
    return kAnswerSize;
}

inline DecodeResult decodeAnswer(std::span<const std::uint8_t> frame, ControlAnswer& answer) {
    if (frame.size() < kAnswerSize) return DecodeResult::TooShort;
    if (frame.size() > kAnswerSize) return DecodeResult::TooLong;
    if (std::memcmp(frame.data(), kAnswerMagic.data(), kAnswerMagic.size()) != 0) return DecodeResult::BadMagic;
    if (frame[4] != kControlProtocolVersion) return DecodeResult::BadVersion;
    if (frame[5] > static_cast<std::uint8_t>(ChannelOutcome::Malformed)) return DecodeResult::BadOutcome;
    if (control_detail::getWord(frame.data() + 6) != 0) return DecodeResult::BadBlockSize;
    answer.outcome = static_cast<ChannelOutcome>(frame[5]);
    answer.registers = control_detail::getRegisters(frame.data() + kControlHeadSize);
    return DecodeResult::Ok;
}

}  // namespace platform
