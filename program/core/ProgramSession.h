#pragma once
// The program-wide steps of the main window's creation and destruction, which
// a command-line run goes through too (its main window exists but is never
// shown): the start signal to the driver, the monitor query, the key choice
// that follows from it, the key-file path and the method; at the end, the end
// signal to the driver.

#include "platform/DriverSignal.h"
#include "program/core/ProgramState.h"
#include "program/keys/KeyFile.h"
#include "program/keys/MonitorInterface.h"

#include <functional>
#include <string>

namespace core {

class ProgramSession {
public:
    // Resolves KeyFilePath once the monitor's presence is known.
    using KeyFilePathResolver = std::function<std::string(bool monitorPresent)>;

    // `monitor` may be null (no monitor link on this machine).
    ProgramSession(platform::DriverSignal& driver, keys::MonitorInterface* monitor, keys::KeyFile& keyFile,
                   ProgramState& state, const KeyFilePathResolver& resolveKeyFilePath);
    ~ProgramSession();
    ProgramSession(const ProgramSession&) = delete;
    ProgramSession& operator=(const ProgramSession&) = delete;

private:
    platform::DriverSignal& m_driver;
};

}  // namespace core
