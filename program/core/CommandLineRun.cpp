#include "program/core/CommandLineRun.h"

#include "program/core/FileSearch.h"

#include <algorithm>
#include <fnmatch.h>
#include <set>

namespace core {

namespace {

constexpr std::string_view kBreak = "\n\r";
constexpr int kHighestGroup = 15;

}  // namespace

std::string CommandLineRun::reportHeader(std::time_t when, std::string_view echo, std::size_t count) {
    // A fixed, sortable date and time in local time, whatever the locale.
    char stamp[32] = {};
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0)
        stamp[0] = '\0';
    std::string header;
    header += kBreak;
    header += "===== ";
    header += stamp;
    header += " =====================";
    header += kBreak;
    header += "Parameters:";
    header += echo;
    header += kBreak;
    header += std::to_string(count);
    header += " Files Found.";
    return header;
}

bool CommandLineRun::logIn(const platform::Secret& password) {
    m_login.setLoginOk(false);
    if (!password.empty()) (void)m_login.okBtnClick(password.view(), keys::Login::Sender::None);
    if (m_login.loginOk()) return true;
    if (!m_ui.canAskForPassword()) {
        // Nobody to ask: the run ends here, and says why.
        m_ui.showError(password.empty() ? std::string("no password: give /P=, set TESSARO_PASSWORD or run on a terminal")
                                        : m_catalogue.TranslateText("Wrong Password !"));
        return false;
    }
    // A wrong password given with the run is not reported: the login dialog
    // is shown instead, once.
    const std::optional<platform::Secret> entered = m_ui.showLoginDialog();
    if (!entered) return false;
    return m_login.okBtnClick(entered->view(), keys::Login::Sender::Button);
}

bool CommandLineRun::tellRecovered(const std::vector<InterruptedChange>& changes) {
    bool allRestored = true;
    for (const InterruptedChange& change : changes) {
        if (change.state != InterruptedChange::State::kRestored) allRestored = false;
        if (change.state == InterruptedChange::State::kUnreachable) continue;
        m_reporter.MessageRep(recoveryMessage(change, m_catalogue));
        if (!m_notice) continue;
        if (change.state == InterruptedChange::State::kRestored)
            m_notice(change.file + ": " + m_catalogue.TranslateText("Restored after an interrupted run") + " (from " +
                     change.backup + ")");
        else
            m_notice(change.file + ": " + m_catalogue.TranslateText("Backup Changed !") + " " + change.backup +
                     " no longer holds what was backed up; both are left as they are");
    }
    return allRestored;
}

ExitCode CommandLineRun::restoreCommand(const CommandSettings& settings) {
    if (settings.CmdMode != CommandSettings::kModeNone) {
        m_ui.showUsage("/R undoes interrupted changes and nothing else: give it without /E or /D", kUsage);
        return ExitCode::kUnusableArguments;
    }
    const std::string cwd = currentDirectory();
    std::vector<std::string> patterns;
    for (const std::string& spec : settings.CmdFileSpecs) {
        std::optional<std::string> full = fullPathOf(spec, cwd);
        if (!full) {
            m_ui.showUsage("path too long for this system: " + spec.substr(0, 64) + "...", kUsage);
            return ExitCode::kUnusableArguments;
        }
        patterns.push_back(std::move(*full));
    }
    ChangeRecovery::Filter filter;
    if (!patterns.empty())
        filter = [patterns](const std::string& file) {
            return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
                return pattern == file || ::fnmatch(pattern.c_str(), file.c_str(), FNM_PATHNAME) == 0;
            });
        };
    if (settings.CmdListOnly) {
        const std::vector<InterruptedChange> waiting =
            m_recovery != nullptr ? m_recovery->waiting(filter) : std::vector<InterruptedChange>{};
        if (m_listing)
            for (const InterruptedChange& change : waiting) m_listing(waitingLine(change, m_catalogue));
        return waiting.empty() ? ExitCode::kDone : ExitCode::kFailed;
    }
    const std::vector<InterruptedChange> done =
        m_recovery != nullptr ? m_recovery->recover(filter) : std::vector<InterruptedChange>{};
    if (done.empty() && m_notice) m_notice("no interrupted change waits");
    for (const InterruptedChange& change : done)
        if (change.state == InterruptedChange::State::kUnreachable && m_notice)
            m_notice(waitingLine(change, m_catalogue));
    return tellRecovered(done) ? ExitCode::kDone : ExitCode::kFailed;
}

