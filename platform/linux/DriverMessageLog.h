#pragma once
// The driver's messages on Linux: a line in the log (standard error while the
// driver runs in the foreground, the system log once it has detached) and,
// where a desktop session bus can be reached and notify-send is installed, a
// desktop notification. Nothing here waits: the notifier runs on a thread of
// its own, so the file request that raised the message goes on at once.

#include "platform/DriverMessages.h"

#include <string>

namespace platform::linux_backing {

class DriverMessageLog final : public DriverMessages {
public:
    enum class Sink { StandardError, SystemLog };

    // `mountPoint`: where the mount is, in front of the paths of messages.
    explicit DriverMessageLog(Sink sink, std::string mountPoint = {});
    void show(const DriverMessage& message) noexcept override;

    // The text as a log line shows it: the closing line feeds and carriage
    // returns dropped, inner ones turned into blanks.
    // A message about a file names it and its program after the text.
    static std::string logLine(const DriverMessage& message, std::string_view mountPoint = {});

private:
    Sink m_sink;
    std::string m_mountPoint;
    std::string m_notifier;  // notify-send's path, empty when there is none
};

}  // namespace platform::linux_backing
