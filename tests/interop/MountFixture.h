#pragma once
// A kl386 mount in the test's home: SOURCE "vault", MOUNTPOINT "plain", the
// settings handed over with `klctl load` as a user does.

#include "tests/interop/InteropFixture.h"
#include "tests/interop/InteropMount.h"

#include <filesystem>
#include <memory>

namespace interop {

// The key book's HARBOUR key for the driver, new files encrypted in C:\SECRET.
inline constexpr const char* kHarbourSettings =
    "key = harbour lights\n"
    "key-name = HARBOUR\n"
    "encrypt = C:\\SECRET\n";

class MountTest : public InteropTest {
protected:
    void SetUp() override {
        const std::string reason = mountUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << "kl386 mounts need FUSE: " << reason;
        }
        std::filesystem::create_directories(source("SECRET"));
        std::filesystem::create_directories(mounted());
    }
    void TearDown() override {
        if (m_mount) {
            EXPECT_TRUE(m_mount->stop()) << "kl386 did not end cleanly:\n" << m_mount->log();
        }
    }

    std::string source(const std::string& relative = "") const { return home.file("vault/" + relative); }
    std::string mounted(const std::string& relative = "") const { return home.file("plain/" + relative); }

    // Starts kl386 over the vault; false (with its log) when it did not mount.
    testing::AssertionResult startMount() {
        m_mount = std::make_unique<InteropMount>(source(), home.file("plain"), environment());
        if (m_mount->start()) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "kl386 did not mount:\n" << m_mount->log();
    }
    testing::AssertionResult stopMount() {
        const bool clean = m_mount->stop();
        const std::string log = m_mount->log();
        m_mount.reset();
        if (clean) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "kl386 did not end cleanly:\n" << log;
    }
    // Writes `text` as a private settings file and runs `klctl load` on it.
    testing::AssertionResult loadSettings(const std::string& text) {
        const std::string path = home.file("settings.kl386");
        testsupport::writeFile(path, testsupport::bytesOf(text));
        testsupport::setMode(path, 0600);
        const ToolResult load = tool("klctl", {"load", path});
        if (load.exitCode == 0) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "klctl load: " << describe(load);
    }
    std::string mountLog() const { return m_mount ? m_mount->log() : std::string(); }

private:
    std::unique_ptr<InteropMount> m_mount;
};

}  // namespace interop