ExitCode CommandLineRun::StartCmdLIne(std::span<const std::string_view> arguments,
                                      const platform::Secret& settingPassword) {
    m_summary = RunSummary{};
    CommandSettings settings = ParseCommandLine(arguments, m_state.monitor.tgdPresent);
    if (settings.CmdRestore) return restoreCommand(settings);
    if (settings.CmdListOnly) {
        m_ui.showUsage("/N goes with /R", kUsage);
        return ExitCode::kUnusableArguments;
    }
    // What an earlier run left half done is put back before anything else.
    if (m_recovery != nullptr) (void)tellRecovered(m_recovery->recover());

    if (settings.CmdFileSpecs.empty() || settings.CmdMode == CommandSettings::kModeNone) {
        m_ui.showUsage(settings.CmdFileSpecs.empty() ? "no file given" : "neither /E nor /D given", kUsage);
        return ExitCode::kUnusableArguments;
    }
    if (settings.CmdMode == 0 && settings.CmdKeyName.empty() && !m_state.monitor.tgdPresent) {
        m_ui.showUsage("encrypting needs a key: /K=NAME", kUsage);
        return ExitCode::kUnusableArguments;
    }
    const std::string cwd = currentDirectory();
    std::vector<std::string> fullPatterns;
    for (const std::string& pattern : settings.CmdFileSpecs) {
        std::optional<std::string> full = fullPathOf(pattern, cwd);
        if (!full) {
            m_ui.showUsage("path too long for this system: " + pattern.substr(0, 64) + "...", kUsage);
            return ExitCode::kUnusableArguments;
        }
        fullPatterns.push_back(std::move(*full));
    }

    const platform::Secret& password = settings.CmdPassword.empty() ? settingPassword : settings.CmdPassword;
    if (!logIn(password)) {
        m_summary.loginFailed = true;
        m_ui.runEnded(m_summary);
        return ExitCode::kFailed;
    }
    m_stop.arm();

    std::string keyName = settings.CmdKeyName;
    if (settings.CmdMode == 0 && keyName.empty()) {
        // The monitor key: a privileged user chooses the group, any other
        // user gets his own. The level field holds 0 to 15.
        keyName = "@";
        m_state.TgdKeyRad = true;
        m_state.TgdLevelSpn = m_state.monitor.tgdPrivileged ? std::min<int>(settings.CmdLevel, kHighestGroup)
                                                            : m_state.monitor.tgdGroup;
    } else {
        m_state.TgdKeyRad = false;
    }

    // Every file argument in turn; a file named twice is processed once. An
    // argument that matches nothing (a typo, a directory, a name with blanks
    // left unquoted) is said at once and fails the run; the others still run.
    std::vector<std::string> files;
    std::set<std::string> seen;
    bool unmatched = false;
    for (std::size_t i = 0; i < fullPatterns.size(); ++i) {
        std::vector<std::string> matches = findMatchingFiles(fullPatterns[i]);
        if (matches.empty()) {
            m_ui.showError("no file matched " + settings.CmdFileSpecs[i]);
            unmatched = true;
        }
        for (std::string& file : matches)
            if (seen.insert(file).second) files.push_back(std::move(file));
    }
    const std::size_t unwrittenBefore = m_reporter.unwrittenEntries();

    const std::size_t count = files.size();
    const std::size_t maximum = 2 * count;
    m_ui.setGauge(0, maximum);
    m_reporter.MessageRep(reportHeader(m_clock ? m_clock() : std::time(nullptr), settings.CmdEcho, count));

    const auto mode = settings.CmdMode == 0 ? EncryptMode::kEncrypt : EncryptMode::kDecrypt;
    class Progress final : public BatchObserver {
    public:
        Progress(CmdlineUi& ui, StopRequest& stop, const std::vector<std::string>& files, std::size_t maximum)
            : m_ui(ui), m_stop(stop), m_files(files), m_maximum(maximum) {}
        void fileStarted(std::size_t index) override {
            m_started = index + 1;
            m_ui.showFile(m_files[index], m_started, m_files.size());
        }
        void stepDone() override { m_ui.setGauge(++m_position, m_maximum); }
        bool stopRequested() override { return m_stop.requested(); }
        void fileLeft(std::size_t) override { ++m_left; }
        // Ctrl-C stops the file at hand in its pass too, rather than after
        // it: a Blowfish pass is bound by the processor, several times
        // slower than the copy that restores the file from its backup, so
        // finishing a large file would keep the user waiting for seconds
        // (and tempt the second Ctrl-C, which leaves a restore for the next
        // start). A file of one chunk, or one past its pass, is finished.
        const std::atomic<bool>* stopFlag() const override { return m_stop.flag(); }
        // The files that were looked at and not left untouched by the stop.
        std::size_t processed() const { return m_started - m_left; }

    private:
        CmdlineUi& m_ui;
        StopRequest& m_stop;
        const std::vector<std::string>& m_files;
        std::size_t m_maximum;
        std::size_t m_position = 0;
        std::size_t m_started = 0;
        std::size_t m_left = 0;
    } progress(m_ui, m_stop, files, maximum);
    m_summary.failures = m_workflow.cryptFiles(files, keyName, mode, &progress);
    const std::size_t done = progress.processed();

    m_summary.files = count;
    m_summary.processed = done;
    m_summary.reportPath = m_reporter.reportPath();
    if (!m_summary.reportPath.empty() && m_summary.reportPath.front() != '/')
        m_summary.reportPath = cwd + "/" + m_summary.reportPath;
    if (done < count) {
        m_summary.stopped = true;
        m_reporter.MessageRep(m_catalogue.TranslateText("Run Stopped !") + std::string(kBreak) +
                              std::to_string(done) + " of " + std::to_string(count) + " Files Processed.");
    }
    if (m_reporter.unwrittenEntries() != unwrittenBefore) {
        m_summary.reportWritten = false;
        m_ui.showError("the report could not be written: " + m_summary.reportPath);
    }
    m_ui.runEnded(m_summary);
    if (m_reporter.reportRefused()) m_summary.reportWritten = false;  // already said why
    if (m_summary.stopped || m_summary.failures > 0 || unmatched || !m_summary.reportWritten) return ExitCode::kFailed;
    return ExitCode::kDone;
}

}  // namespace core
