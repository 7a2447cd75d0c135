#pragma once
// Program files and program names: which files are never served, how a
// program is named, and the check value that proves the designated
// application's file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/FileSystemHook.h"

namespace driver {

inline constexpr std::size_t kProgramNameSize = 12;
inline constexpr std::size_t kCheckPortionSize = 4096;

// Whether the last element of the path ends in a program extension (OV?,
// COM, EXE, SYS, DLL, BAT; by its first three characters, any case).
[[nodiscard]] bool isProgramExtension(const platform::ParsedPath& path);
[[nodiscard]] bool isProgramExtension(std::string_view fileName);

// The name a program is known by: the last component of its path, after the
// last '\' or '/', cut to its first 12 characters.
[[nodiscard]] std::string programNameOf(std::string_view path);
// The same, upper-cased as the old platform's short names were: the name of
// the program behind a file request.
[[nodiscard]] std::string requestProgramNameOf(std::string_view executablePath);

// Whether the first b.size() bytes of a equal b (case-sensitive).
[[nodiscard]] constexpr bool beginsWith(std::string_view a, std::string_view b)
{
    return a.substr(0, b.size()) == b;
}

struct CheckValue {
    std::uint16_t sum = 0;
    std::uint8_t xorValue = 0;

    void add(const std::uint8_t* bytes, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            sum = static_cast<std::uint16_t>(sum + bytes[i]);
            xorValue = static_cast<std::uint8_t>(xorValue ^ bytes[i]);
        }
    }
};

// The check value of a program file of `size` bytes: the first 4096 bytes
// and, when the file is longer, the last 4096 (overlapping bytes count
// twice; the middle of a long file is left out). `readAt(position, buffer,
// count, done)` reads from the file and returns false on an error; then this
// returns false too.
template <typename ReadAt>
[[nodiscard]] bool checkValueOf(std::int64_t size, ReadAt&& readAt, CheckValue& out)
{
    std::uint8_t buffer[kCheckPortionSize];
    CheckValue value;
    std::size_t done = 0;
    if (!readAt(std::int64_t{0}, buffer, kCheckPortionSize, done)) return false;
    value.add(buffer, done);
    if (size > static_cast<std::int64_t>(kCheckPortionSize)) {
        if (!readAt(size - static_cast<std::int64_t>(kCheckPortionSize), buffer, kCheckPortionSize, done))
            return false;
        value.add(buffer, done);
    }
    out = value;
    return true;
}

}  // namespace driver
