/*
 * Mounts a size-limited tmpfs for the object's lifetime; a failed setup is kept as text in
 * m_whyNot instead of being thrown.
 */
#include "tests/support/SmallFileSystem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

SmallFileSystem::SmallFileSystem(std::size_t bytes) {
    m_dir = m_base.file("disk");
    if (::mkdir(m_dir.c_str(), 0700) != 0) {
        m_whyNot = std::string("mkdir: ") + std::strerror(errno);
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_whyNot = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
        return;
    }
    // Set only once the mount stands, so the destructor never detaches after a failed setup.
    m_mounted = true;
}

SmallFileSystem::~SmallFileSystem() {
    // This body runs before m_base is destroyed, so the tmpfs is detached before its directory is
    // removed.
    if (m_mounted) {
        ::umount2(m_dir.c_str(), MNT_DETACH);
    }
}

void SmallFileSystem::fill() {
    const std::string path = file("filler");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    std::vector<char> chunk(4096, 'f');
    // A chunk that only partly fits gives a short, positive count, so the loop ends only at 0 or
    // an error.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // The last partial page: byte by byte until nothing more fits.
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
}

}  // namespace testsupport
