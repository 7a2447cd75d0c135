#pragma once
// The registers of one call into the old real-mode world: the resident
// monitor's request, the driver's control service and the program-start
// watches all speak in these ten 16-bit words. Here they travel over files and
// sockets, but the fields and their meaning stay.

#include <cstdint>

namespace platform {

struct RegisterRecord {
    std::uint16_t ax = 0;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
    std::uint16_t bp = 0;
    std::uint16_t si = 0;
    std::uint16_t di = 0;
    std::uint16_t ds = 0;
    std::uint16_t es = 0;
    std::uint16_t flags = 0;

    std::uint8_t ah() const { return static_cast<std::uint8_t>(ax >> 8); }
    std::uint8_t al() const { return static_cast<std::uint8_t>(ax & 0xFF); }
    std::uint8_t bl() const { return static_cast<std::uint8_t>(bx & 0xFF); }
    std::uint8_t cl() const { return static_cast<std::uint8_t>(cx & 0xFF); }
    std::uint8_t ch() const { return static_cast<std::uint8_t>(cx >> 8); }
    std::uint8_t dl() const { return static_cast<std::uint8_t>(dx & 0xFF); }
    void setDl(std::uint8_t v) { dx = static_cast<std::uint16_t>((dx & 0xFF00) | v); }

    static constexpr std::uint16_t kCarryFlag = 0x0001;

    friend bool operator==(const RegisterRecord&, const RegisterRecord&) = default;
};

}  // namespace platform
