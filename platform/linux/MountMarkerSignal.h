#pragma once
// The Linux backing of the driver signals: the marker names are opened for
// reading at the root of every mounted kl386 file system (mount type
// "fuse.kl386" in the mount table), and closed again when the open succeeded.
//
// A mount whose daemon hangs (stopped, or stuck below) would hold such an
// open for good, and with it the program's start or end: each marker is
// opened on a thread of its own, and the signal waits for all of them at
// most `patience`. An open still waiting then is left to finish by itself;
// that mount has not heard the signal.

#include "platform/DriverSignal.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::linux_backing {

// The mount points of type "fuse.kl386" in a mount table in the format of
// /proc/self/mounts, with the table's octal escapes (\040 for a blank, ...)
// undone.
std::vector<std::string> kl386MountPoints(std::string_view mountTable);

// Opens the marker at `path` for reading (never creating it) and closes it
// again: the open itself is the signal.
void openMarker(const std::string& path);

class MountMarkerSignal final : public DriverSignal {
public:
    using MarkerOpener = std::function<void(const std::string& path)>;

    static constexpr std::chrono::milliseconds kPatience{2000};

    // `open` is called for each marker path to signal at; tests record them.
    explicit MountMarkerSignal(std::string mountTablePath = "/proc/self/mounts", MarkerOpener open = openMarker,
                               std::chrono::milliseconds patience = kPatience)
        : m_mountTablePath(std::move(mountTablePath)), m_open(std::move(open)), m_patience(patience) {}

    void programStarted() override { openMarkers(kProgramStartedMarker); }
    void programEnded() override { openMarkers(kProgramEndedMarker); }

private:
    void openMarkers(std::string_view marker) const;

    std::string m_mountTablePath;
    MarkerOpener m_open;
    std::chrono::milliseconds m_patience;
};

}  // namespace platform::linux_backing
