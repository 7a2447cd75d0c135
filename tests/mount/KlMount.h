#pragma once
// A kl386 mount for one test: a private SOURCE and MOUNTPOINT in a temporary
// directory, kl386 running in the foreground as a child, its own control
// channel (KL386_CONTROL is set for this process too, so the library's
// service calls reach it), and no resident monitor. Unmounts and reaps the
// child in the destructor, also after a failed assertion.

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mounttest {

// The key the tests' settings give the driver, as the key book stores it.
inline constexpr const char* kKeyText = "OPEN SESAME     ";
inline constexpr const char* kKeyName = "PROJ";
inline constexpr const char* kOtherKeyText = "ANOTHER KEY     ";

// Why mount tests cannot run here, or empty when they can.
std::string mountUnavailableReason();

class KlMount {
public:
    KlMount();
    // With SOURCE at `source` (an existing directory) instead of a private one.
    explicit KlMount(std::string source);
    ~KlMount();
    KlMount(const KlMount&) = delete;
    KlMount& operator=(const KlMount&) = delete;

    // Starts kl386 and waits (bounded) until the mount is there.
    bool start(const std::vector<std::string>& options = {});
    // Unmounts and waits for kl386 to end; true when it ended cleanly.
    bool stop();

    // Hands the settings (key, key name, rules...) to the driver through the
    // library's SET_POINTER_TO_REALMODE.
    bool load(const std::string& settingsText);
    // The standard settings: kKeyText under kKeyName, new files encrypted in
    // C:\SECRET.
    bool loadStandard();

    std::string source(const std::string& relative = "") const;
    std::string mounted(const std::string& relative = "") const;
    const std::string& controlPath() const { return m_control; }
    pid_t pid() const { return m_pid; }
    // Open descriptors of the kl386 process.
    int descriptorCount() const;
    std::string log() const;

private:
    testsupport::TempDir m_dir;
    std::string m_source;
    std::string m_control;
    pid_t m_pid = -1;
    bool m_mounted = false;
};

// A test with a started kl386 mount under the standard settings; skipped,
// with the reason, where FUSE is missing. A fixture that builds on it calls
// StandardMountTest::SetUp() first and stops when the test was skipped or
// failed there.
class StandardMountTest : public testing::Test {
protected:
    void SetUp() override;
    bool setUpStopped() const { return IsSkipped() || HasFatalFailure(); }

    // The size stat shows for `path`, or -1.
    static std::int64_t sizeOf(const std::string& path);

    KlMount m_mount;
};

// Runs a shell command; its exit status (or -1).
int run(const std::string& command);
// Runs a shell command and returns its standard output.
std::string output(const std::string& command);

// The library's word cipher and header over a file, as the program encrypts.
void encryptWithLibrary(const std::string& path, const std::string& keyText, const std::string& keyName);
// A stored file decrypted with the library, read from a copy.
std::vector<std::uint8_t> decryptWithLibrary(const std::string& storedPath, const std::string& keyText,
                                             const std::string& scratchPath);

}  // namespace mounttest
