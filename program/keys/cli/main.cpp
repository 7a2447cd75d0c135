// tessaro-keys: the key book from a terminal.
//
//   tessaro-keys [--key-file FILE] init
//   tessaro-keys [--key-file FILE] list [--show-values]
//   tessaro-keys [--key-file FILE] add NAME
//   tessaro-keys [--key-file FILE] remove NAME
//   tessaro-keys [--key-file FILE] passwd
//
// Secrets never come from the command line, where every user could read them:
// the password is typed on the terminal without echo, or taken from
// TESSARO_PASSWORD (for passwd the new one from TESSARO_NEW_PASSWORD); a key
// value is typed without echo, or read as one line from standard input when
// that is not a terminal. Names (1 to 8 characters, not beginning with "@")
// and values (4 to 16) are upper-cased, as the key book dialogs take them.
// The key file is KeyFilePath as the program finds it (--key-file overrides).

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "platform/AsciiText.h"
#include "platform/PasswordPrompt.h"
#include "platform/StandardOptions.h"
#include "platform/ToolExitCode.h"
#include "platform/linux/MonitorAreaFile.h"
#include "platform/linux/ProcessSecrets.h"
#include "platform/linux/SecretInput.h"
#include "program/keys/KeyBookRules.h"
#include "program/keys/KeyFile.h"
#include "program/keys/KeyFileLocation.h"
#include "program/keys/Login.h"
#include "program/keys/MonitorInterface.h"
#include "program/keys/linux/PosixKeyFileStorage.h"

namespace {

using enum platform::ExitCode;

constexpr std::string_view kUsage =
    "usage: tessaro-keys [--key-file FILE] COMMAND\n"
    "commands:\n"
    "  init                 create a first key file for a new password\n"
    "  list [--show-values] list the key names (and values)\n"
    "  add NAME             add a key; the value is typed without echo or read from standard input\n"
    "  remove NAME          remove a key\n"
    "  passwd               change the password\n"
    "The password is typed on the terminal or taken from TESSARO_PASSWORD\n"
    "(passwd: the new one from TESSARO_NEW_PASSWORD).\n";

void say(std::string_view text) { std::fprintf(stderr, "tessaro-keys: %.*s\n", static_cast<int>(text.size()), text.data()); }

class TerminalMessages final : public keys::KeyMessages {
public:
    std::string translateText(std::string_view text) const override { return std::string(text); }
    void messageRep(std::string_view message) override {
        m_reported = true;
        say(message);
    }
    bool reported() const { return m_reported; }

private:
    bool m_reported = false;
};

struct Arguments {
    std::optional<std::string> keyFile;
    std::string command;
    std::vector<std::string> operands;
    bool showValues = false;
};

// The arguments, or nullopt with `problem` saying what is wrong with them
// (empty when the usage alone says it: none given, or asked for).
std::optional<Arguments> parse(int argc, char** argv, std::string& problem) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--key-file") {
            if (i + 1 >= argc) {
                problem = "--key-file takes the path of a key file";
                return std::nullopt;
            }
            args.keyFile = argv[++i];
        } else if (a.starts_with("--key-file=")) {
            args.keyFile = std::string(a.substr(11));
        } else if (a == "--show-values") {
            args.showValues = true;
        } else if (a == "-h" || a == "--help") {
            return std::nullopt;
        } else if (a.starts_with("--")) {
            problem = "unknown option " + std::string(a);
            return std::nullopt;
        } else if (args.command.empty()) {
            args.command = std::string(a);
        } else {
            args.operands.emplace_back(a);
        }
    }
    const std::size_t wanted = (args.command == "add" || args.command == "remove") ? 1 : 0;
    const bool known = args.command == "init" || args.command == "list" || args.command == "add" ||
                       args.command == "remove" || args.command == "passwd";
    if (!known) {
        if (!args.command.empty()) problem = "unknown command " + args.command;
        return std::nullopt;
    }
    if (args.operands.size() != wanted) {
        problem = args.command + (wanted == 0 ? " takes no operand" : " takes one NAME");
        return std::nullopt;
    }
    if (args.showValues && args.command != "list") {
        problem = "--show-values goes with list only";
        return std::nullopt;
    }
    return args;
}

// A secret from the environment (then removed from it, so that nothing this
// process starts inherits it) or typed on the terminal.
std::optional<platform::Secret> secretFrom(const char* variable, std::string_view prompt) {
    if (auto secret = platform::linux_backing::takeSecretFromEnvironment(variable)) return secret;
    return platform::promptPassword(prompt);
}

// The rule of the window's password fields, for every password the tool
// takes: a longer one could never open a key book made in the window.
bool passwordAcceptable(const platform::Secret& password) {
    if (password.empty() || password.size() > keys::Login::kPasswordMaxLength) {
        say("a password has 1 to 8 characters");
        return false;
    }
    return true;
}

