// tollgard: the stand-in for the resident security monitor. It logs a user
// on by writing the monitor's data area into a file that only its owner can
// read, and logs off by removing that file.
//
//   tollgard logon [--group G] [--privileged] [--group-valid|--no-group-valid]
//                  [--area-file FILE] [--comm-area FILE]
//   tollgard logoff [--area-file FILE]
//   tollgard status [--area-file FILE]
//
// The user's key word is a secret and never an argument: it comes from
// TOLLGARD_KEY_WORD, or as one line on standard input (typed without echo on
// a terminal), in decimal or as 0x followed by hex digits. --comm-area names a
// file of exactly 4096 bytes that becomes the driver's communication area;
// without it that area is all zero. The area file is TOLLGARD_AREA, or
// $XDG_RUNTIME_DIR/tollgard.area, or /run/user/<uid>/tollgard.area.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/MonitorAreaFormat.h"
#include "platform/StandardOptions.h"
#include "platform/ToolExitCode.h"
#include "platform/linux/MonitorAreaFile.h"
#include "platform/linux/SecretInput.h"
#include "platform/linux/UniqueFd.h"

namespace {

namespace area = platform::monitor_area;
using platform::linux_backing::UniqueFd;

using enum platform::ExitCode;

constexpr std::string_view kUsage =
    "usage: tollgard logon [--group G] [--privileged] [--group-valid|--no-group-valid]\n"
    "                      [--area-file FILE] [--comm-area FILE]\n"
    "       tollgard logoff [--area-file FILE]\n"
    "       tollgard status [--area-file FILE]\n"
    "The key word comes from TOLLGARD_KEY_WORD or one line on standard input.\n";

void say(const std::string& text) { std::fprintf(stderr, "tollgard: %s\n", text.c_str()); }

struct Arguments {
    std::string command;
    std::string areaFile;
    std::optional<std::string> commArea;
    unsigned group = 0;
    bool privileged = false;
    bool groupValid = true;
};

std::optional<unsigned> number(std::string_view text, unsigned limit) {
    unsigned value = 0;
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || value > limit) return std::nullopt;
    return value;
}

std::optional<Arguments> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Arguments args;
    args.command = argv[1];
    if (args.command != "logon" && args.command != "logoff" && args.command != "status") return std::nullopt;
    args.areaFile = platform::linux_backing::monitorAreaPath();
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--area-file") {
            auto v = value();
            if (!v || v->empty()) return std::nullopt;
            args.areaFile = *v;
        } else if (args.command != "logon") {
            return std::nullopt;
        } else if (a == "--group") {
            auto v = value();
            auto g = v ? number(*v, 15) : std::nullopt;
            if (!g) return std::nullopt;
            args.group = *g;
        } else if (a == "--privileged") {
            args.privileged = true;
        } else if (a == "--group-valid") {
            args.groupValid = true;
        } else if (a == "--no-group-valid") {
            args.groupValid = false;
        } else if (a == "--comm-area") {
            auto v = value();
            if (!v) return std::nullopt;
            args.commArea = *v;
        } else {
            return std::nullopt;
        }
    }
    return args;
}

std::optional<std::uint16_t> keyWord() {
    std::optional<platform::Secret> text = platform::linux_backing::takeSecretFromEnvironment("TOLLGARD_KEY_WORD");
    if (!text) text = platform::linux_backing::secretFromInput("Key word: ", 16);
    if (!text) return std::nullopt;
    auto value = number(text->view(), 0xFFFF);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

bool readCommArea(const std::string& path, std::uint8_t* into) {
    // O_NONBLOCK: a FIFO at the name is refused below rather than waited on.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        say("cannot read the communication area " + path + ": " + std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != area::kCommAreaSize) {
        say("the communication area " + path + " must be a file of exactly 4096 bytes");
        return false;
    }
    auto got = platform::linux_backing::readFullAt(fd.get(), into, area::kCommAreaSize, 0);
    if (!got.ok() || got.bytes != area::kCommAreaSize) {
        say("cannot read the communication area " + path);
        return false;
    }
    return true;
}

