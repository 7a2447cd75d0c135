// A user's way through kl386, from an empty home directory: a key book with a
// key, a directory mounted through kl386, a settings file loaded with klctl,
// and files edited, copied and created there with ordinary programs, which
// see plain text while the stored files are encrypted and open in Tessaro.

#include "library/include/korveld.h"
#include "tests/interop/MountFixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace interop {
namespace {

using testsupport::bytesOf;
using testsupport::readFile;

class MountJourney : public MountTest {};

TEST_F(MountJourney, OrdinaryProgramsSeePlainTextWhileTheStoredFilesOpenInTessaro) {
    // The key book, as the user makes it from the terminal.
    ASSERT_EQ(tool("tessaro-keys", {"init"}).exitCode, 0);
    const ToolResult add = tool("tessaro-keys", {"add", "HARBOUR"}, "harbour lights\n");
    ASSERT_EQ(add.exitCode, 0) << describe(add);

    ASSERT_TRUE(startMount());
    EXPECT_NE(tool("klctl", {"status"}).output.find(", off,"), std::string::npos) << "off until loaded";
    ASSERT_TRUE(loadSettings(std::string(kHarbourSettings) + "exclude = C:\\SECRET\\PUBLIC\n"));
    const ToolResult status = tool("klctl", {"status"});
    EXPECT_NE(status.output.find(", on,"), std::string::npos) << describe(status);

    const std::string commands =
        "set -e\n"
        "mkdir -p SECRET/PUBLIC\n"
        "printf 'first line\\n' > SECRET/notes.txt\n"
        "echo 'second line' >> SECRET/notes.txt\n"
        "cp " + shellQuoted(golden("plain.txt")) + " SECRET/report.txt\n"
        "sed -i 's/harbour/HARBOUR/g' SECRET/report.txt\n"
        "echo 'Appended by the clerk.' >> SECRET/report.txt\n"
        "cp SECRET/report.txt SECRET/copy.txt\n"
        "cat SECRET/notes.txt SECRET/notes.txt > SECRET/twice.txt\n"
        "echo 'open to all' > SECRET/PUBLIC/open.txt\n"
        "touch SECRET/empty.txt\n"
        "echo 'soon gone' > SECRET/emptied.txt && : > SECRET/emptied.txt\n";
    const ToolResult edit = shell(commands, mounted());
    ASSERT_EQ(edit.exitCode, 0) << describe(edit) << mountLog();

    std::string report = readText(golden("plain.txt"));
    for (std::size_t at = 0; (at = report.find("harbour", at)) != std::string::npos;) report.replace(at, 7, "HARBOUR");
    report += "Appended by the clerk.\n";
    const std::string notes = "first line\nsecond line\n";
    const std::map<std::string, std::string> expected = {
        {"notes.txt", notes}, {"report.txt", report},   {"copy.txt", report},
        {"twice.txt", notes + notes}, {"empty.txt", ""}, {"emptied.txt", ""}};

    for (const auto& [name, text] : expected) {
        EXPECT_EQ(readText(mounted("SECRET/" + name)), text) << name << " through the mount";
        const ToolResult size = shell("stat -c %s SECRET/" + name, mounted());
        EXPECT_EQ(size.output, std::to_string(text.size()) + "\n") << name;
        const std::string stored = source("SECRET/" + name);
        EXPECT_EQ(CHECKMARK(stored.c_str()), KORVELD_MARK_WORD_CIPHER) << name << " is stored encrypted";
        EXPECT_EQ(keyNameOf(stored).substr(0, 8), "HARBOUR ") << name;
        EXPECT_EQ(std::filesystem::file_size(stored), text.size() + 40) << name;
    }
    EXPECT_EQ(readText(source("SECRET/PUBLIC/open.txt")), "open to all\n") << "the exception stays plain";
    // A text the user typed never shows in the stored files.
    EXPECT_EQ(readText(source("SECRET/notes.txt")).find("line"), std::string::npos);
    ASSERT_TRUE(stopMount());

    // Tessaro opens the stored files with the key book's key.
    const ToolResult decrypt = tessaro({"/D", "SECRET/*.txt"}, source());
    ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, source("tessaro.rep"));
    EXPECT_NE(readText(source("tessaro.rep")).find("6 Files Found."), std::string::npos)
        << readText(source("tessaro.rep"));
    for (const auto& [name, text] : expected) EXPECT_EQ(readText(source("SECRET/" + name)), text) << name;
}

TEST_F(MountJourney, FileTessaroEncryptsInTheVaultIsServedAfterwardsAndEditsStayEncrypted) {
    useGoldenKeyBook();
    ASSERT_TRUE(startMount());
    ASSERT_TRUE(loadSettings(kHarbourSettings));
    // The program works on the files as stored, also while the mount serves
    // them: a plain file in the vault, encrypted there by the program with
    // the word cipher, opens plain through the mount and takes edits.
    const std::string stored = source("SECRET/ledger.txt");
    testsupport::writeFile(stored, bytesOf("ledger\n"));
    const WorkflowRun run =
        encryptWithProgram(stored, home.file("KEYS.DAT"), kGoldenPassword, kGoldenKeyName, Method::kWordCipher);
    ASSERT_TRUE(run.loggedIn && run.succeeded) << run.messages;

    const ToolResult edit =
        shell("echo 'entry 1' >> SECRET/ledger.txt && sed -i 's/ledger/LEDGER/' SECRET/ledger.txt", mounted());
    ASSERT_EQ(edit.exitCode, 0) << describe(edit) << mountLog();
    EXPECT_EQ(readText(mounted("SECRET/ledger.txt")), "LEDGER\nentry 1\n");
    ASSERT_TRUE(stopMount());

    EXPECT_EQ(CHECKMARK(stored.c_str()), KORVELD_MARK_WORD_CIPHER) << "an edit by replacement keeps the file encrypted";
    const ToolResult decrypt = tessaro({"/D", "ledger.txt"}, source("SECRET"));
    ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, source("SECRET/tessaro.rep"));
    EXPECT_EQ(readText(stored), "LEDGER\nentry 1\n");
}

// Other clients of the control socket (the same user's: the socket is
// private) that connect and say nothing, a crowd of them, and ones that send
// a byte a second: klctl status still gets its answer within a second each
// time (a correctness bound; an answer takes milliseconds).
TEST_F(MountJourney, KlctlIsAnsweredWithinASecondWhileOtherClientsMisbehave) {
    ASSERT_TRUE(startMount());
    const std::string socketPath = environment()["KL386_CONTROL"];
    auto connectRaw = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i)
        if (const int fd = connectRaw(); fd >= 0) idle.push_back(fd);
    ASSERT_GE(idle.size(), 100u);
    std::atomic<bool> done{false};
    std::vector<std::thread> slow;
    for (int i = 0; i < 3; ++i)
        slow.emplace_back([&] {
            const int fd = connectRaw();
            for (int b = 0; fd >= 0 && b < 20 && !done; ++b) {
                const char byte = "KLRQ"[b % 4];
                if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
                for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (fd >= 0) ::close(fd);
        });
    for (int round = 0; round < 3; ++round) {
        const auto before = std::chrono::steady_clock::now();
        const ToolResult status = tool("klctl", {"status"});
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(status.exitCode, 0) << describe(status);
        EXPECT_LT(took, std::chrono::seconds(1))
            << "round " << round << ": answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    done = true;
    for (std::thread& t : slow) t.join();
    for (const int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace interop
