#pragma once
// Overwrites key material before its memory is given back, in a way the
// compiler may not drop as a dead store.

#include <cstddef>

namespace korveld {

inline void wipeBytes(void* data, std::size_t count) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (count-- > 0) {
        *p++ = 0;
    }
}

}  // namespace korveld
