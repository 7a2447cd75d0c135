// A new file, directory or node made through the mount gets the mode the
// program asked for under the program's own umask, never masked again by the
// daemon's.

#include "tests/mount/KlMount.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

namespace {

struct ModeCase {
    const char* name;
    mode_t umask;
    mode_t requested;
    mode_t expected;
};

class CreationModes : public mounttest::StandardMountTest, public testing::WithParamInterface<ModeCase> {
protected:
    void SetUp() override {
        StandardMountTest::SetUp();
        if (setUpStopped()) return;
        ASSERT_EQ(::mkdir(m_mount.source("SECRET").c_str(), 0755), 0);
    }
    mode_t storedMode(const std::string& relative) {
        struct stat st {};
        EXPECT_EQ(::lstat(m_mount.source(relative).c_str(), &st), 0) << relative;
        return st.st_mode & 07777;
    }
};

// Made by a program under its own umask: a file through open (served and
// plain), a regular file and a FIFO through mknod, a directory.
TEST_P(CreationModes, AreTheProgramsModeUnderTheProgramsUmask) {
    const ModeCase& c = GetParam();
    char octal[2][8];
    std::snprintf(octal[0], sizeof octal[0], "%o", c.umask);
    std::snprintf(octal[1], sizeof octal[1], "%o", c.requested);
    const std::string script = std::string("import os, stat, sys\n") + "os.umask(0o" + octal[0] + ")\n" +
                               "m = 0o" + octal[1] + "\n" +
                               "d = sys.argv[1]\n"
                               "os.close(os.open(d + '/plain', os.O_CREAT | os.O_WRONLY, m))\n"
                               "os.close(os.open(d + '/SECRET/served', os.O_CREAT | os.O_WRONLY, m))\n"
                               "os.mknod(d + '/node', stat.S_IFREG | m)\n"
                               "os.mkfifo(d + '/fifo', m)\n"
                               "os.mkdir(d + '/dir', m)\n";
    ASSERT_EQ(mounttest::run("python3 -c \"" + script + "\" '" + m_mount.mounted() + "'"), 0);
    for (const char* name : {"plain", "SECRET/served", "node", "fifo", "dir"})
        EXPECT_EQ(storedMode(name), c.expected) << name << std::oct << " requested 0" << c.requested << " under umask 0"
                                                << c.umask;
}

INSTANTIATE_TEST_SUITE_P(Umasks, CreationModes,
                         testing::Values(ModeCase{"Umask0Mode666", 0, 0666, 0666}, ModeCase{"Umask0Mode777", 0, 0777, 0777},
                                         ModeCase{"Umask022Mode666", 022, 0666, 0644},
                                         ModeCase{"Umask022Mode777", 022, 0777, 0755},
                                         ModeCase{"Umask077Mode666", 077, 0666, 0600},
                                         ModeCase{"Umask002Mode775", 002, 0775, 0775}),
                         testsupport::caseName);

}  // namespace
