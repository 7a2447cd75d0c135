#include "program/core/ProgramSession.h"

namespace core {

ProgramSession::ProgramSession(platform::DriverSignal& driver, keys::MonitorInterface* monitor,
                               keys::KeyFile& keyFile, ProgramState& state,
                               const KeyFilePathResolver& resolveKeyFilePath)
    : m_driver(driver) {
    m_driver.programStarted();
    state.monitor = keys::MonitorFields{};
    if (monitor != nullptr) monitor->refresh(state.monitor, true);
    // With the monitor its key is the initial choice; without it only book
    // keys exist.
    state.TgdKeyRad = state.monitor.tgdPresent;
    state.TgdLevelSpn = 0;
    state.KeyFilePath = resolveKeyFilePath(state.monitor.tgdPresent);
    keyFile.setPath(state.KeyFilePath);
    keyFile.setMonitorPresent(state.monitor.tgdPresent);
    state.MethodCmb = static_cast<int>(Method::kBlowfish);
}

ProgramSession::~ProgramSession() { m_driver.programEnded(); }

}  // namespace core
