// tessaro: with arguments, the command-line run; without, the windowed
// program. This file only wires the Linux backings to the program's logic.

#include "platform/StandardOptions.h"
#include "platform/linux/MonitorAreaFile.h"
#include "platform/linux/MountMarkerSignal.h"
#include "platform/linux/ProcessSecrets.h"
#include "program/core/ArgumentList.h"
#include "program/core/BookKeys.h"
#include "program/core/CommandLineRun.h"
#include "program/core/MessageCatalogue.h"
#include "program/core/ProgramMessages.h"
#include "program/core/ProgramSession.h"
#include "program/core/TerminalCmdlineUi.h"
#include "program/core/linux/PosixChangeJournal.h"
#include "program/core/linux/PosixRecovery.h"
#include "program/core/linux/PosixWorkflowFiles.h"
#include "program/keys/KeyFileLocation.h"
#include "program/keys/linux/PosixKeyFileStorage.h"

#if TESSARO_HAVE_QT_UI
#include "program/core/ui/QtFrontEnd.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

// Takes the secrets out of view first, then answers a standard option, opens the window when there
// are no arguments, or assembles and starts a command-line run. The objects of that run refer to
// one another, so each is built after those it is given, and all of them live on the stack until
// the run has returned its exit code.
int main(int argc, char** argv) {
    // Secrets leave the places other users can read before anything else,
    // and no core dump ever holds one.
    platform::linux_backing::keepSecretsOutOfDumps();
    const platform::Secret settingPassword = core::takePasswordSetting();
    // Must be built before the next line overwrites the password in argv: the run later reads its
    // arguments, a /P= password included, from this object.
    const core::ArgumentList arguments(argc, argv);
    core::wipePasswordArguments(argc, argv);

    // `tessaro --help`, `-h`, `--version`; an existing file of that name is
    // still a file to work on.
    if (argc == 2) {
        // The option is answered only if no file has that name. With a file called --version in
        // the current directory, `tessaro --version` goes on as a command-line run.
        if (const auto option = platform::standardOption(argv[1]); option && ::access(argv[1], F_OK) != 0) {
            const std::string usage = "usage: tessaro                  opens the window\n" +
                                      std::string(core::CommandLineRun::kUsage) + "\n";
            return platform::answerStandardOption(*option, "tessaro", usage);
        }
    }

    core::MessageCatalogue catalogue;
    const std::string refused =
        catalogue.LoadMessageCatalogue(core::catalogueLocation(std::getenv("TESSARO_CATALOGUE"), core::runningProgramPath()));
    // A refused catalogue is reported but does not end the program; both kinds of run go on with
    // the catalogue object as it is.
    if (!refused.empty()) std::fprintf(stderr, "tessaro: %s\n", refused.c_str());

    // The windowed program shares nothing but the catalogue with the code below, which serves
    // command-line runs alone.
    if (arguments.empty()) {
#if TESSARO_HAVE_QT_UI
        return core::ui::runWindowedProgram(argc, argv, catalogue);
#else
        std::fprintf(stderr, "tessaro: this build has no windows; give arguments for a command-line run\n%s\n",
                     std::string(core::CommandLineRun::kUsage).c_str());
        return core::toInt(core::ExitCode::kUnusableArguments);
#endif
    }

    core::MessageReporter reporter;
    core::ProgramMessages messages(catalogue, reporter);
    platform::linux_backing::MonitorAreaFile monitorLink(platform::linux_backing::monitorAreaPath());
    keys::MonitorInterface monitor(monitorLink);
    keys::KeyFile keyFile({}, messages, &monitor);
    keys::Login login(keyFile, messages);

    core::ProgramState state;
    platform::linux_backing::MountMarkerSignal driverSignal;
    // Where the key file lies depends on whether the monitor is present, so the session receives a
    // function to work out the location instead of a finished path. keyFile.path() is therefore
    // read only after the session exists.
    const core::ProgramSession session(driverSignal, &monitor, keyFile, state, [](bool monitorPresent) {
        return keys::KeyFileLocation::resolve(monitorPresent, keys::KeyFileLocation::programDirectory());
    });

    // The key book is only as secret as its file.
    if (const std::string warning = keys::PosixKeyFileStorage::openToOthersWarning(keyFile.path()); !warning.empty())
        std::fprintf(stderr, "tessaro: %s\n", warning.c_str());

    core::TerminalCmdlineUi terminalUi = core::TerminalCmdlineUi::forStandardError();
#if TESSARO_HAVE_QT_UI
    // On a display, away from a terminal, the run shows its progress window
    // and login dialog.
    const std::unique_ptr<core::CmdlineUi> windowUi =
        core::ui::makeDisplayCmdlineUi(argc, argv, catalogue, login, messages, terminalUi);
    // A null windowUi means that no progress window is to be used. The window is given terminalUi
    // as well, so terminalUi is declared first and outlives it.
    core::CmdlineUi& ui = windowUi ? *windowUi : terminalUi;
#else
    core::CmdlineUi& ui = terminalUi;
#endif
    // Can only be set here, since the choice of ui is made just above and making the window
    // already needs messages.
    messages.setErrorSink([&ui](std::string_view text) { ui.showError(text); });
    core::BookKeys bookKeys(keyFile);
    core::PosixWorkflowFiles files;
    core::FileWorkflow workflow(state, catalogue, reporter, bookKeys, files);
    core::SignalStopRequest stop;
    // The workflow and the recovery share this one journal, so recovery looks at the same records
    // that the workflow writes.
    const core::PosixChangeJournal journal(core::PosixChangeJournal::defaultDirectory());
    workflow.setJournal(&journal);
    core::PosixRecovery recovery(journal);
    core::CommandLineRun run(state, catalogue, reporter, login, workflow, ui, stop);
    // The first function sends lines to standard error under the program's name, the second sends
    // them bare to standard output. Both print with an explicit length because a string_view need
    // not end in a zero byte.
    run.setRecovery(
        &recovery, [](std::string_view line) { std::fprintf(stderr, "tessaro: %.*s\n", int(line.size()), line.data()); },
        [](std::string_view line) { std::fprintf(stdout, "%.*s\n", int(line.size()), line.data()); });
    // The views point into `arguments`, which therefore has to stay alive for the whole run.
    return core::toInt(run.StartCmdLIne(arguments.views(), settingPassword));
}
