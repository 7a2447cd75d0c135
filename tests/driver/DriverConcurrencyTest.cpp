// Served requests from several threads at once, while the control service
// loads areas and switches the service: every served file keeps its key,
// reads always see what the same thread wrote, and nothing deadlocks.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/driver/DriverFixtures.h"

namespace {

using drivertest::AreaBuilder;
using drivertest::Bytes;
using drivertest::DriverHarness;
using platform::FileRequest;

TEST(DriverConcurrency, ServedFilesStayConsistentWhileTheAreaChanges) {
    DriverHarness h;
    AreaBuilder area;
    area.keyText("KEY ONE").keyName("ONE").app(0, "").rules({{1, "C:\\"}});
    h.load(area);
    AreaBuilder other;
    other.keyText("KEY TWO").keyName("TWO").app(0, "").rules({{1, "C:\\"}});

    constexpr int kWorkers = 4;
    // Each worker's file is opened before the control thread starts, so all
    // of them are served with the first key whatever happens later.
    std::vector<FileRequest> files;
    for (int w = 0; w < kWorkers; ++w) {
        files.push_back(h.create("W" + std::to_string(w) + ".BIN", 100 + static_cast<std::uint32_t>(w)));
        ASSERT_TRUE(h.driver.isServed(files.back().systemFileNumber));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            FileRequest file = files[static_cast<std::size_t>(w)];
            Bytes model;
            std::uint32_t x = static_cast<std::uint32_t>(w) * 7919U + 1;
            for (int i = 0; i < 300; ++i) {
                x = x * 1103515245U + 12345U;
                const std::size_t at = (x >> 8) % (model.size() + 300);
                Bytes data(1 + (x >> 20) % 600, static_cast<std::uint8_t>(x));
                if (h.write(file, static_cast<std::int64_t>(at), data) != 0) ++mismatches;
                if (model.size() < at + data.size()) model.resize(at + data.size(), 0);
                std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
                if (h.read(file, 0, static_cast<std::uint32_t>(model.size() + 10)) != model) ++mismatches;
            }
            stop = true;
        });
    }
    std::thread control([&] {
        bool flip = false;
        while (!stop) {
            h.load(flip ? area : other);
            flip = !flip;
            platform::RegisterRecord regs;
            regs.ax = driver::kStatusRequest;
            platform::ChannelMachine machine(regs, {});
            (void)h.driver.onInterrupt(regs, machine);
            // New opens meanwhile are examined under one area or the other.
            FileRequest probe = h.open("W0.BIN", platform::kAccessReadOnly, 0, 999);
            if (probe.error == 0) (void)h.close(probe);
        }
    });
    for (std::thread& t : workers) t.join();
    control.join();
    EXPECT_EQ(mismatches.load(), 0);
    for (FileRequest& file : files) EXPECT_EQ(h.close(file), 0);
    EXPECT_EQ(h.driver.servedCount(), 0U);
}

}  // namespace
