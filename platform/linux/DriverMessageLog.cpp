/*
 * Turns a driver message into a single line, writes it to the system log or standard error, and
 * may also raise a desktop notification. The constructor decides once whether notifications are
 * possible, and an empty m_notifier afterwards means log only. The line is written before the
 * notifier is tried, so a failure there leaves the logged message in place.
 */
#include "platform/linux/DriverMessageLog.h"

#include <cstdio>
#include <utility>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform::linux_backing {

namespace {

std::string findNotifier() {
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound is inclusive so that start can step past the end: for "/a:/b" it takes 0, 3 and
    // then 6, which ends the loop. Empty entries fail end > start and are skipped.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/notify-send";
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Makes no connection: a non-empty bus address is taken as it stands, and otherwise a socket named
// "bus" must exist in the runtime directory.
bool sessionBusReachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

DriverMessageLog::DriverMessageLog(Sink sink, std::string mountPoint)
    : m_sink(sink), m_mountPoint(std::move(mountPoint)) {
    if (sessionBusReachable()) m_notifier = findNotifier();
}

std::string DriverMessageLog::logLine(const DriverMessage& message, std::string_view mountPoint) {
    std::string text(message.text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Trailing line ends are already gone, so only inner ones become spaces: "a\nb\n" gives "a b".
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    std::string caption(message.caption);
    while (!caption.empty() && caption.front() == ' ') caption.erase(caption.begin());
    while (!caption.empty() && caption.back() == ' ') caption.pop_back();
    if (!message.path.empty()) {
        std::string where(mountPoint);
        // A root mount adds nothing, so "/x" does not become "//x".
        if (where == "/") where.clear();
        where += message.path;
        // Control characters in a name would break the line: shown as '?'.
        for (char& c : where)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        text += " (" + where;
        if (!message.program.empty()) text += ", opened by " + std::string(message.program);
        text += ")";
    }
    return caption + ": " + text;
}

void DriverMessageLog::show(const DriverMessage& message) noexcept {
    try {
        const std::string line = logLine(message, m_mountPoint);
        // The line is passed as an argument because a path may contain '%', which a format string
        // would interpret.
        if (m_sink == Sink::SystemLog)
            ::syslog(LOG_WARNING, "%s", line.c_str());
        else
            std::fprintf(stderr, "kl386: %s\n", line.c_str());
        if (m_notifier.empty()) return;
        std::string caption(message.caption);
        // logLine always writes ": ", so find cannot return npos here.
        std::string text = line.substr(line.find(": ") + 2);
        std::string notifier = m_notifier;
        // The thread owns its copies and reaps the notifier; the request does
        // not wait for either.
        std::thread([notifier = std::move(notifier), caption = std::move(caption), text = std::move(text)] {
            // These pointers refer to the closure's own strings, which outlive the wait below.
            char* argv[] = {const_cast<char*>(notifier.c_str()), const_cast<char*>("--urgency=critical"),
                            const_cast<char*>(caption.c_str()), const_cast<char*>(text.c_str()), nullptr};
            pid_t pid = 0;
            if (::posix_spawn(&pid, notifier.c_str(), nullptr, nullptr, argv, environ) == 0)
                ::waitpid(pid, nullptr, 0);
        }).detach();
    } catch (...) {
        // A message that cannot be shown must not take the request down.
    }
}

}  // namespace platform::linux_backing
