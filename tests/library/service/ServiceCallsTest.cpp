// The four service calls of libkorveld.so against a control server in this
// process whose handler answers as the driver's control service does.

#include "library/include/korveld.h"
#include "platform/linux/ControlChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

using platform::ChannelOutcome;
using platform::ControlAnswer;
using platform::ControlRequest;
using platform::linux_backing::ControlServer;

// Each test gets its own directory and control path, and the environment variable leads the
// library's calls there. SetUp starts no server, so a test that wants a service calls startService
// itself.
class ServiceCalls : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/kl386-service-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/control";
        ::setenv("KL386_CONTROL", m_path.c_str(), 1);
    }
    void TearDown() override {
        // The handler uses this fixture's members, and those declared after m_server are destroyed
        // before it. Ending the server here keeps a request from reaching them too late.
        m_server.reset();
        ::unsetenv("KL386_CONTROL");
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    // The owner is the user the server is told it belongs to; passing another user's id makes the
    // service one that the library must not find.
    void startService(uid_t owner = ::getuid()) {
        m_server = std::make_unique<ControlServer>(m_path, owner);
        ASSERT_EQ(m_server->claim(), ControlServer::ClaimResult::Claimed);
        ASSERT_TRUE(m_server->start([this](const ControlRequest& request) { return answer(request); }));
    }

    // The status, switch and set-area requests as the driver answers them.
    ControlAnswer answer(const ControlRequest& request) {
        // Guards the state that requests change, should the server call the handler from a thread
        // of its own.
        std::lock_guard lock(m_mutex);
        ControlAnswer out;
        out.outcome = ChannelOutcome::Consumed;
        // The answer starts as a copy of the request's registers, so a case sets only those it
        // changes.
        out.registers = request.registers;
        switch (request.registers.ax) {
        case 0xB199:
            out.registers.ax = 0x3355;
            out.registers.bx = 0x03F3;
            // 0x1000 is the 4096 that IS_TSR_ON is expected to return; DL below carries what
            // IS_TSR_ACTIVE returns.
            out.registers.cx = 0x1000;
            out.registers.setDl(m_active ? 0xFF : 0x00);
            break;
        case 0xB19C:
            // In the request, BL 0 means on and any other value off, the reverse of SET_TSR_ONOFF,
            // where 1 means on.
            m_active = request.registers.bl() == 0;
            break;
        case 0xB19B:
            m_areas.emplace_back(request.block.begin(), request.block.end());
            m_areaAddress = {request.registers.si, request.registers.di};
            // Setting an area also switches the service on, without a separate switch request.
            m_active = true;
            break;
        default:
            out.outcome = ChannelOutcome::PassedOn;
        }
        return out;
    }

    std::string m_dir;
    std::string m_path;
    std::unique_ptr<ControlServer> m_server;
    std::mutex m_mutex;
    bool m_active = false;
    std::vector<std::vector<std::uint8_t>> m_areas;
    std::pair<std::uint16_t, std::uint16_t> m_areaAddress{};
};

TEST_F(ServiceCalls, FindTheServiceAndItsState) {
    startService();
    EXPECT_EQ(IS_TSR_ON(), 4096);
    EXPECT_EQ(IS_TSR_ACTIVE(), 0x00);
    SET_TSR_ONOFF(1);
    EXPECT_EQ(IS_TSR_ACTIVE(), 0xFF);
}

TEST_F(ServiceCalls, WithoutAServiceNothingIsFoundAndNothingFails) {
    EXPECT_EQ(IS_TSR_ON(), 0);
    EXPECT_EQ(IS_TSR_ACTIVE(), 0);
    SET_TSR_ONOFF(1);
    // 44 bytes of head, the zero of the empty text at 44 and the end mark at 45. The size passed
    // below is larger than this array, so it is the mark that ends the copy.
    std::uint8_t block[46] = {0};  // a zero head, an empty text, no rule
    block[45] = 0xFF;
    // The result is 0 even though nobody received the block: 0 does not prove delivery, and 1
    // stands for a block that is null or does not fit.
    EXPECT_EQ(SET_POINTER_TO_REALMODE(block, 4096), 0);
}

