// What the kernel keeps of a mount's names, attributes and listings while
// every process sees files alike must never outlive a change: after each
// change made through the mount, and after every change of how the driver
// serves files, the very next stat and listing show the new state, to this
// process and to another one, even when both had just listed the directory
// (twice, so that the second listing came from what the first left behind).

#include "tests/mount/KlMount.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::patternBytes;
using testsupport::writeFile;

// An entry as a listing shows it: the file's mode in octal and its size.
using Listed = std::map<std::string, std::string>;

std::string entryText(mode_t mode, long long size) {
    std::ostringstream text;
    text << std::oct << (mode & 07777) << std::dec << " " << size;
    return text.str();
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

class CachedMetadata : public mounttest::StandardMountTest {
protected:
    void SetUp() override {
        StandardMountTest::SetUp();
        if (setUpStopped()) return;
        ASSERT_EQ(::mkdir(m_mount.mounted("SECRET").c_str(), 0755), 0);
        writeFile(m_mount.mounted("SECRET/a.txt"), patternBytes(1000, 1));
        writeFile(m_mount.mounted("SECRET/b.txt"), patternBytes(500, 2));
        ASSERT_EQ(::chmod(m_mount.mounted("SECRET/a.txt").c_str(), 0644), 0);
        ASSERT_EQ(::chmod(m_mount.mounted("SECRET/b.txt").c_str(), 0644), 0);
        // Both listers see the files as served, and leave the kernel holding
        // the listing, the names and their attributes.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(listedHere(), (Listed{{"a.txt", "644 1000"}, {"b.txt", "644 500"}}));
            ASSERT_EQ(listedByAnother(), (Listed{{"a.txt", "644 1000"}, {"b.txt", "644 500"}}));
        }
    }

    std::string dir() const { return m_mount.mounted("SECRET"); }

    // The directory as this process lists it: readdir, then a stat of each
    // entry by name, as ls -l does.
    Listed listedHere() const {
        Listed listed;
        DIR* stream = ::opendir(dir().c_str());
        if (!stream) return {{"", "the directory cannot be opened"}};
        while (const dirent* entry = ::readdir(stream)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                listed[name] = "no stat";
            else
                listed[name] = entryText(st.st_mode, static_cast<long long>(st.st_size));
        }
        ::closedir(stream);
        return listed;
    }

    // The directory as another process lists it: what ls -l prints.
    Listed listedByAnother() const {
        std::istringstream lines(mounttest::output("ls -ln " + quoted(dir())));
        Listed listed;
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string mode, links, uid, gid, month, day, time, name;
            long long size = -1;
            if (!(fields >> mode >> links >> uid >> gid >> size >> month >> day >> time >> name)) continue;
            mode_t bits = 0;
            for (std::size_t i = 1; i < 10 && i < mode.size(); ++i)
                if (mode[i] != '-') bits |= static_cast<mode_t>(1u << (9 - i));
            listed[name] = entryText(bits, size);
        }
        return listed;
    }

    // klctl, run as the user runs it, on this mount's control channel.
    std::string klctl(const std::string& arguments) const {
        return mounttest::output(std::string(KLCTL_BINARY) + " --control " + quoted(m_mount.controlPath()) + " " +
                                 arguments + " 2>&1");
    }
};

struct Change {
    const char* name;
    // A shell command run in the directory: another process changes it.
    std::function<std::string(const mounttest::KlMount&)> command;
    Listed after;
};

std::string klctlOn(const mounttest::KlMount& mount, const std::string& arguments) {
    return std::string(KLCTL_BINARY) + " --control " + quoted(mount.controlPath()) + " " + arguments;
}

// A settings file of another key, at the root of SOURCE.
std::string otherKeySettings(const mounttest::KlMount& mount) {
    const std::string path = mount.source("other.settings");
    std::ofstream(path) << "key = \"" << mounttest::kOtherKeyText << "\"\nkey-name = OTHER\nencrypt = C:\\SECRET\n";
    ::chmod(path.c_str(), 0600);
    return path;
}

std::string fixed(const char* command) { return command; }

