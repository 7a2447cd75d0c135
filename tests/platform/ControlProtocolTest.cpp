/*
 * Fixes the byte layout of the control channel's frames, without a socket. A request is a head of
 * 8 bytes, 20 bytes of registers and, if announced, a block of 4096 bytes; requestSizeFromHead
 * works out the whole length from the head alone. Good frames are compared byte by byte or decoded
 * again, and the bad requests are made by changing one good frame in one respect, so each expected
 * error has a single cause.
 */
#include "platform/ControlProtocol.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::ChannelOutcome;
using platform::ControlAnswer;
using platform::ControlRequest;
using platform::DecodeResult;

// Gives the frame of 28 bytes that the bad cases are cut from. The registers left unset are
// expected to be encoded as zero.
ControlRequest statusRequest() {
    ControlRequest request;
    request.registers.ax = 0xB199;
    request.registers.bx = 0x1234;
    request.registers.flags = 0x0001;
    return request;
}

std::vector<std::uint8_t> encoded(const ControlRequest& request) {
    std::vector<std::uint8_t> frame(platform::kMaxRequestSize);
    // The buffer starts at the largest size and is cut to the length the encoder returns, so a
    // refused encoding, which returns 0, would give an empty frame.
    frame.resize(platform::encodeRequest(request, frame));
    return frame;
}

TEST(ControlProtocol, StatusRequestHasTheDocumentedBytes) {
    const std::vector<std::uint8_t> frame = encoded(statusRequest());
    // Values of two bytes go low byte first: ax 0xB199 becomes 0x99, 0xB1. In the head, byte 4 is
    // the version and bytes 6 and 7 are the block size.
    const std::vector<std::uint8_t> expected = {
        'K', 'L', 'R', 'Q', 1, 0, 0, 0,             // head, no block
        0x99, 0xB1, 0x34, 0x12, 0, 0, 0, 0, 0, 0,   // AX BX CX DX BP
        0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00};        // SI DI DS ES flags
    EXPECT_EQ(frame, expected);
}