TEST_F(ServiceCalls, ServiceOfAnotherUserIsNotFound) {
    startService(::getuid() + 1);
    EXPECT_EQ(IS_TSR_ON(), 0);
}

class SwitchMode : public ServiceCalls, public testing::WithParamInterface<std::pair<std::int16_t, std::uint16_t>> {};

TEST_P(SwitchMode, OnlyModeOneSwitchesOn) {
    startService();
    // Switched on first, so that a mode which was merely ignored would leave 0xFF and fail the
    // cases that expect 0x00.
    SET_TSR_ONOFF(1);
    SET_TSR_ONOFF(GetParam().first);
    EXPECT_EQ(IS_TSR_ACTIVE(), GetParam().second);
}

// gtest allows no minus sign in a test name, so -1 becomes ModeMinus1.
std::string switchModeName(const testing::TestParamInfo<SwitchMode::ParamType>& info) {
    return "Mode" + std::string(info.param.first < 0 ? "Minus" : "") + std::to_string(std::abs(info.param.first));
}

INSTANTIATE_TEST_SUITE_P(Modes, SwitchMode,
                         testing::Values(std::pair<std::int16_t, std::uint16_t>{1, 0xFF},
                                         std::pair<std::int16_t, std::uint16_t>{0, 0x00},
                                         std::pair<std::int16_t, std::uint16_t>{2, 0x00},
                                         std::pair<std::int16_t, std::uint16_t>{-1, 0x00}),
                         switchModeName);

TEST_F(ServiceCalls, SettingsBlockTravelsWithTheSetAreaRequest) {
    startService();
    std::vector<std::uint8_t> block(44, 0);  // a head of zero bytes is copied whole
    std::memcpy(block.data(), "RwTk3.00", 8);
    block[40] = 1;
    // The explicit length keeps the zero that ends the name; without it the string would stop
    // before that byte.
    for (char c : std::string("APP\0", 4)) block.push_back(static_cast<std::uint8_t>(c));
    for (char c : std::string("\x01" "C:\\DATA\0" "\x00" "C:\\DATA\\PUB\0", 22)) block.push_back(static_cast<std::uint8_t>(c));
    block.push_back(0xFF);
    block.push_back(0x77);  // past the end mark: not copied

    ASSERT_EQ(SET_POINTER_TO_REALMODE(block.data(), 4096), 0);
    ASSERT_EQ(m_areas.size(), 1u);
    const std::vector<std::uint8_t>& area = m_areas[0];
    ASSERT_EQ(area.size(), 4096u);
    EXPECT_TRUE(std::equal(block.begin(), block.end() - 1, area.begin()));
    // The block has 44 + 4 + 22 + 2 = 72 bytes, so this is byte 71, where the source has 0x77. The
    // area must hold zero there, as it is filled up to 4096 bytes.
    EXPECT_EQ(area[block.size() - 1], 0x00);
    EXPECT_EQ(m_areaAddress.second, 0);
    EXPECT_EQ(IS_TSR_ACTIVE(), 0xFF);
}

TEST_F(ServiceCalls, BlockThatDoesNotFitIsNotSent) {
    startService();
    // 44 bytes of head, then one rule and the end of the list, written into
    // place: GCC 12 warns wrongly (-Warray-bounds) about a vector insert at
    // the end once the thread-sanitizer build inlines it.
    std::vector<std::uint8_t> block(50, 'H');
    const std::array<std::uint8_t, 6> rule{'A', 0, 1, 'X', 0, 0xFF};
    std::copy(rule.begin(), rule.end(), block.begin() + 44);
    // The end mark is byte 49, so a size of 49 leaves it outside the block and the call is
    // refused; the full 50 passes below.
    EXPECT_EQ(SET_POINTER_TO_REALMODE(block.data(), static_cast<std::uint32_t>(block.size() - 1)), 1);
    EXPECT_EQ(SET_POINTER_TO_REALMODE(nullptr, 4096), 1);
    // Checked before the good call, as a refused block must not reach the service even in part.
    EXPECT_TRUE(m_areas.empty());
    EXPECT_EQ(SET_POINTER_TO_REALMODE(block.data(), static_cast<std::uint32_t>(block.size())), 0);
    EXPECT_EQ(m_areas.size(), 1u);
}

}  // namespace
