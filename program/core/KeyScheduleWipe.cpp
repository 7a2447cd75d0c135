#include "program/core/KeyScheduleWipe.h"

#include "library/include/korveld.h"
#include "platform/linux/UniqueFd.h"

#include <string>
#include <sys/mman.h>

namespace core {

bool wipeKeptBlowfishKey() noexcept {
    // A file in memory: nothing touches the disk, and no name is left behind.
    platform::linux_backing::UniqueFd fd(::memfd_create("tessaro-key-wipe", MFD_CLOEXEC));
    if (!fd) return false;
    const unsigned char byte = 0;
    if (platform::linux_backing::writeFullAt(fd.get(), &byte, 1, 0).bytes != 1) return false;
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    return BF_ENCRYPTION(path.c_str(), "", 0, 1) == 0;
}

}  // namespace core