TEST(ControlProtocol, SetAreaRequestCarriesTheWholeBlock) {
    ControlRequest request;
    request.registers.ax = 0xB19B;
    request.registers.si = 0x9000;
    request.hasBlock = true;
    // Multiplying by 7 and keeping the low byte gives 256 different values before the pattern
    // repeats (index 37 gives 259, stored as 3), so a block shifted by a few bytes would not
    // compare equal.
    for (std::size_t i = 0; i < request.block.size(); ++i) request.block[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<std::uint8_t> frame = encoded(request);
    ASSERT_EQ(frame.size(), platform::kMaxRequestSize);
    // Only the 8 head bytes are passed, which is all a receiver has when it must decide how much
    // more to read.
    EXPECT_EQ(platform::requestSizeFromHead({frame.data(), platform::kControlHeadSize}), frame.size());

    ControlRequest decoded;
    ASSERT_EQ(platform::decodeRequest(frame, decoded), DecodeResult::Ok);
    EXPECT_EQ(decoded.registers, request.registers);
    EXPECT_TRUE(decoded.hasBlock);
    EXPECT_EQ(decoded.block, request.block);
}

TEST(ControlProtocol, RequestWithoutBlockClearsAStaleBlock) {
    ControlRequest decoded;
    // The target is filled with old data on purpose: decoding into a reused object must clear the
    // block as well as the flag, or bytes of an earlier request would survive.
    decoded.block.fill(0xAA);
    decoded.hasBlock = true;
    ASSERT_EQ(platform::decodeRequest(encoded(statusRequest()), decoded), DecodeResult::Ok);
    EXPECT_FALSE(decoded.hasBlock);
    EXPECT_EQ(decoded.block, (std::array<std::uint8_t, platform::kControlAreaSize>{}));
    EXPECT_EQ(decoded.registers, statusRequest().registers);
}

struct BadFrame {
    const char* name;
    std::size_t byte;      // byte to change, or npos
    std::uint8_t value;
    long sizeChange;       // bytes added (positive) or cut (negative)
    DecodeResult expected;
};

class ControlProtocolBadRequest : public testing::TestWithParam<BadFrame> {};

TEST_P(ControlProtocolBadRequest, IsRejected) {
    const BadFrame& c = GetParam();
    std::vector<std::uint8_t> frame = encoded(statusRequest());
    // The byte is changed before the resize, while the index is still inside the full frame; the
    // case Empty leaves nothing to index afterwards.
    if (c.byte != std::string::npos) frame[c.byte] = c.value;
    // The sum is made in signed numbers so that a negative change works: 28 with -28 gives 0. A
    // longer frame is filled up with zero bytes.
    frame.resize(static_cast<std::size_t>(static_cast<long>(frame.size()) + c.sizeChange));
    ControlRequest decoded;
    EXPECT_EQ(platform::decodeRequest(frame, decoded), c.expected);
}

// Byte 7 is the high byte of the block size. The value 1 announces 256 bytes, a size that is not
// allowed, while 0x10 announces the permitted 4096, so that frame fails only because its 28 bytes
// hold no block.
INSTANTIATE_TEST_SUITE_P(
    Frames, ControlProtocolBadRequest,
    testing::Values(BadFrame{"Empty", std::string::npos, 0, -28, DecodeResult::TooShort},
                    BadFrame{"CutInRegisters", std::string::npos, 0, -1, DecodeResult::TooShort},
                    BadFrame{"TrailingByte", std::string::npos, 0, 1, DecodeResult::TooLong},
                    BadFrame{"AnswerMagic", 3, 'N', 0, DecodeResult::BadMagic},
                    BadFrame{"OtherVersion", 4, 2, 0, DecodeResult::BadVersion},
                    BadFrame{"BlockOf256", 7, 1, 0, DecodeResult::BadBlockSize},
                    BadFrame{"BlockAnnouncedButMissing", 7, 0x10, 0, DecodeResult::TooShort}),
    testsupport::caseName);

struct HeadCase {
    const char* name;
    std::vector<std::uint8_t> head;
    // Size of the whole request, head included; 0 means that the head is not acceptable.
    std::size_t expected;
};

class ControlProtocolHead : public testing::TestWithParam<HeadCase> {};

TEST_P(ControlProtocolHead, AnnouncesABoundedSize) {
    EXPECT_EQ(platform::requestSizeFromHead(GetParam().head), GetParam().expected);
}

// 0x00, 0x10 reads as 0x1000, so the request takes 28 + 4096 = 4124 bytes. 0xFF, 0xFF would be
// 65535 and gives 0, so a peer cannot make the receiver wait for a size of its own choosing.
INSTANTIATE_TEST_SUITE_P(
    Heads, ControlProtocolHead,
    testing::Values(HeadCase{"NoBlock", {'K', 'L', 'R', 'Q', 1, 0, 0, 0}, 28},
                    HeadCase{"AreaBlock", {'K', 'L', 'R', 'Q', 1, 0, 0x00, 0x10}, 28 + 4096},
                    HeadCase{"HugeBlock", {'K', 'L', 'R', 'Q', 1, 0, 0xFF, 0xFF}, 0},
                    HeadCase{"ShortHead", {'K', 'L', 'R', 'Q', 1, 0, 0}, 0},
                    HeadCase{"WrongMagic", {'G', 'E', 'T', ' ', 1, 0, 0, 0}, 0},
                    HeadCase{"WrongVersion", {'K', 'L', 'R', 'Q', 0, 0, 0, 0}, 0}),
    testsupport::caseName);

TEST(ControlProtocol, AnswerRoundTripsEveryOutcome) {
    for (ChannelOutcome outcome : {ChannelOutcome::Consumed, ChannelOutcome::PassedOn, ChannelOutcome::Refused,
                                   ChannelOutcome::Malformed}) {
        ControlAnswer answer;
        answer.outcome = outcome;
        answer.registers.ax = 0x3355;
        answer.registers.cx = 0x1000;
        answer.registers.setDl(0xFF);
        // The buffer is exactly one answer long, so this also shows that the encoder needs no
        // spare room.
        std::array<std::uint8_t, platform::kAnswerSize> frame{};
        ASSERT_EQ(platform::encodeAnswer(answer, frame), platform::kAnswerSize);
        ControlAnswer decoded;
        ASSERT_EQ(platform::decodeAnswer(frame, decoded), DecodeResult::Ok);
        EXPECT_EQ(decoded.outcome, outcome);
        EXPECT_EQ(decoded.registers, answer.registers);
    }
}

TEST(ControlProtocol, AnswerWithUnknownOutcomeOrWrongMagicIsRejected) {
    ControlAnswer answer;
    answer.outcome = ChannelOutcome::Consumed;
    std::array<std::uint8_t, platform::kAnswerSize> frame{};
    ASSERT_EQ(platform::encodeAnswer(answer, frame), platform::kAnswerSize);
    ControlAnswer decoded;
    auto unknown = frame;
    // Byte 5 of an answer holds the outcome, and 9 is none of the known ones.
    unknown[5] = 9;
    EXPECT_EQ(platform::decodeAnswer(unknown, decoded), DecodeResult::BadOutcome);
    // These two bytes turn the answer's magic into that of a request, so a frame sent in the wrong
    // direction is rejected.
    auto request = frame;
    request[2] = 'R';
    request[3] = 'Q';
    EXPECT_EQ(platform::decodeAnswer(request, decoded), DecodeResult::BadMagic);
    EXPECT_EQ(platform::decodeAnswer({frame.data(), frame.size() - 1}, decoded), DecodeResult::TooShort);
}

TEST(ControlProtocol, EncodingIntoTooSmallABufferWritesNothing) {
    ControlRequest request = statusRequest();
    request.hasBlock = true;
    // There is room for head and registers but not for the block. The encoder must find this out
    // before it writes, since the buffer is expected to be still all zero, without even a head.
    std::vector<std::uint8_t> small(platform::kControlFrameFixedSize);
    EXPECT_EQ(platform::encodeRequest(request, small), 0u);
    EXPECT_EQ(small, std::vector<std::uint8_t>(platform::kControlFrameFixedSize));
}

}  // namespace
