/*
 * Calls the driver through onInterrupt with registers and a machine that answers memory reads,
 * then checks the outcome, the registers and the driver's state. The first tests send control
 * requests for status, switching and loading an area; a call is either consumed or passed on to
 * the handlers below. Later tests watch DOS program starts and return codes: the fake machine's
 * current program segment decides who is calling, the started name is remembered per machine, and
 * starting a shell may be refused. The last test changes state flags from several threads.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "driver/Driver.h"
#include "driver/DriverTexts.h"
#include "tests/driver/DriverFixtures.h"
#include "tests/support/CaseName.h"

namespace {

using driver::StateFlag;
using drivertest::AreaBuilder;
using drivertest::DriverHarness;
using platform::ControlOutcome;
using platform::RegisterRecord;

RegisterRecord withAx(std::uint16_t ax) {
    // The registers get differing values, so a change to one of them shows up when the whole
    // record is compared.
    RegisterRecord regs;
    regs.ax = ax;
    regs.bx = 0x1111;
    regs.cx = 0x2222;
    regs.dx = 0x3344;
    regs.si = 0x5555;
    regs.di = 0x6666;
    regs.es = 0x7777;
    return regs;
}

ControlOutcome call(driver::Driver& driver, RegisterRecord& regs) {
    // The block is empty, so this suits only requests that need no memory behind an address.
    platform::ChannelMachine machine(regs, {});
    return driver.onInterrupt(regs, machine);
}

TEST(ControlService, StatusAnswersTheServiceState) {
    DriverHarness h;
    RegisterRecord regs = withAx(driver::kStatusRequest);
    ASSERT_EQ(call(h.driver, regs), ControlOutcome::Consumed);
    RegisterRecord expected = withAx(0x3355);
    // The answer fills BX, CX and DH with fixed values and DL with the state; SI, DI and ES must
    // come back as sent.
    expected.bx = 0x03F3;
    expected.cx = 0x1000;
    expected.dx = 0x3300;  // DL 0x00: off after start-up without the monitor
    EXPECT_EQ(regs, expected);

    RegisterRecord on = withAx(driver::kSwitchRequest);
    // BH is 1 to show that only BL is looked at.
    on.bx = 0x0100;  // BL 0
    ASSERT_EQ(call(h.driver, on), ControlOutcome::Consumed);
    EXPECT_EQ(on, [] {
        RegisterRecord r = withAx(driver::kSwitchRequest);
        r.bx = 0x0100;
        return r;
    }());
    regs = withAx(driver::kStatusRequest);
    (void)call(h.driver, regs);
    EXPECT_EQ(regs.dl(), 0xFF);
}

// A request that comes over the control channel without a block has no
// memory behind any address: the program-start and return-code watches read
// nothing (under the sanitizers, a null pointer passed to memchr stopped the
// run here).
TEST(ControlService, ProgramWatchRequestsWithoutABlockReadNothingAndPassOn) {
    for (const std::uint16_t ax :
         {std::uint16_t{0x4B00}, std::uint16_t{0x4B01}, std::uint16_t{0x4B03}, std::uint16_t{0x4D00}}) {
        DriverHarness h;
        RegisterRecord regs = withAx(ax);
        EXPECT_EQ(call(h.driver, regs), ControlOutcome::PassedOn) << std::hex << ax;
    }
}

TEST(ControlService, SwitchWithOtherBlSwitchesOffAndSwitchOffIsPassedOn) {
    DriverHarness h;
    RegisterRecord on = withAx(driver::kSwitchRequest);
    on.bx = 0;
    (void)call(h.driver, on);
    ASSERT_TRUE(h.driver.flags().test(StateFlag::Active));

    RegisterRecord other = withAx(driver::kSwitchRequest);
    // BL 0 switches on, so this 1 switches off what the call above switched on.
    other.bx = 1;
    EXPECT_EQ(call(h.driver, other), ControlOutcome::Consumed);
    EXPECT_FALSE(h.driver.flags().test(StateFlag::Active));

    (void)call(h.driver, on);
    RegisterRecord off = withAx(driver::kSwitchOffRequest);
    EXPECT_EQ(call(h.driver, off), ControlOutcome::PassedOn);  // the handlers below see it too
    EXPECT_EQ(off, withAx(driver::kSwitchOffRequest));
    EXPECT_FALSE(h.driver.flags().test(StateFlag::Active));
}

TEST(ControlService, SetAreaLoadsTheBlockAtSiDi) {
    DriverHarness h;
    AreaBuilder area;
    area.keyText("K").app(0, "");
    RegisterRecord regs = drivertest::setAreaRegisters();
    // The machine places the block at the address in SI:DI, where the driver looks for it.
    platform::ChannelMachine machine(regs, area.bytes);
    const RegisterRecord before = regs;
    EXPECT_EQ(h.driver.onInterrupt(regs, machine), ControlOutcome::Consumed);
    EXPECT_EQ(regs, before);
    EXPECT_TRUE(h.driver.flags().test(StateFlag::Active));

    // A full-sized block with a wrong mark switches the service off, unlike the short block in the
    // next test.
    area.mark("NotMark!");
    platform::ChannelMachine second(regs, area.bytes);
    (void)h.driver.onInterrupt(regs, second);
    EXPECT_FALSE(h.driver.flags().test(StateFlag::Active));
}

TEST(ControlService, SetAreaWithAShortBlockChangesNothing) {
    DriverHarness h;
    AreaBuilder area;
    area.app(0, "");
    h.load(area);
    ASSERT_TRUE(h.driver.flags().test(StateFlag::Active));
    RegisterRecord regs = drivertest::setAreaRegisters();
    // A hundred bytes are too few for an area. The request is still consumed, but the old state
    // stays, so an incomplete block does not switch off a running service.
    platform::ChannelMachine machine(regs, std::span<const std::uint8_t>(area.bytes).first(100));
    EXPECT_EQ(h.driver.onInterrupt(regs, machine), ControlOutcome::Consumed);
    EXPECT_TRUE(h.driver.flags().test(StateFlag::Active));
}

TEST(ControlService, SwitchOnWorksWhateverTheAreaHolds) {
    DriverHarness h;
    AreaBuilder bad;
    bad.mark("XXXXXXXX");
    h.load(bad);
    RegisterRecord on = withAx(driver::kSwitchRequest);
    on.bx = 0;
    (void)call(h.driver, on);
    EXPECT_TRUE(h.driver.flags().test(StateFlag::Active));
}

TEST(ControlService, OtherCallsPassUntouched) {
    DriverHarness h;
    for (const std::uint16_t ax : std::to_array<std::uint16_t>({0x0000, 0xB198, 0xB19D, 0x4B05, 0x3D00})) {
        RegisterRecord regs = withAx(ax);
        EXPECT_EQ(call(h.driver, regs), ControlOutcome::PassedOn) << std::hex << ax;
        EXPECT_EQ(regs, withAx(ax));
    }
}

TEST(ChannelMachine, ReadsOnlyTheCarriedBlock) {
    std::array<std::uint8_t, 16> block{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    RegisterRecord regs;
    regs.si = 0x0100;
    regs.di = 0x0004;  // linear 0x1004
    // A linear address is the segment times 16 plus the offset, so the block covers 0x1004 to
    // 0x1013.
    platform::ChannelMachine machine(regs, block);
    EXPECT_EQ(machine.readable(0x0100, 0x0004, 16).size(), 16U);
    // Only 0x1010 to 0x1013 are left of the block, so the answer is cut to four bytes.
    EXPECT_EQ(machine.readable(0x0101, 0x0000, 100).size(), 4U);  // linear 0x1010
    EXPECT_TRUE(machine.readable(0x0101, 0x0004, 1).empty());     // linear 0x1014: past the end
    // 0x100A lies six bytes into the block, which leaves ten and makes 7 the first.
    const auto inner = machine.readable(0x0100, 0x000A, 100);
    ASSERT_EQ(inner.size(), 10U);
    EXPECT_EQ(inner[0], 7);
    EXPECT_TRUE(machine.readable(0x00FF, 0x0000, 4).empty());
}

// ------------------------------------------------------- program watches

// A DOS machine: memory by linear address, and the PSP of its current
// program.
class DosMachine final : public platform::CallingMachine {
public:
    // Keyed by the linear start address of each piece. A read finds a piece only by that exact
    // start, so a test must put memory just where the driver will read.
    std::map<std::uint32_t, std::vector<std::uint8_t>> memory;
    // Empty means that the machine cannot be asked for its current program.
    std::optional<std::uint16_t> psp;
    std::uint32_t id = 7;

    void put(std::uint16_t segment, std::uint16_t offset, std::vector<std::uint8_t> bytes) {
        memory[(static_cast<std::uint32_t>(segment) << 4) + offset] = std::move(bytes);
    }
    void putText(std::uint16_t segment, std::uint16_t offset, std::string_view text) {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        bytes.push_back(0);
        put(segment, offset, std::move(bytes));
    }
    // A PSP whose parent field names `parent`.
    void runs(std::uint16_t self, std::uint16_t parent) {
        psp = self;
        // The parent field is a word at offset 0x16, low byte first, so 0x0100 is stored as 00 01.
        // A program that is its own parent counts as the top-level shell.
        put(self, 0x16, {static_cast<std::uint8_t>(parent & 0xFF), static_cast<std::uint8_t>(parent >> 8)});
    }

    bool isSystemMachine() const override { return false; }
    std::uint32_t machineId() const override { return id; }
    std::span<const std::uint8_t> readable(std::uint16_t segment, std::uint16_t offset,
                                           std::size_t maxLength) override {
        const auto it = memory.find((static_cast<std::uint32_t>(segment) << 4) + offset);
        if (it == memory.end()) return {};
        return std::span<const std::uint8_t>(it->second).first(std::min(maxLength, it->second.size()));
    }
    std::optional<std::uint16_t> currentPsp() override { return psp; }
};

RegisterRecord programStart(std::uint8_t al) {
    RegisterRecord regs;
    regs.ax = static_cast<std::uint16_t>(0x4B00 | al);
    // For this call DOS takes the program path from DS:DX and the parameter block from ES:BX, so
    // tests put them at 0x2000:0 and 0x3000:0.
    regs.ds = 0x2000;
    regs.dx = 0x0000;
    regs.es = 0x3000;
    regs.bx = 0x0000;
    return regs;
}

struct GuardedMachine {
    DriverHarness h;
    DosMachine machine;

    // Loading the area switches the service on. The start is sent while the shell is current, so
    // that EDIT.EXE is recorded as the running program; making segment 0x0200 current afterwards
    // puts the application itself in the caller's place.
    explicit GuardedMachine(std::uint8_t appOptions, std::string_view appName = "EDIT.EXE") {
        AreaBuilder area;
        area.app(appOptions, appName);
        h.load(area);
        // The top-level shell starts the designated application.
        machine.runs(0x0100, 0x0100);
        machine.putText(0x2000, 0, "C:\\DOS\\EDIT.EXE");
        RegisterRecord regs = programStart(0);
        EXPECT_EQ(h.driver.onInterrupt(regs, machine), ControlOutcome::PassedOn);
        // From now on the application itself runs.
        machine.runs(0x0200, 0x0100);
    }
    ControlOutcome start(std::string_view path, RegisterRecord& regs) {
        machine.putText(0x2000, 0, path);
        regs = programStart(0);
        return h.driver.onInterrupt(regs, machine);
    }
};

TEST(ProgramWatches, RootShellRecordsTheStartedProgramAndTheReturnCodeClearsIt) {
    GuardedMachine g(1);
    EXPECT_EQ(g.h.driver.machineProgramName(7), "EDIT.EXE");
    EXPECT_TRUE(g.h.driver.flags().test(StateFlag::InRootShell));
    RegisterRecord regs;
    regs.ax = 0x4D00;
    // The application asks for a return code of its own: not the root shell.
    EXPECT_EQ(g.h.driver.onInterrupt(regs, g.machine), ControlOutcome::PassedOn);
    EXPECT_FALSE(g.h.driver.flags().test(StateFlag::InRootShell));
    // Segment 0x0200 has another program as its parent, so its request must not clear the recorded
    // name.
    EXPECT_EQ(g.h.driver.machineProgramName(7), "EDIT.EXE");
    g.machine.runs(0x0100, 0x0100);
    EXPECT_EQ(g.h.driver.onInterrupt(regs, g.machine), ControlOutcome::PassedOn);
    EXPECT_TRUE(g.h.driver.flags().test(StateFlag::InRootShell));
    // A return code asked for by the shell means that its program has ended, so the name is
    // dropped.
    EXPECT_EQ(g.h.driver.machineProgramName(7), "");
}

TEST(ProgramWatches, LongProgramNamesAreKnownByTheirFirstTwelveCharacters) {
    DriverHarness h;
    DosMachine machine;
    machine.runs(0x0100, 0x0100);
    // Both kinds of separator occur. The name after the last one is cut to twelve characters, the
    // length of an 8.3 name with its dot.
    machine.putText(0x2000, 0, "C:\\TOOLS/VERYLONGNAME.EXE");
    RegisterRecord regs = programStart(0);
    (void)h.driver.onInterrupt(regs, machine);
    EXPECT_EQ(h.driver.machineProgramName(7), "VERYLONGNAME");
}

struct GuardCase {
    const char* name;
    // With 3 the guard is on and with 1 it is off: the bit of value 2 makes the difference.
    std::uint8_t appOptions;
    const char* program;
    bool refused;
};

class ShellGuard : public testing::TestWithParam<GuardCase> {};

TEST_P(ShellGuard, KeepsTheDesignatedApplicationFromStartingAShell) {
    GuardedMachine g(GetParam().appOptions);
    RegisterRecord regs;
    const ControlOutcome outcome = g.start(GetParam().program, regs);
    if (GetParam().refused) {
        EXPECT_EQ(outcome, ControlOutcome::Consumed);
        // Error 5 with the carry flag set is how DOS reports access denied.
        EXPECT_EQ(regs.ax, 5);
        EXPECT_NE(regs.flags & RegisterRecord::kCarryFlag, 0);
    } else {
        EXPECT_EQ(outcome, ControlOutcome::PassedOn);
        EXPECT_EQ(regs.flags & RegisterRecord::kCarryFlag, 0);
    }
}

// Shells are recognised in other directories, without a directory and, for COMMAND, without the
// extension. Case counts, so the lower-case name passes.
INSTANTIATE_TEST_SUITE_P(Starts, ShellGuard,
                         testing::Values(GuardCase{"ShellPath", 3, "C:\\COMMAND.COM", true},
                                         GuardCase{"FourDos", 3, "D:\\UTIL\\4DOS.COM", true},
                                         GuardCase{"NDos", 3, "NDOS.COM", true},
                                         GuardCase{"ShortenedShellName", 3, "D:\\X\\COMMAND", true},
                                         GuardCase{"OtherProgram", 3, "C:\\DOS\\MEM.EXE", false},
                                         GuardCase{"GuardOff", 1, "C:\\COMMAND.COM", false},
                                         GuardCase{"LowerCaseIsAnotherName", 3, "d:\\command.com", false}),
                         testsupport::caseName);

TEST(ProgramWatches, RootShellMayStartAShell) {
    GuardedMachine g(3);
    g.machine.runs(0x0100, 0x0100);
    RegisterRecord regs;
    EXPECT_EQ(g.start("C:\\COMMAND.COM", regs), ControlOutcome::PassedOn);
    // The start is let through and replaces EDIT.EXE as the recorded program.
    EXPECT_EQ(g.h.driver.machineProgramName(7), "COMMAND.COM");
}

TEST(ProgramWatches, ShellGuardNeedsTheServiceOn) {
    GuardedMachine g(3);
    RegisterRecord off = withAx(driver::kSwitchOffRequest);
    (void)call(g.h.driver, off);
    RegisterRecord regs;
    EXPECT_EQ(g.start("C:\\COMMAND.COM", regs), ControlOutcome::PassedOn);
}

TEST(ProgramWatches, ShellPathComesFromTheNewProgramsEnvironment) {
    GuardedMachine g(3);
    // The environment at segment 0x4000, named by the parameter block at ES:BX.
    g.machine.put(0x3000, 0, {0x00, 0x40});
    // The zeros are appended one by one, because a zero inside a literal would end the string
    // there. An environment is a row of zero-terminated strings closed by an empty one.
    const std::string env = std::string("PATH=C:\\DOS") + '\0' + "COMSPEC=D:\\SHELLS\\MY.COM" + '\0' + '\0';
    g.machine.put(0x4000, 0, std::vector<std::uint8_t>(env.begin(), env.end()));
    RegisterRecord regs;
    EXPECT_EQ(g.start("D:\\SHELLS\\MY.COM", regs), ControlOutcome::Consumed);
    EXPECT_EQ(g.h.driver.shellPath(), "D:\\SHELLS\\MY.COM");
    // The next start without COMSPEC falls back to the default shell path.
    g.machine.put(0x4000, 0, {'A', '=', '1', 0, 0});
    // The path from the earlier start is not kept, so MY.COM no longer counts as a shell and may
    // run.
    EXPECT_EQ(g.start("D:\\SHELLS\\MY.COM", regs), ControlOutcome::PassedOn);
    EXPECT_EQ(g.h.driver.shellPath(), "C:\\COMMAND.COM");
}

TEST(ProgramWatches, EmptyAppNameMakesEveryProgramTheDesignatedOneForTheGuard) {
    GuardedMachine g(3, "");
    RegisterRecord regs;
    // The running program is still EDIT.EXE; the empty name in the area matches it.
    EXPECT_EQ(g.start("C:\\COMMAND.COM", regs), ControlOutcome::Consumed);
}

TEST(ProgramWatches, MachineThatCannotBeAskedIsNotInItsRootShell) {
    DriverHarness h;
    // The psp field stays unset, so the driver cannot tell who is calling and records nothing,
    // although the path is readable.
    DosMachine machine;
    machine.putText(0x2000, 0, "C:\\A.EXE");
    RegisterRecord regs = programStart(0);
    (void)h.driver.onInterrupt(regs, machine);
    EXPECT_FALSE(h.driver.flags().test(StateFlag::InRootShell));
    EXPECT_EQ(h.driver.machineProgramName(7), "");
}

// ------------------------------------------------------------ state flags

TEST(StateFlags, ConcurrentChangesKeepTheOtherBits) {
    driver::StateFlags flags;
    // Set before the threads start, this bit must survive their changes. An update that read the
    // byte and wrote it back in two steps could lose bits set in between.
    flags.set(StateFlag::MonitorPresent);
    std::atomic<bool> go{false};
    auto toggler = [&](StateFlag flag) {
        // Holding the threads back until all of them exist makes their changes overlap.
        while (!go) {
        }
        for (int i = 0; i < 20000; ++i) {
            flags.set(flag);
            flags.clear(flag);
        }
    };
    std::thread a(toggler, StateFlag::Active);
    std::thread b(toggler, StateFlag::InRootShell);
    std::thread c([&] {
        while (!go) {
        }
        for (int i = 0; i < 20000; ++i) flags.set(StateFlag::AppVerified);
    });
    go = true;
    a.join();
    b.join();
    c.join();
    // Each toggler ends with a clear, so only MonitorPresent and AppVerified remain, together
    // 0x42.
    EXPECT_EQ(flags.byte(), 0x40 | 0x02);
}

}  // namespace
