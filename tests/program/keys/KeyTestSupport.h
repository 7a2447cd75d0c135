#pragma once
// Fixtures of the key suites: a recording message sink, a monitor link over
// an in-memory segment, a storage that fails on demand, and a maker of key
// files with chosen records.

#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/MonitorAreaFormat.h"
#include "platform/MonitorLink.h"
#include "program/keys/KeyFile.h"
#include "program/keys/KeyMessages.h"
#include "program/keys/linux/PosixKeyFileStorage.h"
#include "tests/support/FileMaker.h"

namespace keystest {

using testsupport::Bytes;

// Keeps every message; translates by bracketing the text, so a test sees
// that a message went through the catalogue.
class RecordingMessages final : public keys::KeyMessages {
public:
    std::string translateText(std::string_view text) const override { return "[" + std::string(text) + "]"; }
    void messageRep(std::string_view message) override { reported.emplace_back(message); }
    void showError(std::string_view message) override { boxes.emplace_back(message); }

    std::vector<std::string> reported;
    std::vector<std::string> boxes;
};

// The monitor's real-mode segment in memory. It answers a request when
// `present`; `mappable` false makes the data area unreachable.
class FakeMonitorLink final : public platform::MonitorLink {
public:
    static constexpr std::uint16_t kSegment = 0x9000;
    static constexpr std::uint16_t kOffset = 0x0040;

    FakeMonitorLink() : segment(platform::monitor_area::kSegmentSize, 0) {}

    bool callTgd(platform::RegisterRecord& regs) override {
        requests.push_back(regs);
        if (!callWorks) return false;
        if (present && regs.ax == platform::monitor_area::kRequestAx) {
            regs.ax = platform::monitor_area::kAnswerAx;
            regs.es = kSegment;
            regs.di = kOffset;
        }
        return true;
    }
    std::uint8_t* mapRealPtr(std::uint16_t seg, std::uint16_t offset) override {
        if (!mappable || seg != kSegment) return nullptr;
        return segment.data() + offset;
    }

    std::uint8_t* data() { return segment.data() + kOffset; }
    std::uint8_t& flags() { return data()[platform::monitor_area::kFlagsOffset]; }
    void logOn(std::uint16_t keyWord, std::uint8_t group, bool privileged, bool groupValid) {
        platform::monitor_area::writeWord(data() + platform::monitor_area::kKeyWordOffset, keyWord);
        data()[platform::monitor_area::kGroupOffset] = group;
        data()[platform::monitor_area::kGroupValidOffset] = groupValid ? platform::monitor_area::kGroupValidBit : 0;
        flags() = privileged ? platform::monitor_area::kPrivilegeBit : 0;
    }

    bool present = true;
    bool mappable = true;
    bool callWorks = true;
    std::vector<std::uint8_t> segment;
    std::vector<platform::RegisterRecord> requests;
};

// POSIX storage that can be told to fail its reads or rewrites, and that
// calls `onRead` at every read (to look at the monitor while the file is read).
class ControlledStorage final : public keys::KeyFileStorage {
public:
    std::optional<std::size_t> readHead(const std::string& path, std::span<std::uint8_t> buffer) override {
        ++reads;
        if (onRead) onRead();
        if (failReads) return std::nullopt;
        return m_real.readHead(path, buffer);
    }
    bool rewrite(const std::string& path, std::span<const std::uint8_t> head, keys::RewriteMode mode) override {
        ++rewrites;
        if (failRewrites) return false;
        return m_real.rewrite(path, head, mode);
    }
    bool create(const std::string& path, std::span<const std::uint8_t> contents) override {
        return m_real.create(path, contents);
    }

    bool failReads = false;
    bool failRewrites = false;
    int reads = 0;
    int rewrites = 0;
    std::function<void()> onRead;

private:
    keys::PosixKeyFileStorage m_real;
};

// The bytes of a key file for `password`: 16 bytes of `head`, the marker,
// the records, then `tail` as it stands (not enciphered).
Bytes keyFileBytes(std::string_view password, const std::vector<std::pair<std::string, std::string>>& records,
                   const Bytes& tail = {}, std::string_view head = "0123456789abcdef");

// The key word cipher over a copy of `bytes` (room for the 128-byte chunks
// is provided here).
Bytes wordCiphered(const Bytes& bytes, std::uint16_t keyWord);

// A password whose key word differs from that of `password` in bit 8 only:
// the check record of a key book verifies under both (bit 8 never lands in
// the marker's mask), the key records do not.
std::string twinPassword(std::string_view password);

}  // namespace keystest
