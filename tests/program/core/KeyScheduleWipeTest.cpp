#include "program/core/KeyScheduleWipe.h"

#include <gtest/gtest.h>

namespace {

// The wipe is a real pass under the empty key: one that failed before the
// library built its schedule would leave the last key's in place.
TEST(KeyScheduleWipe, MakesAPassUnderAKeyOfNoSecret) {
    EXPECT_TRUE(core::wipeKeptBlowfishKey());
    EXPECT_TRUE(core::wipeKeptBlowfishKey());
}

}  // namespace
