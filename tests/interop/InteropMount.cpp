/*
 * Runs one kl386 process per object and ties its life to the mount it serves. start launches the
 * child and polls both the mount table and the child, so a child that ends early is noticed at
 * once. stop unmounts first, which lets the child finish, and then reaps it. Both share m_pid: a
 * value of 0 or less means there is nothing to stop, so the destructor can call stop again.
 */
#include "tests/interop/InteropMount.h"
#include "tests/support/MountTable.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace interop {

namespace {

std::string fusermount() {
    for (const char* path : {"/usr/bin/fusermount3", "/bin/fusermount3"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

}  // namespace

std::string mountUnavailableReason() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (fusermount().empty()) return "fusermount3 is not installed";
    return {};
}

InteropMount::InteropMount(std::string source, std::string point, Environment environment)
    : m_source(std::move(source)), m_point(std::move(point)), m_logPath(m_point + ".log"),
      m_environment(std::move(environment)) {}

InteropMount::~InteropMount() { stop(); }

bool InteropMount::start() {
    m_pid = startTool({binary("kl386"), "-f", m_source, m_point}, "/", m_environment, m_logPath);
    if (m_pid <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        if (testsupport::isMountedAt(m_point, "fuse.kl386")) return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {  // kl386 gave up; its log says why
            // waitpid has already reaped the child, so the pid is dropped to keep stop from
            // waiting on it.
            m_pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, as the mount may have appeared during the final sleep.
    return testsupport::isMountedAt(m_point, "fuse.kl386");
}

bool InteropMount::stop() {
    if (m_pid <= 0) return true;
    // A program that has just closed a file may still hold the mount busy
    // for a moment: retry the unmount within a bound.
    for (int attempt = 0; attempt < 50 && testsupport::isMountedAt(m_point, "fuse.kl386"); ++attempt) {
        runTool({fusermount(), "-u", m_point}, "/", {}, {}, std::chrono::seconds(10));
        if (testsupport::isMountedAt(m_point, "fuse.kl386")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Still busy after 50 attempts: -z detaches the mount lazily, even while files are open.
    if (testsupport::isMountedAt(m_point, "fuse.kl386")) runTool({fusermount(), "-u", "-z", m_point}, "/", {}, {}, std::chrono::seconds(10));
    const bool clean = waitTool(m_pid, std::chrono::seconds(15));
    m_pid = -1;
    return clean;
}

std::string InteropMount::log() const {
    std::ifstream in(m_logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace interop