// A new password: from `variable`, or typed twice, the rule checked after the
// first entry. nullopt once what is wrong has been said (`missing` when there
// is none at all).
std::optional<platform::Secret> newPassword(const char* variable, std::string_view missing) {
    if (auto secret = platform::linux_backing::takeSecretFromEnvironment(variable)) {
        if (!passwordAcceptable(*secret)) return std::nullopt;
        return secret;
    }
    auto first = platform::promptPassword("New password: ");
    if (!first) {
        say(missing);
        return std::nullopt;
    }
    if (!passwordAcceptable(*first)) return std::nullopt;
    auto second = platform::promptPassword("Confirm: ");
    if (!second) {
        say(missing);
        return std::nullopt;
    }
    if (!(*first == *second)) {
        say("the confirmation differs from the new password; nothing changed");
        return std::nullopt;
    }
    return first;
}

platform::Secret upper(const platform::Secret& text) {
    std::string bytes = platform::upperAscii(text.view());
    platform::Secret out{bytes};
    platform::wipeMemory(bytes.data(), bytes.size());
    return out;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}

struct Session {
    TerminalMessages messages;
    platform::linux_backing::MonitorAreaFile link{platform::linux_backing::monitorAreaPath()};
    keys::MonitorInterface monitor{link};
    keys::MonitorFields fields;
    std::optional<keys::KeyFile> keyFile;
    std::optional<keys::Login> login;

    explicit Session(const Arguments& args) {
        monitor.refresh(fields, true);
        std::string path = args.keyFile ? *args.keyFile
                                        : keys::KeyFileLocation::resolve(fields.tgdPresent,
                                                                         keys::KeyFileLocation::programDirectory());
        keyFile.emplace(path, messages, &monitor);
        keyFile->setMonitorPresent(fields.tgdPresent);
        login.emplace(*keyFile, messages);
    }

    // The login of a command-line run: no factory password, one attempt. The
    // password that opened the key file, upper-cased, or nullopt once the
    // reason was said.
    std::optional<platform::Secret> logIn(std::string_view prompt = "Password: ") {
        // Asking for a password that nothing can check would only mislead.
        struct stat st {};
        if (::stat(keyFile->path().c_str(), &st) != 0 && errno == ENOENT) {
            say("Missing Keys File ! " + keyFile->path() + " (tessaro-keys init makes one)");
            return std::nullopt;
        }
        auto password = secretFrom("TESSARO_PASSWORD", prompt);
        if (!password) {
            say("no password: set TESSARO_PASSWORD or run on a terminal");
            return std::nullopt;
        }
        if (!passwordAcceptable(*password)) return std::nullopt;
        platform::Secret up = upper(*password);
        if (login->okBtnClick(up.view(), keys::Login::Sender::None)) {
            const std::string warning = keys::PosixKeyFileStorage::openToOthersWarning(keyFile->path());
            if (!warning.empty()) say(warning);
            return up;
        }
        if (!messages.reported()) say("Wrong Password !");
        return std::nullopt;
    }
};

// Says that a change did not reach the key file, which keeps what it held.
int keyFileNotWritten(const Session& s) {
    say("the key file could not be written: " + s.keyFile->path() + " (nothing changed)");
    return kExitFailure;
}

int runInit(Session& s) {
    auto password = newPassword("TESSARO_PASSWORD", "no password: set TESSARO_PASSWORD or run on a terminal");
    if (!password) return kExitFailure;
    platform::Secret up = upper(*password);
    const std::string& path = s.keyFile->path();
    // The default place in the user's data directory may not exist yet.
    if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        for (std::size_t i = 1; i <= dir.size(); ++i) {
            if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
        }
    }
    switch (keys::createKeyFile(path, up.view())) {
    case keys::CreateResult::Created:
        std::printf("created key file %s\n", path.c_str());
        return kExitOk;
    case keys::CreateResult::AlreadyExists:
        say("a key file is already there: " + path + " (nothing changed)");
        return kExitFailure;
    case keys::CreateResult::NotWritten:
        break;
    }
    say("cannot create the key file " + path);
    return kExitFailure;
}

// A name or value as a terminal line may show it: control characters (a
// forged key book can hold any byte) as \n, \r or \xNN, so that they never
// move the cursor, change the terminal's state or make one key look like two.
std::string printable(std::string_view text) { return platform::escapedControls(text); }

int runList(Session& s, bool showValues) {
    if (!s.logIn()) return kExitFailure;
    if (!s.keyFile->recordsReadAsKeys())
        say("warning: the key records do not read as keys under this password; it may be the wrong one of two "
            "that pass the key file's check (the keys below would then be garbage), and no change is made "
            "with it");
    for (const keys::KeyRecord& record : s.keyFile->records()) {
        if (showValues)
            std::printf("%s  %s\n", printable(record.name).c_str(), printable(trimmed(record.value.view())).c_str());
        else
            std::printf("%s\n", printable(trimmed(record.name)).c_str());
    }
    return kExitOk;
}

