// The chunk loops that hand each chunk to a crew of threads while the
// calling thread writes the chunk before and reads the chunk after: the file
// must end up exactly as from the loops that work one chunk at a time, after
// a whole pass, a short read or a stop.

#include "library/src/BlockCrew.h"
#include "library/src/Blowfish.h"
#include "library/src/ChunkPass.h"
#include "library/src/DescriptorCalls.h"
#include "library/src/FileHandle.h"
#include "library/src/WorkBuffer.h"
#include "tests/library/LibraryFixture.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Bytes;

constexpr std::size_t kBlock = korveld::kWorkBlockSize;
constexpr std::size_t kChunk = korveld::kChunkSize;

enum class Order { InPlace, MovingUp, MovingDown };

const char* nameOf(Order order) {
    switch (order) {
        case Order::InPlace:
            return "InPlace";
        case Order::MovingUp:
            return "MovingUp";
        case Order::MovingDown:
            return "MovingDown";
    }
    return "?";
}

// Each byte changes by a value of its offset: a piece worked twice, missed,
// or given the wrong offset leaves different bytes.
void markBytes(std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t at = offset + i;
        data[i] = static_cast<std::uint8_t>(data[i] + 1 + (at * 131 + (at >> 9)) % 251);
    }
}

bool oneAtATime(Order order, korveld::FileHandle& file, std::uint64_t end, const korveld::WorkBuffer& buffer,
                const korveld::ChunkWork& work, korveld::PassStop* stop) {
    switch (order) {
        case Order::InPlace:
            return korveld::workChunksInPlace(file, end, buffer, work, stop);
        case Order::MovingUp:
            return korveld::workChunksMovingUp(file, end, buffer, work, stop);
        case Order::MovingDown:
            return korveld::workChunksMovingDown(file, end, buffer, work, stop);
    }
    return false;
}

bool overlapped(Order order, korveld::FileHandle& file, std::uint64_t end, const korveld::WorkBuffer& buffer,
                const korveld::WorkBuffer& spare, const korveld::ChunkWork& work, korveld::BlockCrew& crew,
                korveld::PassStop* stop) {
    switch (order) {
        case Order::InPlace:
            return korveld::workChunksInPlace(file, end, buffer, spare, work, crew, stop);
        case Order::MovingUp:
            return korveld::workChunksMovingUp(file, end, buffer, spare, work, crew, stop);
        case Order::MovingDown:
            return korveld::workChunksMovingDown(file, end, buffer, spare, work, crew, stop);
    }
    return false;
}

struct OverlapCase {
    Order order;
    std::size_t end;       // the bytes the pass is asked to work
    std::size_t fileSize;  // the file's length: below end (plus 40), reads come up short
    unsigned helpers;
};

std::string caseName(const OverlapCase& c) {
    return std::string(nameOf(c.order)) + "_End" + std::to_string(c.end) + "_File" + std::to_string(c.fileSize) +
           "_Helpers" + std::to_string(c.helpers);
}

class OverlappedChunks : public librarytest::LibraryFiles, public testing::WithParamInterface<OverlapCase> {
protected:
    struct Outcome {
        bool done;
        Bytes bytes;
    };

    // Runs one pass over a fresh copy of the same file.
    template <typename Pass> Outcome run(const std::string& name, Pass pass) {
        const std::string file = make(name, testsupport::patternBytes(GetParam().fileSize, 21));
        auto handle = korveld::FileHandle::open(file.c_str(), korveld::Access::Update);
        EXPECT_TRUE(handle);
        if (!handle) {
            return {false, {}};
        }
        const bool done = pass(*handle);
        (void)handle->close();
        return {done, testsupport::readFile(file)};
    }
};

TEST_P(OverlappedChunks, LeaveTheSameFileAsOneChunkAtATime) {
    const OverlapCase& c = GetParam();
    const korveld::WorkBuffer buffer(korveld::chunkFor(c.end) + 8);
    const korveld::WorkBuffer spare(buffer.size());
    ASSERT_TRUE(buffer && spare);
    const Outcome expected = run("one-at-a-time", [&](korveld::FileHandle& file) {
        return oneAtATime(c.order, file, c.end, buffer, markBytes, nullptr);
    });
    korveld::BlockCrew crew(c.helpers);
    const Outcome got = run("overlapped", [&](korveld::FileHandle& file) {
        return overlapped(c.order, file, c.end, buffer, spare, markBytes, crew, nullptr);
    });
    EXPECT_EQ(got.done, expected.done);
    ASSERT_EQ(got.bytes.size(), expected.bytes.size());
    const auto mismatch = std::mismatch(got.bytes.begin(), got.bytes.end(), expected.bytes.begin());
    EXPECT_TRUE(mismatch.first == got.bytes.end())
        << "first difference at byte " << (mismatch.first - got.bytes.begin());
}

