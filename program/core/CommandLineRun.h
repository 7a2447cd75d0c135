#pragma once
// StartCmdLIne: the whole command-line run. It parses the arguments, logs the
// user in, chooses the key, finds the files of every file argument,
// writes the report header and runs the workflow on each file in turn.
//
// Nothing is written to the report when the arguments are unusable or the
// login does not succeed (except what the key file itself reports, such as
// "Missing Keys File !"). The result is the run's exit code.

#include "platform/Secret.h"
#include "program/core/CmdlineUi.h"
#include "program/core/CommandLine.h"
#include "program/core/ExitCode.h"
#include "program/core/FileWorkflow.h"
#include "program/core/Recovery.h"
#include "program/core/StopRequest.h"
#include "program/keys/Login.h"

#include <ctime>
#include <functional>
#include <span>
#include <string_view>

namespace core {

class CommandLineRun {
public:
    using Clock = std::function<std::time_t()>;

    static constexpr std::string_view kUsage =
        "usage: tessaro /E|/D [/K=NAME] [/L=GROUP] [/P=PASSWORD] FILE...\n"
        "       tessaro /R [/N] [FILE...]   undo interrupted changes (/N: only list them)\n"
        "       (options also as -E, -D, -K=, -L=, -P=, -R, -N; the password also from TESSARO_PASSWORD)";

    // A line for the user beside the report (standard error in a terminal).
    using Notice = std::function<void(std::string_view)>;

    CommandLineRun(ProgramState& state, const MessageCatalogue& catalogue, MessageReporter& reporter,
                   keys::Login& login, FileWorkflow& workflow, CmdlineUi& ui, StopRequest& stop)
        : m_state(state), m_catalogue(catalogue), m_reporter(reporter), m_login(login), m_workflow(workflow),
          m_ui(ui), m_stop(stop) {}

    // The report header's time; the system clock unless set.
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // Interrupted changes are undone before every run (each restored file
    // gets a report entry and a notice), and /R undoes them alone; /R /N
    // gives one listing line per waiting change. Without a recovery, /R
    // finds nothing.
    void setRecovery(ChangeRecovery* recovery, Notice notice, Notice listing) {
        m_recovery = recovery;
        m_notice = std::move(notice);
        m_listing = std::move(listing);
    }

    // `settingPassword` is the password of the setting TESSARO_PASSWORD
    // (empty when unset); a /P= argument comes first.
    ExitCode StartCmdLIne(std::span<const std::string_view> arguments, const platform::Secret& settingPassword);

    const RunSummary& summary() const { return m_summary; }

    // The header entry that opens each run in the report.
    static std::string reportHeader(std::time_t when, std::string_view echo, std::size_t count);

private:
    bool logIn(const platform::Secret& password);
    ExitCode restoreCommand(const CommandSettings& settings);
    // Reports what a recovery did; true when nothing was left waiting.
    bool tellRecovered(const std::vector<InterruptedChange>& changes);

    ProgramState& m_state;
    const MessageCatalogue& m_catalogue;
    MessageReporter& m_reporter;
    keys::Login& m_login;
    FileWorkflow& m_workflow;
    CmdlineUi& m_ui;
    StopRequest& m_stop;
    Clock m_clock;
    RunSummary m_summary;
    ChangeRecovery* m_recovery = nullptr;
    Notice m_notice;
    Notice m_listing;
};

}  // namespace core
