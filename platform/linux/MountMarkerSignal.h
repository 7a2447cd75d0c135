#pragma once
// The Linux backing of the driver signals: the marker names are opened for
// reading at the root of every mounted kl386 file system (mount type
// "fuse.kl386" in the mount table), and closed again when the open succeeded.

#include "platform/DriverSignal.h"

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

    // `open` is called for each marker path to signal at; tests record them.
    explicit MountMarkerSignal(std::string mountTablePath = "/proc/self/mounts", MarkerOpener open = openMarker)
        : m_mountTablePath(std::move(mountTablePath)), m_open(std::move(open)) {}

    void programStarted() override { openMarkers(kProgramStartedMarker); }
    void programEnded() override { openMarkers(kProgramEndedMarker); }

private:
    void openMarkers(std::string_view marker) const;

    std::string m_mountTablePath;
    MarkerOpener m_open;
};

}  // namespace platform::linux_backing
