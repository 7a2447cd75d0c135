#pragma once
// Overwrites memory that held a secret (a key, a password, a key word) before
// it is given back, in a way the optimiser must keep: a plain memset before a
// free or the end of a lifetime is a dead store the compiler may drop.
//
// Header-only, and the one wipe of every part: the cipher core in
// libkorveld.so includes it as well as the programs, the driver and the
// backings, without linking anything of the platform.

#include <cstddef>
#include <string.h>

namespace platform {

inline void wipeMemory(void* data, std::size_t size) noexcept {
    if (size == 0) return;
    // explicit_bzero is the C library's memset that is never optimised away.
    ::explicit_bzero(data, size);
}

}  // namespace platform
