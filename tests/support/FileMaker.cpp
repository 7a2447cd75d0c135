/*
 * Makes, reads and changes files by path for tests, and turns failed system calls into a
 * std::runtime_error that carries the errno text. Each helper opens the path afresh and closes it
 * through a guard, also when it throws, so no descriptor outlives a call.
 */
#include "tests/support/FileMaker.h"

#include "platform/linux/PositionalIo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Reads errno, so nothing that may change it should run between the failed call and this one.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

}  // namespace

Bytes patternBytes(std::size_t count, std::uint32_t randomStart) {
    Bytes out(count);
    // Adding 1 keeps a start of 0 from giving state 0, which the shifts and xors could never
    // leave. Start 0 gives state 1, then 0x40822041, so the first byte is 0x40.
    std::uint64_t state = randomStart * 0x9E3779B97F4A7C15ULL + 1;
    for (auto& b : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

void writeFile(const std::string& path, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("cannot create", path);
    }
    Fd guard{fd};
    std::size_t done = 0;
    // write may take only part of the buffer, so the loop resumes after the bytes already written.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            fail("cannot write", path);
        }
        done += static_cast<std::size_t>(n);
    }
}

Bytes readFile(const std::string& path) {
    const std::uint64_t size = fileSize(path);
    return readAt(path, 0, static_cast<std::size_t>(size));
}

void makeSparseFile(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("cannot create", path);
    }
    Fd guard{fd};
    // Growing the emptied file writes no data; the whole length reads as zeros.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        fail("cannot size", path);
    }
}

void writeAt(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
    // Without O_CREAT and O_TRUNC the file must exist, and bytes outside the written range stay.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open", path);
    }
    Fd guard{fd};
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
        fail("cannot write", path);
    }
}

Bytes readAt(const std::string& path, std::uint64_t offset, std::size_t count) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open", path);
    }
    Fd guard{fd};
    Bytes out(count);
    const auto got = platform::linux_backing::readFullAt(fd, out.data(), count, offset);
    if (!got.ok()) {
        fail("cannot read", path);
    }
    // Near the end of the file fewer bytes may arrive: 20 asked at offset 90 of a 100-byte file
    // leave 10.
    out.resize(got.bytes);
    return out;
}

std::uint64_t fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        fail("cannot stat", path);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

void setMode(const std::string& path, mode_t mode) {
    // Unlike the mode given to open, this one is not reduced by the umask.
    if (::chmod(path.c_str(), mode) != 0) {
        fail("cannot chmod", path);
    }
}

}  // namespace testsupport
