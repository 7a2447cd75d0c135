// The set of exempt processes on its own: bounded, and a full set makes room
// by dropping the processes that have ended.
#include "driver/ExemptProcesses.h"

#include <gtest/gtest.h>

#include "tests/driver/DriverFixtures.h"

namespace {

using driver::ExemptProcesses;
using drivertest::FakeProcesses;

// One ended process is enough to free a place: 5000 is refused while every number in the set is
// live, and accepted once 117 is marked as ended.
TEST(ExemptProcesses, AFullSetTakesANewProcessOnlyInPlaceOfAnEndedOne) {
    FakeProcesses processes;
    ExemptProcesses set(processes);
    for (std::uint32_t pid = 100; pid < 100 + ExemptProcesses::kMaxProcesses; ++pid) ASSERT_TRUE(set.add(pid));
    EXPECT_FALSE(set.add(5000)) << "full";
    EXPECT_EQ(set.processes().size(), ExemptProcesses::kMaxProcesses);

    processes.ended.insert(117);
    EXPECT_TRUE(set.add(5000));
    // Starts as true, so the check for false below passes only if contains() writes the flag
    // itself.
    bool dropped = true;
    EXPECT_TRUE(set.contains(5000, dropped));
    EXPECT_FALSE(dropped);
    EXPECT_FALSE(set.contains(117, dropped));
    EXPECT_FALSE(dropped) << "117 was dropped to make room, not now";
    EXPECT_EQ(set.processes().size(), ExemptProcesses::kMaxProcesses);
}

TEST(ExemptProcesses, AReusedNumberIsANewProcess) {
    FakeProcesses processes;
    ExemptProcesses set(processes);
    processes.startTimes[7] = 10;
    EXPECT_TRUE(set.add(7));
    EXPECT_FALSE(set.add(7)) << "the same process again";
    processes.startTimes[7] = 11;
    EXPECT_TRUE(set.add(7)) << "a new process under the number starts its own exemption";
    bool dropped = true;
    EXPECT_TRUE(set.contains(7, dropped));
    EXPECT_TRUE(set.remove(7));
    EXPECT_FALSE(set.remove(7));
    // A single remove had to empty the set, so the entry made at start time 10 did not linger
    // beside the one made at 11.
    EXPECT_TRUE(set.empty());
}

}  // namespace
