// A grouped run of the workflow in a process of its own, for the tests that
// kill runs: the run the window makes (any method, its records in the
// user's state directory), without a window.
//
//   grouped_run_tool [--die-before-change] encrypt|decrypt word|blowfish FILE...
//
// The book key is "ABC" with the value "VALUE-OF-ABC". --die-before-change
// kills the process (SIGKILL) when the workflow first asks for the key:
// every backup of the first group is made and recorded, no file is changed.

#include "program/core/FileWorkflow.h"
#include "program/core/MessageCatalogue.h"
#include "program/core/MessageReporter.h"
#include "program/core/linux/PosixChangeJournal.h"
#include "program/core/linux/PosixWorkflowFiles.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

class FixedKey final : public core::KeySource {
public:
    bool dieFirst = false;
    platform::Secret findKey(std::string_view) override {
        if (dieFirst) ::raise(SIGKILL);
        return platform::Secret(std::string_view("VALUE-OF-ABC    "));
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    FixedKey key;
    if (!args.empty() && args.front() == "--die-before-change") {
        key.dieFirst = true;
        args.erase(args.begin());
    }
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: grouped_run_tool [--die-before-change] encrypt|decrypt word|blowfish FILE...\n");
        return 2;
    }
    core::ProgramState state;
    state.MethodCmb = static_cast<int>(args[1] == "word" ? core::Method::kWordCipher : core::Method::kBlowfish);
    core::MessageCatalogue catalogue;
    core::MessageReporter reporter;
    core::PosixWorkflowFiles fileWork;
    core::FileWorkflow workflow(state, catalogue, reporter, key, fileWork);
    const core::PosixChangeJournal journal(core::PosixChangeJournal::defaultDirectory());
    workflow.setJournal(&journal);
    const std::vector<std::string> files(args.begin() + 2, args.end());
    const auto mode = args[0] == "encrypt" ? core::EncryptMode::kEncrypt : core::EncryptMode::kDecrypt;
    return workflow.cryptFiles(files, "ABC     ", mode) == 0 ? 0 : 1;
}
