// The driver's start-up with the resident monitor, the communication area
// and the control service.
#include "driver/Driver.h"

#include <cstring>

#include "driver/DriverTexts.h"
#include "platform/Secret.h"

namespace driver {

// isQuietProgram compares these names with beginsWith, not for equality. A hit drops only the
// message about a refused open; the open is still refused.
std::vector<std::string> DriverOptions::defaultQuietPrograms() {
    // The old platform's shell, the common file managers, and the
    // thumbnailers and indexers that open every file a folder shows.
    return {"EXPLORER.EXE", "NAUTILUS",     "NEMO",         "CAJA",         "THUNAR",
            "DOLPHIN",      "PCMANFM",      "SPACEFM",      "KONQUEROR",    "KIOWORKER",
            "KIO_",         "TUMBLERD",     "GDK-PIXBUF-T", "EVINCE-THUMB", "TOTEM-VIDEO-",
            "FFMPEGTHUMBN", "GNOME-THUMBN", "TRACKER-EXTR", "TRACKER-MINE", "GVFSD"};
}

Driver::Driver(platform::DriverMessages& messages, platform::ProcessIdentity& identity, DriverOptions options)
    : m_messages(messages), m_identity(identity), m_options(std::move(options)) {}

// ---------------------------------------------------------------- start-up

void Driver::startUp(platform::MonitorLink* monitor) {
    // The link is kept, not just used here: monitorPrivileged reads through it at each later load,
    // so it must outlive those loads.
    m_monitor = monitor;
    if (!monitor) return;
    platform::RegisterRecord regs;
    regs.ax = kMonitorRequest;
    regs.flags = 0;
    if (!monitor->callTgd(regs) || regs.ax != kMonitorAnswer) return;
    // Set before the area is looked for, since loadArea picks its form by this flag and reads the
    // privilege bit through the segment and offset stored next. The returns further down leave
    // monitor form in force with no area loaded.
    m_flags.set(StateFlag::MonitorPresent);
    m_monitorSegment = regs.es;
    m_monitorOffset = regs.di;

    const std::uint8_t* word = monitor->mapRealPtr(regs.es, kMonitorAreaWordOffset);
    if (!word) return;
    // The word is little-endian, and the subtraction is cut to 16 bits, so it wraps within the
    // segment.
    const auto areaOffset = static_cast<std::uint16_t>((word[0] | (word[1] << 8)) - kMonitorAreaBias);
    // The area must lie whole within the monitor's segment.
    if (areaOffset + kAreaSize > 0x10000U) return;
    // The highest offset that gets here is 0xF000: with 4096 bytes added it ends exactly at
    // 0x10000.
    const std::uint8_t* area = monitor->mapRealPtr(regs.es, areaOffset);
    if (!area) return;
    std::array<std::uint8_t, kAreaSize> copy;
    std::memcpy(copy.data(), area, kAreaSize);
    loadArea(copy);
    // The local copy holds the key as well, so it is wiped like the area itself.
    platform::wipeMemory(copy.data(), copy.size());
}

void Driver::reportStartFailure() { show(texts::kNotFunctioning); }

// ------------------------------------------------------ communication area

AreaForm Driver::form() const {
    return m_flags.test(StateFlag::MonitorPresent) ? AreaForm::Monitor : AreaForm::Library;
}

bool Driver::monitorPrivileged() const {
    if (!m_monitor) return false;
    // The sum is cut to 16 bits, so the flag byte is sought within the monitor's segment.
    const std::uint8_t* flags =
        m_monitor->mapRealPtr(m_monitorSegment, static_cast<std::uint16_t>(m_monitorOffset + kMonitorFlagsOffset));
    // A monitor whose data area cannot be read is taken as privileged: the
    // service then stays off rather than working against its will.
    if (!flags) return true;
    return (*flags & kMonitorPrivilegeBit) != 0;
}

// The load takes the driver mutex, so an open examined at the same moment
// sees either the old area or the new one, never a mixture.
void Driver::loadArea(std::span<const std::uint8_t, kAreaSize> source) {
    // Both flags go off before the wait for the mutex, so opens that test Active stop being
    // examined at once. A new area may name another application, which has to be verified afresh.
    m_flags.clear(StateFlag::Active);
    m_flags.clear(StateFlag::AppVerified);
    const AreaForm areaForm = form();
    // Read before the mutex is taken, so served requests do not wait for the monitor's memory.
    const bool privileged = areaForm == AreaForm::Monitor && monitorPrivileged();
    std::lock_guard lock(m_mutex);
    const CommunicationArea::LoadOutcome outcome = m_area.load(source, areaForm, privileged);
    // With the other two outcomes the service stays off until a later load or a switch request
    // turns it on.
    if (outcome == CommunicationArea::LoadOutcome::Accepted) m_flags.set(StateFlag::Active);
    if (outcome != CommunicationArea::LoadOutcome::WrongMark) m_settingsLoaded = true;
    // Needs the mutex, as it reads the area that was just replaced.
    noteViewChange();
}

SettingsSummary Driver::settingsSummary() const {
    SettingsSummary summary;
    summary.active = m_flags.test(StateFlag::Active);
    summary.form = form();
    std::lock_guard lock(m_mutex);
    summary.loaded = m_settingsLoaded;
    // Before the first load the summary holds just the active flag, the form and loaded = false;
    // the placeholder name is not passed off as a setting.
    if (!m_settingsLoaded) return summary;
    const KeyName& name = m_area.templateKeyName();
    std::size_t length = 0;
    while (length < name.size() && name[length] != 0) ++length;
    // The name ends at its first zero or after 16 bytes; the padding spaces are dropped below.
    summary.keyName.assign(reinterpret_cast<const char*>(name.data()), length);
    // A monitor key's name carries its level in its last byte.
    if (summary.form == AreaForm::Monitor && summary.keyName.size() > 15) summary.keyName.resize(15);
    while (!summary.keyName.empty() && summary.keyName.back() == ' ') summary.keyName.pop_back();
    summary.appOptions = m_area.appOptions();
    // Copied into a string, because the view points into the area and the next load overwrites it.
    summary.appName = std::string(m_area.appName());
    // In monitor form the list was already shrunk at load, so it shows just the entries marked for
    // the driver.
    m_area.forEachRule(summary.form, [&](const RuleEntry& entry) {
        summary.rules.push_back({entry.flags, std::string(entry.pattern)});
    });
    return summary;
}

std::vector<Refusal> Driver::recentRefusals() const {
    std::lock_guard lock(m_refusalLock);
    return {m_refusals.begin(), m_refusals.end()};
}

std::uint8_t Driver::level() const {
    std::lock_guard lock(m_mutex);
    return m_area.level();
}

std::vector<std::uint32_t> Driver::exemptProcesses() const {
    std::lock_guard exemptLock(m_exemptLock);
    return m_exempt.processes();
}

// --------------------------------------------------------- control service

platform::ControlOutcome Driver::onInterrupt(platform::RegisterRecord& regs, platform::CallingMachine& machine) {
    using platform::ControlOutcome;
    // With AL equal to 5 the call is not watched and falls through to the switch below.
    if (regs.ah() == 0x4B && regs.al() != 5) {
        ShellGuardSettings settings;
        {
            // The mutex is held just for copying the settings, so the watcher runs without it.
            std::lock_guard lock(m_mutex);
            settings.appOptions = m_area.appOptions();
            settings.appName = std::string(m_area.appName());
        }
        settings.active = m_flags.test(StateFlag::Active);
        return m_watches.watchProgramStart(regs, machine, settings);
    }
    if (regs.ah() == 0x4D) return m_watches.watchReturnCode(regs, machine);

    switch (regs.ax) {
        case kStatusRequest:
            regs.ax = kStatusAnswerAx;
            regs.bx = kStatusAnswerBx;
            regs.cx = kStatusAnswerCx;
            regs.setDl(m_flags.test(StateFlag::Active) ? 0xFF : 0x00);
            return ControlOutcome::Consumed;
        case kSwitchOffRequest: {
            // Acts on the request but still reports PassedOn, unlike the other requests recognised
            // here, which report Consumed.
            m_flags.clear(StateFlag::Active);
            std::lock_guard lock(m_mutex);
            noteViewChange();
            return ControlOutcome::PassedOn;
        }
        case kSetAreaRequest: {
            // A block that cannot be read whole is not taken at all.
            const std::span<const std::uint8_t> block = machine.readable(regs.si, regs.di, kAreaSize);
            // loadArea takes the mutex itself, so it must not be held here. The request is
            // consumed even when the block was not taken, and the registers do not tell the two
            // apart.
            if (block.size() == kAreaSize) loadArea(block.first<kAreaSize>());
            return ControlOutcome::Consumed;
        }
        case kSwitchRequest: {
            m_flags.clear(StateFlag::Active);
            // BL = 0 switches the service on; any other value leaves it off.
            if (regs.bl() == 0) m_flags.set(StateFlag::Active);
            std::lock_guard lock(m_mutex);
            noteViewChange();
            return ControlOutcome::Consumed;
        }
        default:
            return ControlOutcome::PassedOn;
    }
}

void Driver::show(std::string_view text) {
    platform::DriverMessage message;
    message.text = text;
    m_messages.show(message);
}

void Driver::show(std::string_view text, std::string_view path, std::string_view program) {
    platform::DriverMessage message;
    message.text = text;
    message.path = path;
    message.program = program;
    m_messages.show(message);
}

}  // namespace driver
