// Files that another local user can put where the programs expect a file of
// their own: in the run's directory (the report), at a setting's path (the
// message catalogue, the key file, the monitor's data area) or at the
// operand of klctl load. Every program refuses a link, a FIFO or another
// user's file there with a message, never follows the link, never waits on
// the FIFO, and changes nothing it reaches.

#include "tests/interop/InteropFixture.h"
#include "tests/support/CaseName.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace interop {
namespace {

using testsupport::bytesOf;
using testsupport::writeFile;

// A second local account, made for this suite and removed after it. Its name
// is unique to the process, so suites running at the same time never meet.
class SecondUser {
public:
    static void create() {
        if (::geteuid() != 0) return;
        name() = "tplant" + std::to_string(::getpid());
        const std::string command = "useradd -M -N -s /usr/sbin/nologin " + name() + " 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            name().clear();
            return;
        }
        const std::string idCommand = "id -u " + name();
        FILE* pipe = ::popen(idCommand.c_str(), "r");
        if (pipe != nullptr) {
            if (std::fscanf(pipe, "%u", &uid()) != 1) uid() = 0;
            ::pclose(pipe);
        }
    }
    static void remove() {
        if (name().empty()) return;
        (void)std::system(("userdel " + name() + " 2>/dev/null").c_str());
        name().clear();
    }
    static bool present() { return !name().empty() && uid() != 0; }
    static std::string& name() {
        static std::string value;
        return value;
    }
    static uid_t& uid() {
        static uid_t value = 0;
        return value;
    }
};

enum class Plant { Link, Fifo, OthersFile };

struct PlantedCase {
    const char* name;
    Plant plant;
    const char* where;        // the planted path, relative to the work directory
    const char* setting;      // the setting that names it, or nullptr (report, operand)
    const char* program;      // the program run
    std::vector<std::string> arguments;
    const char* said;         // what standard error must say
    int exitCode;             // the exit code expected; -1: any, as long as it exited
};

void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.name; }

class PlantedPath : public InteropTest, public testing::WithParamInterface<PlantedCase> {
protected:
    static void SetUpTestSuite() { SecondUser::create(); }
    static void TearDownTestSuite() { SecondUser::remove(); }

    // The file a link points to: another of root's files, which must never change.
    std::string victim() const { return home.file("victim"); }
};

TEST_P(PlantedPath, IsRefusedWithAMessageAndNothingBehindItChanges) {
    const PlantedCase& c = GetParam();
    if (c.plant == Plant::OthersFile && !SecondUser::present())
        GTEST_SKIP() << "needs root to make a second local user (useradd)";
    useGoldenKeyBook();
    copyGolden("plain.txt", work());
    writeFile(victim(), bytesOf("root's own file\n"));
    writeFile(work("load.conf"), bytesOf("key = harbour lights\nkey-name = HARBOUR\nencrypt = C:\\SECRET\n"));
    ::chmod(work("load.conf").c_str(), 0600);

    const std::string planted = work(c.where);
    switch (c.plant) {
    case Plant::Link:
        std::filesystem::create_symlink(victim(), planted);
        break;
    case Plant::Fifo:
        ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
        break;
    case Plant::OthersFile:
        writeFile(planted, bytesOf("another user's file\n"));
        ASSERT_EQ(::chown(planted.c_str(), SecondUser::uid(), 0), 0);
        break;
    }
    const std::string before = c.plant == Plant::Fifo ? std::string() : readText(planted);
    if (c.setting != nullptr) environment()[c.setting] = planted;

    std::vector<std::string> command{binary(c.program)};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    // A program that waits on the FIFO is killed at the bound and fails here.
    // tessaro signals every kl386 mount it sees: it sees none of the other tests'.
    const ToolResult run = std::string(c.program) == "tessaro"
                               ? runToolSeeingOnlyMountsBelow(home.path().string(), command, work(), environment(),
                                                              std::chrono::seconds(15))
                               : runTool(command, work(), environment(), {}, std::chrono::seconds(15));

    ASSERT_TRUE(run.exited) << "the program did not end by itself\n" << describe(run);
    if (c.exitCode >= 0) {
        EXPECT_EQ(run.exitCode, c.exitCode) << describe(run);
    }
    EXPECT_NE(run.errorOutput.find(c.said), std::string::npos) << describe(run);
    EXPECT_EQ(readText(victim()), "root's own file\n");
    if (c.plant != Plant::Fifo) {
        EXPECT_EQ(readText(planted), before);
    }
}

// tessaro /D on a plain file: the run reports "File Already Dec !", so it has
// a header and an entry to write; with the report refused it fails.
const std::vector<std::string> kDecryptPlain{"/D", "plain.txt"};

