#include "platform/linux/MonitorAreaFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/MonitorAreaFormat.h"
#include "platform/Secret.h"
#include "platform/linux/UniqueFd.h"

namespace platform::linux_backing {

namespace area = platform::monitor_area;

std::string monitorAreaPath() {
    if (const char* set = std::getenv("TOLLGARD_AREA"); set && *set) return set;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/tollgard.area";
    return "/run/user/" + std::to_string(::getuid()) + "/tollgard.area";
}

MonitorAreaFile::MonitorAreaFile(std::string path) : m_path(std::move(path)) {}

MonitorAreaFile::~MonitorAreaFile() {
    if (m_fd >= 0) ::close(m_fd);
    platform::wipeMemory(m_image.data(), m_image.size());
}

bool MonitorAreaFile::callTgd(RegisterRecord& regs) {
    // The call itself always succeeds: there is no real-mode switch that
    // could fail. What it finds decides whether the monitor answers.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_segment = 0;
    if (regs.ax != area::kRequestAx) return true;

    // O_NOFOLLOW: the file lies in a directory of the user's, but a link put
    // there must not make another user's file the monitor. O_NONBLOCK: a FIFO
    // at the name must not hold the program.
    UniqueFd fd(::open(m_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return true;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return true;
    if (!S_ISREG(st.st_mode)) {
        if (!m_refusalSaid) {
            m_refusalSaid = true;
            const std::string line = "the monitor's data area " + m_path +
                                     " is not a regular file; the monitor counts as absent\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
        }
        return true;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return true;
    if (static_cast<std::uint64_t>(st.st_size) != area::kAreaFileSize) return true;

    std::uint8_t header[area::kAreaHeaderSize];
    const IoResult got = readFullAt(fd.get(), header, sizeof header, 0);
    if (!got.ok() || got.bytes != sizeof header) return true;
    if (std::memcmp(header, area::kAreaMagic.data(), area::kAreaMagic.size()) != 0) return true;
    m_fd = fd.release();
    m_segment = area::readWord(header + 8);
    regs.ax = area::kAnswerAx;
    regs.es = m_segment;
    regs.di = area::readWord(header + 10);
    return true;
}

bool MonitorAreaFile::stillWhole(std::uint16_t segment) const {
    if (m_fd < 0 || segment != m_segment) return false;
    struct stat st {};
    return ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == area::kAreaFileSize;
}

std::uint8_t* MonitorAreaFile::mapRealPtr(std::uint16_t segment, std::uint16_t offset) {
    // The image covers the answered segment from `offset` to 0xFFFF, so the
    // rest of the segment is readable, as the old selector with limit 0xFFFF
    // left it. Other segments are not the monitor's. A file cut short since
    // the call, even between the size check and the read, gives a short read
    // and so no monitor.
    if (!stillWhole(segment)) return nullptr;
    const std::size_t size = area::kSegmentSize - offset;
    const IoResult got = readFullAt(m_fd, m_image.data() + offset, size, area::kAreaHeaderSize + offset);
    if (!got.ok() || got.bytes != size) return nullptr;
    return m_image.data() + offset;
}

bool MonitorAreaFile::storeReal(std::uint16_t segment, std::uint16_t offset, std::span<const std::uint8_t> bytes) {
    if (offset + bytes.size() > area::kSegmentSize || !stillWhole(segment)) return false;
    const IoResult put = writeFullAt(m_fd, bytes.data(), bytes.size(), area::kAreaHeaderSize + offset);
    if (!put.ok()) return false;
    std::memcpy(m_image.data() + offset, bytes.data(), bytes.size());
    return true;
}

AreaWriteResult writeMonitorAreaFile(const std::string& path, std::uint16_t segment, std::uint16_t offset,
                                     std::span<const std::uint8_t> segmentImage, int& error) {
    error = 0;
    if (segmentImage.size() != area::kSegmentSize) {
        error = EINVAL;
        return AreaWriteResult::WriteFailed;
    }
    std::string temp = path + ".XXXXXX";
    // mkstemp creates the file with mode 0600 and O_EXCL, so no other user
    // can have it open or see the key word while it is written.
    UniqueFd fd(::mkstemp(temp.data()));
    if (!fd) {
        error = errno;
        return AreaWriteResult::CannotCreate;
    }
    std::uint8_t header[area::kAreaHeaderSize] = {};
    std::memcpy(header, area::kAreaMagic.data(), area::kAreaMagic.size());
    area::writeWord(header + 8, segment);
    area::writeWord(header + 10, offset);

    auto fail = [&](int saved) {
        error = saved;
        ::unlink(temp.c_str());
        return AreaWriteResult::WriteFailed;
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
    IoResult written = writeFullAt(fd.get(), header, sizeof header, 0);
    if (!written.ok()) return fail(written.error);
    written = writeFullAt(fd.get(), segmentImage.data(), segmentImage.size(), area::kAreaHeaderSize);
    if (!written.ok()) return fail(written.error);
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (!fd.close()) return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return AreaWriteResult::Written;
}

}  // namespace platform::linux_backing
