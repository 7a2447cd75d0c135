#pragma once
// Letter case as the stored formats and the old platform know it: a to z
// and A to Z only, whatever the locale. Key names, key texts, passwords,
// catalogue keys, options and the driver's canonical paths all compare and
// upper-case this way; a byte outside a..z is never changed.

#include <string>
#include <string_view>

namespace platform {

constexpr char upperAscii(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline void upperAsciiInPlace(std::string& text) noexcept {
    for (char& c : text) c = upperAscii(c);
}

inline std::string upperAscii(std::string_view text) {
    std::string out(text);
    upperAsciiInPlace(out);
    return out;
}

}  // namespace platform
