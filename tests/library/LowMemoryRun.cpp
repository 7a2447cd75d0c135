// korveld-low-memory-run OPERATION FILE: runs one file operation of
// libkorveld.so in a fresh process that cannot get any more memory, and exits
// with its result code (100 when the limit could not be set up, 102 in a
// build whose allocator cannot be starved this way).
//
// A fresh process has one heap arena, so using up its free blocks and
// capping the address space makes the operation's work buffer unobtainable
// while the stack keeps working.

#include "library/include/korveld.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 100;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep their own reserves and abort where
    // the C library would return null: the condition cannot be made here.
    return 102;
#endif
    const char* op = argv[1];
    const char* file = argv[2];
    static const std::uint8_t keyName[16] = {'K', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    static const std::uint8_t mark[3] = {'0', '0', '0'};
    static const std::uint8_t level = 0;

    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) {
            pages = 0;
        }
        std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 64 * 1024;
    const rlimit rl{limit, limit};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) {
        return 100;
    }
    // Kept where the compiler can see them used: an allocation whose result
    // goes nowhere may be left out of the build altogether.
    [[maybe_unused]] static void* volatile sink = nullptr;
    for (std::size_t size = 4 << 20; size >= 16 * 1024; size /= 2) {
        for (void* block = std::malloc(size); block != nullptr; block = std::malloc(size)) {
            sink = block;
        }
    }
    if (std::strcmp(op, "ADDHEADER") == 0) return ADDHEADER(file, keyName, &level, mark, 1);
    if (std::strcmp(op, "REMOVEHEADER") == 0) return REMOVEHEADER(file);
    if (std::strcmp(op, "ENCRYPTION_BY_WORD") == 0) return ENCRYPTION_BY_WORD(file, 1, &level);
    if (std::strcmp(op, "ENCRYPTION") == 0) return ENCRYPTION(file, "k", &level);
    if (std::strcmp(op, "BF_ENCRYPTION") == 0) return BF_ENCRYPTION(file, "k", 0, 1);
    return 100;
}
