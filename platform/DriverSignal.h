#pragma once
// The two signals that tessaro gives the on-the-fly encryption driver: an open
// of the marker "RWTKTGD.691" when the program starts (its main window is
// created) and of "RWTKTGD.690" when it ends (the window is destroyed). The
// driver watches for these opens and leaves every file access of the
// program's process alone in between, so the program always works on files
// as they are stored. The marker files need not exist: the open request is
// the signal. Failures are ignored, since without a driver there is no one to
// tell.

#include <string_view>

namespace platform {

inline constexpr std::string_view kProgramStartedMarker = "RWTKTGD.691";
inline constexpr std::string_view kProgramEndedMarker = "RWTKTGD.690";

class DriverSignal {
public:
    virtual ~DriverSignal() = default;
    virtual void programStarted() = 0;
    virtual void programEnded() = 0;
};

}  // namespace platform
