#pragma once
// Result codes of the library's file operations. They are the values the C
// interface returns, so the numbers are part of the format.

#include <cstdint>

namespace korveld {

enum class [[nodiscard]] Result : std::int16_t {
    Done = 0,
    CannotOpen = 1,  // missing, not a regular file, no write permission in its mode, bad path
    Unsuitable = 2,  // too short, wrong mark, or a seek, read, write or length change failed
    NoBuffer = 3,    // the work buffer could not be had
    // The pass was stopped part-way by its caller's stop flag. Internal: the
    // C interface hands no stop flag, so it never answers this.
    Stopped = 4,
};

// What CHECKMARK answers.
enum class [[nodiscard]] MarkResult : std::int16_t {
    CannotOpen = 1,
    NothingRead = 2,
    WordCipher = 20,
    NotMarked = 21,
    Blowfish = 40,
};

constexpr std::int16_t codeOf(Result r) { return static_cast<std::int16_t>(r); }
constexpr std::int16_t codeOf(MarkResult r) { return static_cast<std::int16_t>(r); }

}  // namespace korveld
