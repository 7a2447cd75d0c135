#pragma once
// Text as bytes, whatever the locale.
//
// Letter case as the stored formats and the old platform know it: a to z
// and A to Z only. Key names, key texts, passwords, catalogue keys, options
// and the driver's canonical paths all compare and upper-case this way; a
// byte outside a..z is never changed.
//
// Control characters as a line of a report or a terminal may show them.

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

// Every control character (below 0x20, and 0x7F) as \n, \r or \xNN, so that
// a name from a file system or a forged file never starts a new line, a new
// report entry or a terminal sequence. Other bytes stand as they are.
inline std::string escapedControls(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace platform
