#include "platform/linux/MonitorAreaFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/MonitorAreaFormat.h"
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

MonitorAreaFile::~MonitorAreaFile() { unmap(); }

void MonitorAreaFile::unmap() {
    if (m_mapping) ::munmap(m_mapping, area::kAreaFileSize);
    m_mapping = nullptr;
    m_segment = 0;
}

bool MonitorAreaFile::callTgd(RegisterRecord& regs) {
    // The call itself always succeeds: there is no real-mode switch that
    // could fail. What it finds decides whether the monitor answers.
    unmap();
    if (regs.ax != area::kRequestAx) return true;

    // O_NOFOLLOW: the file lies in a directory of the user's, but a link put
    // there must not make another user's file the monitor.
    UniqueFd fd(::open(m_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return true;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return true;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return true;
    if (static_cast<std::uint64_t>(st.st_size) != area::kAreaFileSize) return true;

    void* mapping = ::mmap(nullptr, area::kAreaFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED) return true;
    const auto* header = static_cast<const std::uint8_t*>(mapping);
    if (std::memcmp(header, area::kAreaMagic.data(), area::kAreaMagic.size()) != 0) {
        ::munmap(mapping, area::kAreaFileSize);
        return true;
    }
    m_mapping = mapping;
    m_segment = area::readWord(header + 8);
    regs.ax = area::kAnswerAx;
    regs.es = m_segment;
    regs.di = area::readWord(header + 10);
    return true;
}

std::uint8_t* MonitorAreaFile::mapRealPtr(std::uint16_t segment, std::uint16_t offset) {
    // The image covers the answered segment from offset 0 to 0xFFFF, so any
    // offset in it leaves the rest of the segment readable, as the old
    // selector with limit 0xFFFF did. Other segments are not the monitor's.
    if (!m_mapping || segment != m_segment) return nullptr;
    return static_cast<std::uint8_t*>(m_mapping) + area::kAreaHeaderSize + offset;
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
