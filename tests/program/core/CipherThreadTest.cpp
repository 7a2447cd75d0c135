#include "program/core/CipherThread.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool threadExists(pid_t tid) {
    struct stat st {};
    return ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// The library keeps a thread's last Blowfish key schedule until the thread
// ends: the passes of a run are made on a thread other than the caller's,
// one for the whole run, and that thread is gone when the run is.
TEST(CipherThread, RunsEveryPassOnOneThreadOfItsOwnThatEndsWithIt) {
    pid_t first = 0;
    pid_t second = 0;
    {
        core::CipherThread cipher;
        EXPECT_EQ(cipher.run([&] { first = ::gettid(); return std::int16_t{7}; }), 7);
        EXPECT_EQ(cipher.run([&] { second = ::gettid(); return std::int16_t{0}; }), 0);
        EXPECT_NE(first, ::gettid());
        EXPECT_EQ(first, second);
        EXPECT_TRUE(threadExists(first));
    }
    EXPECT_FALSE(threadExists(first));
}

}  // namespace