std::optional<platform::Secret> keyValue() { return platform::linux_backing::secretFromInput("Key value: ", 1024); }

int runAdd(Session& s, const std::string& rawName) {
    const std::string name = platform::upperAscii(rawName);
    if (name.empty() || name.size() > keys::kNameSize || name.front() == '@') {
        say("a key name has 1 to 8 characters and does not begin with \"@\"");
        return kExitUsage;
    }
    if (!s.logIn()) return kExitFailure;
    if (!keys::addEnabled(static_cast<int>(s.keyFile->records().size()))) {
        say("the key book is full (" + std::to_string(keys::KeyFile::kCapacity) + " keys); nothing changed");
        return kExitFailure;
    }
    auto value = keyValue();
    if (!value) {
        say("no key value given");
        return kExitFailure;
    }
    platform::Secret up = upper(*value);
    if (!keys::newKeyAcceptable(name, up.view())) {
        say("a key value has 4 to 16 characters; nothing changed");
        return kExitFailure;
    }
    switch (s.keyFile->appendKey(name, up.view())) {
    case keys::AppendResult::Added:
        std::printf("added key %s\n", name.c_str());
        return kExitOk;
    case keys::AppendResult::AlreadyThere:
        say("Key already exist !");
        return kExitFailure;
    case keys::AppendResult::WrongPassword:
        say("Wrong Password ! (the key records do not read as keys under it; nothing changed)");
        return kExitFailure;
    case keys::AppendResult::NotWritten:
        break;
    }
    return keyFileNotWritten(s);
}

int runRemove(Session& s, const std::string& rawName) {
    const std::string name = platform::upperAscii(rawName);
    if (name.empty() || name.size() > keys::kNameSize) {
        say("a key name has 1 to 8 characters");
        return kExitUsage;
    }
    if (!s.logIn()) return kExitFailure;
    switch (s.keyFile->removeKey(keys::padded(name, keys::kNameSize))) {
    case keys::RemoveResult::Removed:
        std::printf("removed key %s\n", name.c_str());
        return kExitOk;
    case keys::RemoveResult::NotFound:
        say("no key named " + name + " (nothing changed)");
        return kExitFailure;
    case keys::RemoveResult::WrongPassword:
        say("Wrong Password ! (the key records do not read as keys under it; nothing changed)");
        return kExitFailure;
    case keys::RemoveResult::NotWritten:
        break;
    }
    return keyFileNotWritten(s);
}

int runPasswd(Session& s) {
    const std::optional<platform::Secret> old = s.logIn("Old password: ");
    if (!old) return kExitFailure;
    const platform::Secret& oldUp = *old;
    auto fresh = newPassword("TESSARO_NEW_PASSWORD", "no new password: set TESSARO_NEW_PASSWORD or run on a terminal");
    if (!fresh) return kExitFailure;
    platform::Secret freshUp = upper(*fresh);
    if (!keys::Login::changeOkEnabled(oldUp.view(), freshUp.view(), freshUp.view())) {
        say("the new password must differ from the old one; nothing changed");
        return kExitFailure;
    }
    switch (s.login->changePassword(oldUp.view(), freshUp.view())) {
    case keys::PasswordChangeResult::Changed:
        std::printf("password changed\n");
        return kExitOk;
    case keys::PasswordChangeResult::WrongOldPassword:
        return kExitFailure;  // "Wrong Password !" was said
    case keys::PasswordChangeResult::NotWritten:
        break;
    }
    return keyFileNotWritten(s);
}

}  // namespace

int main(int argc, char** argv) {
    // Passwords and key values pass through this process: no core dump.
    platform::linux_backing::keepSecretsOutOfDumps();
    for (int i = 1; i < argc; ++i)
        if (const auto option = platform::standardOption(argv[i])) return platform::answerStandardOption(*option, "tessaro-keys", kUsage);
    std::string problem;
    std::optional<Arguments> args = parse(argc, argv, problem);
    if (!args) {
        // With nothing to go on the usage is the answer; a slip in a command
        // line gets one line that says what is wrong.
        if (problem.empty())
            std::fputs(kUsage.data(), stderr);
        else
            say(problem + " (tessaro-keys --help shows the usage)");
        return kExitUsage;
    }
    Session session(*args);
    // With the monitor, a user who is not privileged never opens the key book
    // or changes the password: the main window hides both for him.
    if (session.fields.tgdPresent && !session.fields.tgdPrivileged) {
        say("the key book is open to privileged Tollgard users only");
        return kExitFailure;
    }
    if (args->command == "init") return runInit(session);
    if (args->command == "list") return runList(session, args->showValues);
    if (args->command == "add") return runAdd(session, args->operands[0]);
    if (args->command == "remove") return runRemove(session, args->operands[0]);
    return runPasswd(session);
}
