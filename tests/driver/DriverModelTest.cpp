// Random reads, writes, truncates and reopens of a served file through the
// hook, against a plain in-memory buffer. The stored body must always be the
// library's cipher of the buffer, and every read must see the buffer (or,
// through a reopen for writing only, fail).

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "tests/driver/DriverFixtures.h"
#include "tests/driver/LibraryOracle.h"
#include "tests/driver/SourceDirectory.h"
#include "tests/support/CaseName.h"

namespace {

using drivertest::AreaBuilder;
using drivertest::Bytes;
using drivertest::DriverHarness;
using platform::FileRequest;

class ServedFileModel : public testing::TestWithParam<std::uint32_t> {};

template <typename Harness>
void runModel(std::uint32_t randomStart) {
    SCOPED_TRACE(testing::Message() << "model start value " << randomStart);
    std::mt19937 random(randomStart);
    const auto below = [&](std::uint32_t limit) {
        return std::uniform_int_distribution<std::uint32_t>(0, limit - 1)(random);
    };

    Harness h;
    if (!h.fs.ready()) GTEST_SKIP() << "no temporary directory for the source";
    AreaBuilder area;
    area.keyText("MODEL KEY").keyName("MODEL").app(0, "").rules({{1, "C:\\"}});
    h.load(area);
    const std::uint16_t keyWord = drivertest::LibraryOracle::keyWordOf("MODEL KEY");

    Bytes model;
    FileRequest file = h.create("F.BIN");
    bool readable = true;
    ASSERT_TRUE(h.driver.isServed(file.systemFileNumber));

    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const std::uint32_t op = below(100);
        if (op < 45) {
            // Anywhere up to well past the end; lengths around the mask's
            // 128-byte period and the header's 40.
            const std::size_t at = below(static_cast<std::uint32_t>(model.size() + 700));
            Bytes data(below(op < 10 ? 8 : 3000));
            for (auto& b : data) b = static_cast<std::uint8_t>(random());
            const Bytes copy = data;
            ASSERT_EQ(h.write(file, static_cast<std::int64_t>(at), data), 0);
            ASSERT_EQ(data, copy);
            if (model.size() < at + data.size()) model.resize(at + data.size(), 0);
            std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (op < 85) {
            const std::size_t at = below(static_cast<std::uint32_t>(model.size() + 200));
            const std::uint32_t count = below(4000);
            int result = 0;
            const Bytes got = h.read(file, static_cast<std::int64_t>(at), count, &result);
            const std::size_t end = std::min(model.size(), at + count);
            const Bytes expected = !readable || at >= model.size()
                                       ? Bytes{}
                                       : Bytes(model.begin() + static_cast<std::ptrdiff_t>(at),
                                               model.begin() + static_cast<std::ptrdiff_t>(end));
            // An open for writing only returns no byte of the file.
            ASSERT_EQ(result, readable ? 0 : EBADF) << "read of " << count << " at " << at;
            ASSERT_EQ(got, expected) << "read of " << count << " at " << at;
        } else if (op < 95) {
            const std::size_t length = below(static_cast<std::uint32_t>(model.size() * 2 + 300));
            ASSERT_EQ(h.truncate(file, static_cast<std::int64_t>(length)), 0);
            model.resize(length, 0);
        } else {
            ASSERT_EQ(h.close(file), 0);
            readable = below(2) != 0;
            file = h.open("F.BIN", readable ? platform::kAccessReadWrite : platform::kAccessWriteOnly);
            ASSERT_TRUE(h.driver.isServed(file.systemFileNumber));
            ASSERT_EQ(file.position, static_cast<std::int64_t>(model.size()));
        }
        ASSERT_EQ(h.fs.stored("F.BIN").size(), model.size() + 40);
    }
    const Bytes stored = h.fs.stored("F.BIN");
    EXPECT_EQ(Bytes(stored.begin() + 40, stored.end()), drivertest::referenceCipher(model, 0, keyWord));
    ASSERT_EQ(h.close(file), 0);
    EXPECT_EQ(h.driver.servedCount(), 0U);
    if constexpr (requires { h.fs.openHandles(); }) {
        EXPECT_EQ(h.fs.openHandles(), 0U);
    }
}

TEST_P(ServedFileModel, MatchesAPlainBuffer) { runModel<DriverHarness>(GetParam()); }

// The same over the mount's real backing in a temporary directory.
TEST_P(ServedFileModel, MatchesAPlainBufferOverARealDirectory) {
    runModel<drivertest::BasicHarness<drivertest::SourceDirectory>>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ServedFileModel, testing::Values(1U, 2U, 40U, 128U, 20261222U),
                         testsupport::numberedName("Seed"));

// A fresh start value every run widens the search; it is printed on failure.
TEST(ServedFileModel, MatchesAPlainBufferWithAFreshSeed) {
    const auto randomStart = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    runModel<DriverHarness>(randomStart);
}

}  // namespace