INSTANTIATE_TEST_SUITE_P(
    AcrossThePrograms, PlantedPath,
    testing::Values(
        PlantedCase{"ReportLinkedToAnotherFile", Plant::Link, "tessaro.rep", nullptr, "tessaro", kDecryptPlain,
                    "tessaro.rep is a symbolic link", 1},
        PlantedCase{"ReportAsFifo", Plant::Fifo, "tessaro.rep", nullptr, "tessaro", kDecryptPlain,
                    "tessaro.rep is not a regular file", 1},
        PlantedCase{"ReportOfAnotherUser", Plant::OthersFile, "tessaro.rep", nullptr, "tessaro", kDecryptPlain,
                    "tessaro.rep belongs to another user", 1},
        PlantedCase{"CatalogueAsFifo", Plant::Fifo, "catalogue.fifo", "TESSARO_CATALOGUE", "tessaro",
                    kDecryptPlain, "catalogue.fifo is not a regular file", 1},
        PlantedCase{"LoadFileAsFifo", Plant::Fifo, "load.fifo", nullptr, "klctl", {"load", "load.fifo"},
                    "load.fifo: not a regular file", -1},
        PlantedCase{"KeyFileAsFifo", Plant::Fifo, "keys.fifo", "TESSARO_KEY_FILE", "tessaro-keys", {"list"},
                    "Missing Keys File !", 1},
        PlantedCase{"MonitorAreaAsFifoForTheKeyTool", Plant::Fifo, "area.fifo", "TOLLGARD_AREA", "tessaro-keys",
                    {"list"}, "area.fifo is not a regular file", 0},
        PlantedCase{"MonitorAreaAsFifoForTollgard", Plant::Fifo, "area.fifo", "TOLLGARD_AREA", "tollgard",
                    {"status"}, "area.fifo is not a regular file", -1}),
    testsupport::caseName);

class PlantedControlDirectory : public PlantedPath {};

// Without XDG_RUNTIME_DIR (and no /run/user/<uid>) the socket's private
// directory lies in the shared temporary directory: one another user made
// first keeps kl386 from starting, with a message that names it.
TEST_F(PlantedControlDirectory, KeepsKl386FromStartingWithAMessageNamingIt) {
    if (!SecondUser::present()) GTEST_SKIP() << "needs root to make a second local user (useradd)";
    environment().erase("XDG_RUNTIME_DIR");
    environment().erase("KL386_CONTROL");
    environment()["TMPDIR"] = work();
    if (::access(("/run/user/" + std::to_string(::getuid())).c_str(), F_OK) == 0)
        GTEST_SKIP() << "/run/user/<uid> exists, the shared directory is never used";
    const std::string planted = work("kl386-" + std::to_string(::getuid()));
    ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
    ASSERT_EQ(::chown(planted.c_str(), SecondUser::uid(), 0), 0);
    std::filesystem::create_directory(home.file("source"));
    std::filesystem::create_directory(home.file("mnt"));

    const ToolResult run = runTool({binary("kl386"), "-f", home.file("source"), home.file("mnt")}, work(),
                                   environment(), {}, std::chrono::seconds(15));
    // A kl386 that mounted all the same was killed at the bound: no dead mount is left.
    (void)::umount2(home.file("mnt").c_str(), MNT_DETACH);
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.exitCode, 1) << describe(run);
    EXPECT_NE(run.errorOutput.find(planted + " belongs to another user"), std::string::npos) << describe(run);
    EXPECT_TRUE(std::filesystem::is_empty(planted)) << "kl386 put something into another user's directory";

    const ToolResult status = runTool({binary("klctl"), "status"}, work(), environment(), {}, std::chrono::seconds(15));
    EXPECT_NE(status.errorOutput.find(planted + " belongs to another user"), std::string::npos) << describe(status);
}

class ReportFile : public InteropTest {};

// A name may hold any byte but "/" and zero. Written raw, a line feed in it
// would end the entry early and let the rest of the name pose as an entry (a
// passwd line, a shell command) in whatever file the report is.
TEST_F(ReportFile, ControlCharactersOfANameAreShownEscapedSoOneEntryStaysOneEntry) {
    useGoldenKeyBook();
    const std::string name = "x\nroot::0:0::root:sh\r\n\x1b[2Jy.txt";
    writeFile(work(name), bytesOf("plain text\n"));
    const ToolResult run = tessaro({"/D", name}, work());
    EXPECT_EQ(run.exitCode, 1) << describe(run, work("tessaro.rep"));
    const std::string report = readText(work("tessaro.rep"));
    EXPECT_EQ(report.find("\nroot::0:0"), std::string::npos) << report;
    EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
    EXPECT_NE(report.find("x\\nroot::0:0::root:sh\\r\\n\\x1B[2Jy.txt\n\rFile Already Dec !"), std::string::npos)
        << report;
}

TEST_F(ReportFile, IsCreatedReadableByItsOwnerOnly) {
    useGoldenKeyBook();
    copyGolden("plain.txt", work());
    const ToolResult run = runToolSeeingOnlyMountsBelow(
        home.path().string(), {"/bin/sh", "-c", "umask 000; exec " + shellQuoted(binary("tessaro")) + " /D plain.txt"},
        work(), environment());
    EXPECT_EQ(run.exitCode, 1) << describe(run, work("tessaro.rep"));
    struct stat st {};
    ASSERT_EQ(::stat(work("tessaro.rep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace interop
