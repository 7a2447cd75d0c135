#pragma once
// The driver's few messages to the user. A message must never hold the file
// request that raised it: the program waiting on that request may be the
// desktop itself. The Linux backing writes the message to the driver's log
// (standard error or the system log) and, where a desktop session can be
// reached, sends it as a desktop notification without waiting for it.

#include <cstdint>
#include <string_view>

namespace platform {

// The caption of every driver message, one blank before and after the name.
inline constexpr std::string_view kDriverCaption = " KELDORAN (tm) ";
// System-modal, OK button alone: how the old platform showed the messages.
inline constexpr std::uint32_t kDriverMessageStyle = 0x1000;

struct DriverMessage {
    std::string_view caption = kDriverCaption;
    // The whole text, its closing four line feed / carriage return pairs
    // included; the backing shows it as it stands (a log line may drop the
    // trailing control characters).
    std::string_view text;
    std::uint32_t style = kDriverMessageStyle;
    // The file the message is about, from the mount's root ("/docs/a.txt"),
    // and the program that asked (as the driver names it); empty when the
    // message is about no single file. The backing shows them after the text.
    std::string_view path;
    std::string_view program;
};

class DriverMessages {
public:
    virtual ~DriverMessages() = default;
    // Returns at once; may be called from any request thread, with the
    // driver's mutex held.
    virtual void show(const DriverMessage& message) noexcept = 0;
};

}  // namespace platform
