#pragma once
// The Linux backing of the driver signals: the marker names are opened for
// reading at the root of every mounted kl386 file system (mount type
// "fuse.kl386" in the mount table), and closed again when the open succeeded.

#include "platform/DriverSignal.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::linux_backing {

// The mount points of type "fuse.kl386" in a mount table in the format of
// /proc/self/mounts, with the table's octal escapes (\040 for a blank, ...)
// undone.
std::vector<std::string> kl386MountPoints(std::string_view mountTable);

class MountMarkerSignal final : public DriverSignal {
public:
    explicit MountMarkerSignal(std::string mountTablePath = "/proc/self/mounts")
        : m_mountTablePath(std::move(mountTablePath)) {}

    void programStarted() override { openMarkers(kProgramStartedMarker); }
    void programEnded() override { openMarkers(kProgramEndedMarker); }

private:
    void openMarkers(std::string_view marker) const;

    std::string m_mountTablePath;
};

}  // namespace platform::linux_backing
