#pragma once
// Waits for something another thread or process brings about (a mount
// appearing, a thread reaching its wait), looking every 20 ms, so that a
// test waits for the event it needs rather than for a fixed time:
//
//     ASSERT_TRUE(testsupport::waitFor([&] { return isMountedAt(point); }));

#include <chrono>
#include <thread>

namespace testsupport {

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace testsupport