const Change kChanges[] = {
    {"GrownByAWrite",
     [](const mounttest::KlMount&) { return fixed("printf 'twenty-four more bytes..' >> a.txt"); },
     {{"a.txt", "644 1024"}, {"b.txt", "644 500"}}},
    {"CutByATruncate",
     [](const mounttest::KlMount&) { return fixed("truncate -s 10 a.txt"); },
     {{"a.txt", "644 10"}, {"b.txt", "644 500"}}},
    {"RewrittenShorter",
     [](const mounttest::KlMount&) { return fixed("printf 'short' > b.txt"); },
     {{"a.txt", "644 1000"}, {"b.txt", "644 5"}}},
    {"Renamed",
     [](const mounttest::KlMount&) { return fixed("mv a.txt c.txt"); },
     {{"b.txt", "644 500"}, {"c.txt", "644 1000"}}},
    {"RenamedOverAnother", [](const mounttest::KlMount&) { return fixed("mv a.txt b.txt"); }, {{"b.txt", "644 1000"}}},
    {"MovedToTheParent",
     [](const mounttest::KlMount&) { return fixed("mv a.txt ../moved.txt"); },
     {{"b.txt", "644 500"}}},
    {"LinkedUnderAnotherName",
     [](const mounttest::KlMount&) { return fixed("ln a.txt e.txt"); },
     {{"a.txt", "644 1000"}, {"b.txt", "644 500"}, {"e.txt", "644 1000"}}},
    {"Removed", [](const mounttest::KlMount&) { return fixed("rm b.txt"); }, {{"a.txt", "644 1000"}}},
    {"ModeChanged",
     [](const mounttest::KlMount&) { return fixed("chmod 600 a.txt"); },
     {{"a.txt", "600 1000"}, {"b.txt", "644 500"}}},
    {"Created",
     [](const mounttest::KlMount&) { return fixed("printf 'seven..' > d.txt"); },
     {{"a.txt", "644 1000"}, {"b.txt", "644 500"}, {"d.txt", "644 7"}}},
    {"MadeAndRemovedADirectoryBeside",
     [](const mounttest::KlMount&) { return fixed("mkdir sub && rmdir sub"); },
     {{"a.txt", "644 1000"}, {"b.txt", "644 500"}}},
    // Made and removed in SOURCE, beside the mount: the next listing shows
    // it, however recently the directory was listed.
    {"CreatedBelow",
     [](const mounttest::KlMount& mount) { return "printf 'plain' > " + quoted(mount.source("SECRET/e.txt")); },
     {{"a.txt", "644 1000"}, {"b.txt", "644 500"}, {"e.txt", "644 5"}}},
    {"RemovedBelow",
     [](const mounttest::KlMount& mount) { return "rm " + quoted(mount.source("SECRET/b.txt")); },
     {{"a.txt", "644 1000"}}},
    // The service off: the files are seen as stored, header and all.
    {"ServiceSwitchedOff",
     [](const mounttest::KlMount& mount) { return klctlOn(mount, "off"); },
     {{"a.txt", "644 1040"}, {"b.txt", "644 540"}}},
    // Settings of another key: the files are not of that key, and are seen
    // as stored.
    {"SettingsOfAnotherKeyLoaded",
     [](const mounttest::KlMount& mount) { return klctlOn(mount, "load " + quoted(otherKeySettings(mount))); },
     {{"a.txt", "644 1040"}, {"b.txt", "644 540"}}},
};

// gtest names a failing case by this.
void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

class CachedMetadataChange : public CachedMetadata, public testing::WithParamInterface<Change> {};

TEST_P(CachedMetadataChange, NextStatAndListingShowIt) {
    const Change& change = GetParam();
    ASSERT_EQ(mounttest::run("cd " + quoted(dir()) + " && { " + change.command(m_mount) + "; } > /dev/null"), 0);
    EXPECT_EQ(listedHere(), change.after) << "by this process";
    EXPECT_EQ(listedByAnother(), change.after) << "by another process";
    // Once more, now that the kernel may hold what the last listing gave.
    EXPECT_EQ(listedHere(), change.after) << "by this process, again";
    EXPECT_EQ(listedByAnother(), change.after) << "by another process, again";
}

INSTANTIATE_TEST_SUITE_P(Changes, CachedMetadataChange, testing::ValuesIn(kChanges), testsupport::caseName);

// An exempt process sees the files as stored from its first stat on, while
// another process, listing at the same time, still sees them as served; and
// once it has ended, both see them as served again.
TEST_F(CachedMetadata, ExemptProcessSeesStoredSizesAtOnceAndOthersKeepTheirs) {
    const Listed served{{"a.txt", "644 1000"}, {"b.txt", "644 500"}};
    const Listed stored{{"a.txt", "644 1040"}, {"b.txt", "644 540"}};
    // The marker need not exist: the open fails, and the driver has seen it.
    EXPECT_LT(::open(m_mount.mounted("RWTKTGD.691").c_str(), O_RDONLY), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(listedHere(), stored) << "the exempt process, listing " << i;
        EXPECT_EQ(listedByAnother(), served) << "another process, listing " << i;
    }
    struct stat st {};
    ASSERT_EQ(::stat(m_mount.mounted("SECRET/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1040);
    EXPECT_LT(::open(m_mount.mounted("RWTKTGD.690").c_str(), O_RDONLY), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(listedHere(), served) << "this process, no longer exempt, listing " << i;
        EXPECT_EQ(listedByAnother(), served) << "another process, listing " << i;
    }
}

// A file written by an open that keeps the page cache, by the lister
// itself: its size follows every write, and a stat of it by name as well.
TEST_F(CachedMetadata, SizeFollowsTheListersOwnWrites) {
    const int fd = ::open(m_mount.mounted("SECRET/a.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    for (int step = 1; step <= 3; ++step) {
        const auto more = patternBytes(100, static_cast<std::uint32_t>(step));
        ASSERT_EQ(::write(fd, more.data(), more.size()), 100);
        const std::string size = "644 " + std::to_string(1000 + 100 * step);
        EXPECT_EQ(listedHere(), (Listed{{"a.txt", size}, {"b.txt", "644 500"}})) << "after write " << step;
        EXPECT_EQ(listedByAnother(), (Listed{{"a.txt", size}, {"b.txt", "644 500"}})) << "after write " << step;
    }
    ::close(fd);
}

}  // namespace
