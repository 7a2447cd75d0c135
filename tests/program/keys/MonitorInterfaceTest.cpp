#include "program/keys/MonitorInterface.h"

#include <gtest/gtest.h>

#include "tests/program/keys/KeyTestSupport.h"
#include "tests/support/CaseName.h"

namespace {

using keys::MonitorInterface;
using keystest::FakeMonitorLink;
namespace area = platform::monitor_area;

struct QueryCase {
    const char* name;
    bool privileged;
    std::uint8_t groupByte;
    bool groupValid;
    std::uint8_t expectedGroup;
};

class QueryTgd : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryTgd, GivesTheGroupAsTheProgramUsesIt) {
    const auto& c = GetParam();
    FakeMonitorLink link;
    link.logOn(0xA55A, c.groupByte, c.privileged, c.groupValid);
    MonitorInterface monitor(link);
    bool privileged = !c.privileged;
    std::uint16_t keyWord = 0;
    std::uint8_t group = 99;
    ASSERT_TRUE(monitor.queryTgd(privileged, keyWord, group));
    EXPECT_EQ(privileged, c.privileged);
    EXPECT_EQ(keyWord, 0xA55A);
    EXPECT_EQ(group, c.expectedGroup);
    ASSERT_EQ(link.requests.size(), 1u);
    EXPECT_EQ(link.requests[0], (platform::RegisterRecord{.ax = area::kRequestAx}));
}

INSTANTIATE_TEST_SUITE_P(
    Users, QueryTgd,
    ::testing::Values(QueryCase{"PrivilegedGetsGroupZero", true, 7, true, 0},
                      QueryCase{"PrivilegedWithoutValidGroupGetsZero", true, 7, false, 0},
                      QueryCase{"UserGetsHisGroup", false, 7, true, 7},
                      QueryCase{"GroupNotValidGivesFifteen", false, 7, false, 15},
                      QueryCase{"GroupZero", false, 0, true, 0}),
    testsupport::caseName);

struct AbsentCase {
    const char* name;
    std::function<void(FakeMonitorLink&)> breakIt;
};

class AbsentMonitor : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(AbsentMonitor, QueryFailsAndRaiseChangesNothing) {
    FakeMonitorLink link;
    link.logOn(0x1234, 5, true, true);
    GetParam().breakIt(link);
    MonitorInterface monitor(link);
    bool privileged = true;
    std::uint16_t keyWord = 0x7777;
    std::uint8_t group = 9;
    EXPECT_FALSE(monitor.queryTgd(privileged, keyWord, group));
    EXPECT_FALSE(privileged);
    EXPECT_EQ(group, 0);
    EXPECT_EQ(keyWord, 0x7777) << "the key word is left as it was";

    link.flags() = 0x01;
    EXPECT_FALSE(monitor.raiseTgdPrivilege());
    EXPECT_EQ(link.flags(), 0x01);
    EXPECT_FALSE(monitor.restoreTgdPrivilege());
    EXPECT_EQ(link.flags(), 0x01);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AbsentMonitor,
    ::testing::Values(AbsentCase{"NoAnswer", [](FakeMonitorLink& l) { l.present = false; }},
                      AbsentCase{"CallFails", [](FakeMonitorLink& l) { l.callWorks = false; }},
                      AbsentCase{"DataAreaNotMappable", [](FakeMonitorLink& l) { l.mappable = false; }}),
    testsupport::caseName);

class PrivilegeBracket : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(PrivilegeBracket, RestorePutsTheWholeByteBack) {
    FakeMonitorLink link;
    link.flags() = GetParam();
    MonitorInterface monitor(link);
    ASSERT_TRUE(monitor.raiseTgdPrivilege());
    EXPECT_EQ(link.flags(), GetParam() | area::kPrivilegeBit);
    ASSERT_TRUE(monitor.restoreTgdPrivilege());
    EXPECT_EQ(link.flags(), GetParam());
    ASSERT_EQ(link.requests.size(), 2u);
    EXPECT_EQ(link.requests[0], (platform::RegisterRecord{.ax = area::kRequestAx,
                                                          .bx = MonitorInterface::kRaisePrivilegeBx}));
    EXPECT_EQ(link.requests[1], (platform::RegisterRecord{.ax = area::kRequestAx}));
}

INSTANTIATE_TEST_SUITE_P(FlagBytes, PrivilegeBracket, ::testing::Values(0x00, 0x40, 0x01, 0xBF, 0xFF),
                         testsupport::numberedName("Flags"));

TEST(PrivilegeRestore, WithoutASavedByteWritesNothing) {
    FakeMonitorLink link;
    MonitorInterface monitor(link);
    link.flags() = 0x40;
    // A restore with nothing saved must not clear a privilege that another
    // log-on set.
    EXPECT_TRUE(monitor.restoreTgdPrivilege());
    EXPECT_EQ(link.flags(), 0x40);
    ASSERT_TRUE(monitor.raiseTgdPrivilege());
    ASSERT_TRUE(monitor.restoreTgdPrivilege());
    link.flags() = 0x22;
    EXPECT_TRUE(monitor.restoreTgdPrivilege()) << "second restore";
    EXPECT_EQ(link.flags(), 0x22);
}

TEST(MonitorRefresh, DecidesPresenceOnlyAtStartUp) {
    FakeMonitorLink link;
    link.logOn(0x0102, 3, false, true);
    MonitorInterface monitor(link);
    keys::MonitorFields fields;
    monitor.refresh(fields, true);
    EXPECT_TRUE(fields.tgdPresent);
    EXPECT_EQ(fields.tgdGroup, 3);
    EXPECT_EQ(fields.tgdKeyWord, 0x0102);

    link.logOn(0x0304, 4, false, true);
    link.present = false;
    monitor.refresh(fields, false);
    EXPECT_TRUE(fields.tgdPresent) << "later activations refresh the three outputs only";
    EXPECT_EQ(fields.tgdGroup, 0);
    EXPECT_FALSE(fields.tgdPrivileged);
}

}  // namespace
