/*
 * Checks what a program session does over its lifetime, once with a monitor that answers and once
 * without. Constructing it signals the driver, asks the monitor, has the key file path resolved
 * from that answer, and fills the shared program state; destroying it signals the driver again.
 * The doubles record the calls, so their order and number can be compared.
 */
#include "program/core/ProgramMessages.h"
#include "program/core/ProgramSession.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

class RecordingDriver final : public platform::DriverSignal {
public:
    std::vector<std::string> signals;
    void programStarted() override { signals.emplace_back("started"); }
    void programEnded() override { signals.emplace_back("ended"); }
};

// A monitor that answers with a data area at 1000:0000.
class AnsweringMonitor final : public platform::MonitorLink {
public:
    bool present = true;
    std::array<std::uint8_t, 256> area{};
    bool callTgd(platform::RegisterRecord& regs) override {
        // Without a monitor the registers stay as they came in and the call still returns true, so
        // absence has to be read from the registers, not from the result.
        if (present && regs.ax == 0xB161) {
            regs.ax = 0x61B1;
            regs.es = 0x1000;
            regs.di = 0;
        }
        return true;
    }
    std::uint8_t* mapRealPtr(std::uint16_t segment, std::uint16_t offset) override {
        // The offset is not checked against the 256 bytes of the area, so callers must stay within
        // it.
        return present && segment == 0x1000 ? area.data() + offset : nullptr;
    }
};

struct SessionCase {
    const char* name;
    bool monitorPresent;
};

class ProgramSessionSteps : public ::testing::TestWithParam<SessionCase> {};

TEST_P(ProgramSessionSteps, SignalTheDriverAndSetTheProgramWideValues) {
    core::MessageCatalogue catalogue;
    core::MessageReporter reporter;
    core::ProgramMessages messages(catalogue, reporter);
    keys::KeyFile keyFile({}, messages);
    AnsweringMonitor link;
    link.present = GetParam().monitorPresent;
    // The low byte comes first: 0x34 at 9 and 0x12 at 10 are read as the word 0x1234.
    link.area[9] = 0x34;
    link.area[10] = 0x12;
    link.area[71] = 0x02;
    link.area[92] = 6;
    keys::MonitorInterface monitor(link);
    RecordingDriver driver;
    core::ProgramState state;
    state.MethodCmb = 0;
    std::vector<bool> resolvedWith;
    {
        // The inner block bounds the session's life, so that its end can be observed. The resolver
        // notes each call, which shows that it ran exactly once and was told whether the monitor
        // is there.
        core::ProgramSession session(driver, &monitor, keyFile, state, [&](bool present) {
            resolvedWith.push_back(present);
            return std::string(present ? "/etc/brume/keys.dat" : "/opt/tessaro/KEYS.DAT");
        });
        EXPECT_EQ(driver.signals, std::vector<std::string>{"started"});
        EXPECT_EQ(state.monitor.tgdPresent, GetParam().monitorPresent);
        EXPECT_EQ(state.TgdKeyRad, GetParam().monitorPresent);
        EXPECT_EQ(resolvedWith, std::vector<bool>{GetParam().monitorPresent});
        // The resolved path must reach both the key file object and the state, or the two would
        // work on different files.
        EXPECT_EQ(keyFile.path(), state.KeyFilePath);
        EXPECT_EQ(state.MethodCmb, static_cast<int>(core::Method::kBlowfish));
        if (GetParam().monitorPresent) {
            EXPECT_EQ(state.monitor.tgdKeyWord, 0x1234);
            EXPECT_EQ(state.monitor.tgdGroup, 6);
            EXPECT_EQ(state.KeyFilePath, "/etc/brume/keys.dat");
        } else {
            EXPECT_EQ(state.KeyFilePath, "/opt/tessaro/KEYS.DAT");
        }
    }
    // The second signal comes from the destructor, so it can be checked only after the block has
    // closed.
    EXPECT_EQ(driver.signals, (std::vector<std::string>{"started", "ended"}));
}

INSTANTIATE_TEST_SUITE_P(Monitor, ProgramSessionSteps,
                         ::testing::Values(SessionCase{"Present", true}, SessionCase{"Absent", false}),
                         testsupport::caseName);

}  // namespace