std::vector<OverlapCase> overlapCases() {
    std::vector<OverlapCase> cases;
    for (const Order order : {Order::InPlace, Order::MovingUp, Order::MovingDown}) {
        for (const unsigned helpers : {0U, 3U}) {
            // Whole passes: one block, one chunk and a little more, several
            // chunks with a partial last one.
            for (const std::size_t end : {kBlock, kChunk, kChunk + kBlock, 3 * kChunk + 5 * kBlock + 777}) {
                cases.push_back({order, end, end + 40, helpers});
            }
            // The file ends inside the third chunk: that read comes up short.
            cases.push_back({order, 3 * kChunk + 777, 2 * kChunk + 5 * kBlock + 100, helpers});
            // ... or inside the first.
            cases.push_back({order, 2 * kChunk, 3 * kBlock + 1, helpers});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Passes, OverlappedChunks, testing::ValuesIn(overlapCases()),
                         [](const auto& testInfo) { return caseName(testInfo.param); });

// A stop set before the pass leaves the file untouched; one set while the
// first chunk is worked ends the pass a chunk or two later (the next chunk
// may already have been read), with those chunks done and the rest as it
// was.
class OverlappedStop : public librarytest::LibraryFiles, public testing::WithParamInterface<Order> {};

TEST_P(OverlappedStop, EndsAtAChunkBoundaryWithTheRestUntouched) {
    const Order order = GetParam();
    const std::size_t end = 4 * kChunk + 777;
    const Bytes original = testsupport::patternBytes(end + 40, 9);
    const korveld::WorkBuffer buffer(kChunk);
    const korveld::WorkBuffer spare(kChunk);
    ASSERT_TRUE(buffer && spare);
    korveld::BlockCrew crew(3);

    for (const bool early : {true, false}) {
        SCOPED_TRACE(early ? "stopped before the pass" : "stopped in the first chunk");
        const std::string path = make(early ? "early" : "late", original);
        auto file = korveld::FileHandle::open(path.c_str(), korveld::Access::Update);
        ASSERT_TRUE(file);
        std::atomic<bool> flag = early;
        korveld::PassStop stop(&flag);
        std::atomic<int> pieces = 0;
        const korveld::ChunkWork work = [&](std::uint8_t* data, std::size_t count, std::uint64_t offset) {
            markBytes(data, count, offset);
            ++pieces;
            flag = true;
        };
        EXPECT_FALSE(overlapped(order, *file, end, buffer, spare, work, crew, &stop));
        EXPECT_TRUE(stop.stopped());
        (void)file->close();
        const Bytes after = testsupport::readFile(path);
        if (early) {
            EXPECT_EQ(pieces.load(), 0);
            EXPECT_EQ(after, original);
            continue;
        }
        // The same file as from the one-at-a-time loop stopped after one
        // chunk, or after two.
        bool matched = false;
        for (const int chunks : {1, 2}) {
            const std::string reference = make("reference" + std::to_string(chunks), original);
            auto handle = korveld::FileHandle::open(reference.c_str(), korveld::Access::Update);
            ASSERT_TRUE(handle);
            std::atomic<bool> referenceFlag = false;
            korveld::PassStop referenceStop(&referenceFlag);
            int seen = 0;
            const korveld::ChunkWork counted = [&](std::uint8_t* data, std::size_t count, std::uint64_t offset) {
                markBytes(data, count, offset);
                referenceFlag = ++seen == chunks;
            };
            (void)oneAtATime(order, *handle, end, buffer, counted, &referenceStop);
            (void)handle->close();
            matched = matched || testsupport::readFile(reference) == after;
        }
        EXPECT_TRUE(matched) << "the file is not the first one or two chunks worked and the rest as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, OverlappedStop, testing::Values(Order::InPlace, Order::MovingUp, Order::MovingDown),
                         [](const auto& testInfo) { return std::string(nameOf(testInfo.param)); });

// Round after round on one crew, each piece of each round is worked once,
// at its own offset, and finish() returns only once all are done: a helper
// late for one round must not work pieces of the next.
TEST(BlockCrew, WorksEveryPieceOfEveryRoundOnce) {
    for (const unsigned helpers : {0U, 1U, 3U}) {
        SCOPED_TRACE(helpers);
        korveld::BlockCrew crew(helpers);
        std::mutex mutex;
        std::vector<std::uint64_t> offsets;
        const korveld::BlockCrew::Work work = [&](std::uint8_t* data, std::size_t count, std::uint64_t offset) {
            std::fill(data, data + count, static_cast<std::uint8_t>(offset / kBlock + 1));
            const std::lock_guard<std::mutex> lock(mutex);
            offsets.push_back(offset);
        };
        std::vector<std::uint8_t> data(7 * kBlock + 300);
        for (std::uint64_t round = 0; round < 200; ++round) {
            const std::size_t count = round % 3 == 0 ? kBlock / 2 : data.size() - (round % 7) * kBlock;
            std::fill(data.begin(), data.end(), std::uint8_t{0});
            offsets.clear();
            const std::uint64_t base = round * 1000 * kBlock;
            crew.start(work, data.data(), count, base);
            crew.finish();
            std::vector<std::uint64_t> seen;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                seen = offsets;
            }
            std::sort(seen.begin(), seen.end());
            std::vector<std::uint64_t> wanted;
            for (std::size_t at = 0; at < count; at += kBlock) {
                wanted.push_back(base + at);
            }
            ASSERT_EQ(seen, wanted) << "round " << round;
            for (std::size_t at = 0; at < data.size(); ++at) {
                const auto expect = at < count ? static_cast<std::uint8_t>((base / kBlock + at / kBlock) + 1)
                                               : std::uint8_t{0};
                ASSERT_EQ(data[at], expect) << "round " << round << " byte " << at;
            }
        }
    }
}

// The Blowfish pass over a body of several chunks, which the crew works,
// gives each 10240-byte block the bytes the block transform gives it alone,
// and decrypts back to the plain file.
TEST(BlowfishAcrossChunks, EachBlockAsTheBlockTransformMakesIt) {
    testsupport::TempDir dir;
    const std::string file = dir.file("several-chunks");
    const std::size_t size = 3 * kChunk + 5 * kBlock;  // whole blocks: the length stays
    const Bytes plain = testsupport::patternBytes(size, 31);
    testsupport::writeFile(file, plain);
    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), "across chunks", 2, 1), 0);
    const Bytes encrypted = testsupport::readFile(file);
    ASSERT_EQ(encrypted.size(), size);
    const std::string keyText = "across chunks";
    Bytes key{2};
    key.insert(key.end(), keyText.begin(), keyText.end());
    const korveld::Blowfish bf(key.data(), key.size(), korveld::KeyBytes::SignExtended);
    Bytes expected = plain;
    for (std::size_t at = 0; at < size; at += kBlock) {
        ASSERT_TRUE(bf.encryptIndexed(expected.data() + at, kBlock));
    }
    for (std::size_t at = 0; at < size; at += kBlock) {
        ASSERT_TRUE(std::equal(expected.begin() + static_cast<std::ptrdiff_t>(at),
                               expected.begin() + static_cast<std::ptrdiff_t>(at + kBlock),
                               encrypted.begin() + static_cast<std::ptrdiff_t>(at)))
            << "block " << at / kBlock;
    }
    ASSERT_EQ(BF_ENCRYPTION(file.c_str(), "across chunks", 2, 0), 0);
    EXPECT_EQ(testsupport::readFile(file), plain);
}

}  // namespace

namespace {

// A stop set before the one-go pass begins leaves the file as it was, the
// end of its body (which moving up is written first) included.
class StoppedBeforeTheStart : public librarytest::LibraryFiles, public testing::WithParamInterface<std::size_t> {};

TEST_P(StoppedBeforeTheStart, TheBlowfishPassAddingAHeaderChangesNothing) {
    const Bytes plain = testsupport::patternBytes(GetParam(), 41);
    const std::string file = make("subject", plain);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::atomic<bool> stopped = true;
    EXPECT_EQ(korveld::descriptor::blowfishEncryptionAddingHeader(fd, "secret", 0, librarytest::keyNameField("KEY"),
                                                                  librarytest::kBlowfishMark, 0x1234, &stopped),
              korveld::descriptor::kStopped);
    ::close(fd);
    EXPECT_EQ(testsupport::readFile(file), plain);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoppedBeforeTheStart,
                         testing::Values(std::size_t{100}, kBlock, kBlock + 100, 2 * kChunk + 3 * kBlock + 17),
                         [](const auto& testInfo) { return "Bytes" + std::to_string(testInfo.param); });

}  // namespace
