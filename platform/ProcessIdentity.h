#pragma once
// The process behind a file request and its program. The driver names a
// program by its executable's file name (it upper-cases it and keeps the
// first 12 characters itself) and, for the designated application, takes the
// check value of the executable the process runs. The Linux backing reads
// /proc/<pid>/exe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// An executable, open for reading.
class ProgramImage {
public:
    virtual ~ProgramImage() = default;
    [[nodiscard]] virtual std::int64_t size() const = 0;
    // Reads up to `count` bytes at `position` into `out`; `done` gets the
    // bytes read (fewer at the end). False when the read fails.
    [[nodiscard]] virtual bool readAt(std::int64_t position, std::uint8_t* out,
                                      std::size_t count, std::size_t& done) = 0;
};

class ProcessIdentity {
public:
    virtual ~ProcessIdentity() = default;
    // The full path of the executable process `pid` runs, as the system
    // names it; nothing when the process is gone or cannot be inspected.
    [[nodiscard]] virtual std::optional<std::string> executablePath(std::uint32_t pid) = 0;
    // The executable process `pid` runs, open for reading (on Linux the very
    // file the process was started from, even when it has been replaced on
    // disk since); null when it cannot be opened.
    [[nodiscard]] virtual std::unique_ptr<ProgramImage> openExecutable(std::uint32_t pid) = 0;
    // When process `pid` started, in a unit of the system's own (the same
    // for every process); nothing when no such process exists. Together
    // with the number it names one process: a number reused later comes
    // with another start time.
    [[nodiscard]] virtual std::optional<std::uint64_t> startTime(std::uint32_t pid) = 0;
};

}  // namespace platform