int logon(const Arguments& args) {
    std::optional<std::uint16_t> word = keyWord();
    if (!word) {
        say("no key word: set TOLLGARD_KEY_WORD or give it on standard input (0 to 65535, or 0x0000 to 0xFFFF)");
        return kExitUsage;
    }
    std::vector<std::uint8_t> image(area::kSegmentSize, 0);
    std::uint8_t* data = image.data() + area::kDefaultDataOffset;
    area::writeWord(data + area::kKeyWordOffset, *word);
    data[area::kGroupValidOffset] = args.groupValid ? area::kGroupValidBit : 0;
    data[area::kGroupOffset] = static_cast<std::uint8_t>(args.group);
    data[area::kFlagsOffset] = args.privileged ? area::kPrivilegeBit : 0;
    area::writeWord(image.data() + area::kCommAreaPointerOffset,
                    static_cast<std::uint16_t>(area::kDefaultCommAreaOffset + area::kCommAreaBias));
    if (args.commArea && !readCommArea(*args.commArea, image.data() + area::kDefaultCommAreaOffset)) {
        platform::wipeMemory(image.data(), image.size());  // it holds the key word already
        return kExitFailure;
    }

    int error = 0;
    auto result = platform::linux_backing::writeMonitorAreaFile(args.areaFile, area::kDefaultSegment,
                                                                area::kDefaultDataOffset, image, error);
    platform::wipeMemory(image.data(), image.size());
    if (result != platform::linux_backing::AreaWriteResult::Written) {
        say("cannot write " + args.areaFile + ": " + std::strerror(error) +
            (result == platform::linux_backing::AreaWriteResult::CannotCreate ? " (set TOLLGARD_AREA?)" : ""));
        return kExitFailure;
    }
    std::printf("logged on: group %u%s (%s)\n", args.group, args.privileged ? ", privileged" : "",
                args.areaFile.c_str());
    return kExitOk;
}

int logoff(const Arguments& args) {
    if (::unlink(args.areaFile.c_str()) != 0) {
        int saved = errno;
        if (saved == ENOENT) {
            std::printf("no user was logged on (%s)\n", args.areaFile.c_str());
            return kExitOk;
        }
        say("cannot remove " + args.areaFile + ": " + std::strerror(saved));
        return kExitFailure;
    }
    std::printf("logged off (%s)\n", args.areaFile.c_str());
    return kExitOk;
}

// What the monitor holds for the user, asked as every caller asks it: the
// request, then the data area the answer points at.
int status(const Arguments& args) {
    platform::linux_backing::MonitorAreaFile link(args.areaFile);
    platform::RegisterRecord regs;
    regs.ax = area::kRequestAx;
    const std::uint8_t* data =
        link.callTgd(regs) && regs.ax == area::kAnswerAx ? link.mapRealPtr(regs.es, regs.di) : nullptr;
    if (data == nullptr) {
        std::printf("no user logged on (%s)\n", args.areaFile.c_str());
        return kExitFailure;
    }
    const bool privileged = (data[area::kFlagsOffset] & area::kPrivilegeBit) != 0;
    const bool groupValid = (data[area::kGroupValidOffset] & area::kGroupValidBit) != 0;
    // A privileged user has no group; an unprivileged one without a valid
    // group byte counts as group 15, the most restricted.
    const unsigned group = privileged ? 0U : groupValid ? data[area::kGroupOffset] : 15U;
    std::printf("user logged on (%s)\nprivileged: %s\ngroup: %u\n", args.areaFile.c_str(),
                privileged ? "yes" : "no", group);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (const auto option = platform::standardOption(argv[i])) return platform::answerStandardOption(*option, "tollgard", kUsage);
    std::optional<Arguments> args = parse(argc, argv);
    if (!args) {
        std::fputs(kUsage.data(), stderr);
        return kExitUsage;
    }
    if (args->command == "logon") return logon(*args);
    if (args->command == "logoff") return logoff(*args);
    return status(*args);
}
