// SOURCE read ahead of readers in order: what is asked for, for which
// reads, and that nothing is asked for a descriptor once it is closing.

#include "platform/fuse/ReadAhead.h"
#include "tests/support/CaseName.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::fuse_backing::ReadAhead;

constexpr off_t kMiB = 1 << 20;
constexpr off_t kWindow = 16 * kMiB;

// The asks the read-ahead makes, as they reach SOURCE; `hold` keeps the
// asking thread inside an ask until `release`.
class Asks {
public:
    static constexpr int kLast = 99;
    using Ask = std::tuple<int, off_t, off_t>;  // descriptor, offset, length

    ReadAhead::Advise advise() {
        return [this](int fd, off_t offset, off_t length) {
            std::unique_lock lock(m_mutex);
            m_asks.emplace_back(fd, offset, length);
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_holding; });
        };
    }
    // Waits until `count` asks have come (at most 5 s); all of them.
    std::vector<Ask> waitFor(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_asks.size() >= count; });
        return m_asks;
    }
    // Every ask made for the reads before this call: a reader in order on a
    // descriptor of its own comes after them, and the asks are made in the
    // order of the reads (at most 5 s).
    std::vector<Ask> settled(ReadAhead& ahead) {
        ahead.read(kLast, 0, 1 << 20);
        ahead.read(kLast, 1 << 20, 1 << 20);
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(5),
                           [&] { return !m_asks.empty() && std::get<0>(m_asks.back()) == kLast; });
        std::vector<Ask> before = m_asks;
        if (!before.empty() && std::get<0>(before.back()) == kLast) before.pop_back();
        else ADD_FAILURE() << "the last reader's ask never came";
        return before;
    }
    void hold() {
        std::lock_guard lock(m_mutex);
        m_holding = true;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_holding = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Ask> m_asks;
    bool m_holding = false;
};

constexpr off_t kHalf = kWindow / 2;

// One asking thread unless told otherwise: its asks come in the order of
// the reads.
ReadAhead::Settings settings(unsigned threads = 1) { return ReadAhead::Settings{64 << 10, kWindow, threads}; }

// Reads of `fd` in order: `count` reads of `length` from `from` on.
void readInOrder(ReadAhead& ahead, int fd, off_t from, int count, off_t length = kMiB) {
    for (int i = 0; i < count; ++i) ahead.read(fd, from + i * length, static_cast<std::size_t>(length));
}

TEST(ReadAhead, AReaderInOrderHasTheNextWindowAskedForInPiecesThatJoin) {
    Asks asks;
    ReadAhead ahead(asks.advise(), settings());
    ahead.read(3, 0, kMiB);  // one read is no order yet
    ahead.read(3, kMiB, kMiB);
    const std::vector<Asks::Ask> first = asks.waitFor(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], Asks::Ask(3, 2 * kMiB, kHalf));
    // Asked again, half a window at a time from where the last ask ended,
    // each time the stream has come within half a window of it: with 40 MiB
    // read, SOURCE has been asked for at least half a window beyond, and
    // never more than a window.
    readInOrder(ahead, 3, 2 * kMiB, 38);
    const std::vector<Asks::Ask> all = asks.settled(ahead);
    ASSERT_GT(all.size(), 1u);
    off_t next = 2 * kMiB;
    for (const auto& [fd, offset, length] : all) {
        EXPECT_EQ(fd, 3);
        EXPECT_EQ(offset, next);
        EXPECT_GT(length, 0);
        next = offset + length;
    }
    EXPECT_GE(next, 40 * kMiB + kHalf);
    EXPECT_LE(next, 40 * kMiB + kWindow);
}

TEST(ReadAhead, ReadersOfOneOpenAreFollowedEachOnItsOwn) {
    Asks asks;
    ReadAhead ahead(asks.advise(), settings());
    // Four readers of quarters, their reads interleaved.
    constexpr off_t kQuarter = 128 * kMiB;
    for (int i = 0; i < 2; ++i)
        for (int reader = 0; reader < 4; ++reader) ahead.read(5, reader * kQuarter + i * kMiB, kMiB);
    std::vector<Asks::Ask> got = asks.settled(ahead);
    ASSERT_EQ(got.size(), 4u);
    std::sort(got.begin(), got.end());
    for (int reader = 0; reader < 4; ++reader)
        EXPECT_EQ(got[static_cast<std::size_t>(reader)], Asks::Ask(5, reader * kQuarter + 2 * kMiB, kHalf));
}

TEST(ReadAhead, RequestsOfOneReaderAnsweredOutOfOrderStayOneStream) {
    Asks asks;
    ReadAhead ahead(asks.advise(), settings());
    ahead.read(3, 0, kMiB);
    ahead.read(3, 2 * kMiB, kMiB);  // answered before the one in between
    ahead.read(3, kMiB, kMiB);
    readInOrder(ahead, 3, 3 * kMiB, 10);
    // One stream: its asks join, from where the reads first reached on.
    const std::vector<Asks::Ask> got = asks.settled(ahead);
    ASSERT_FALSE(got.empty());
    off_t next = 3 * kMiB;
    for (const auto& [fd, offset, length] : got) {
        EXPECT_EQ(offset, next);
        next = offset + length;
    }
}

// Reads that ask for nothing.
struct QuietCase {
    const char* name;
    void (*reads)(ReadAhead&);
};

class ReadAheadQuiet : public testing::TestWithParam<QuietCase> {};

TEST_P(ReadAheadQuiet, AsksNothing) {
    Asks asks;
    ReadAhead ahead(asks.advise(), settings());
    GetParam().reads(ahead);
    EXPECT_TRUE(asks.settled(ahead).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadAheadQuiet,
    testing::Values(QuietCase{"ShortReadsInOrder", [](ReadAhead& a) { readInOrder(a, 3, 0, 200, 4096); }},
                    QuietCase{"LongReadsFarApart",
                              [](ReadAhead& a) {
                                  for (off_t at : {900, 10, 500, 250, 30, 700, 120, 60}) a.read(3, at * kMiB, kMiB);
                              }},
                    QuietCase{"ReadersThatAreGone",
                              [](ReadAhead& a) {
                                  // Nine streams of one open: the first is
                                  // forgotten, its next read starts anew.
                                  for (int s = 0; s < 9; ++s) a.read(3, s * 100 * kMiB, kMiB);
                                  a.read(3, kMiB, kMiB);
                              }},
                    QuietCase{"AReaderOfAClosedDescriptor",
                              [](ReadAhead& a) {
                                  a.read(3, 0, kMiB);
                                  a.closing(3);
                                  a.read(3, kMiB, kMiB);  // the number again, a new open
                              }}),
    testsupport::caseName);

TEST(ReadAhead, StreamsAreAskedForSideBySide) {
    Asks asks;
    ReadAhead ahead(asks.advise(), settings(2));
    asks.hold();
    readInOrder(ahead, 3, 0, 2);
    readInOrder(ahead, 4, 0, 2);
    // Both under way at once: the first is held inside its ask.
    EXPECT_EQ(asks.waitFor(2).size(), 2u) << "the second stream's ask waited for the first's";
    asks.release();
}

TEST(ReadAhead, ClosingWaitsForAnAskUnderWayAndDropsTheQueuedOnes) {
    Asks asks;
    ReadAhead ahead(asks.advise(), settings());
    asks.hold();
    readInOrder(ahead, 3, 0, 2);             // asked, held inside the ask
    ASSERT_EQ(asks.waitFor(1).size(), 1u);
    readInOrder(ahead, 3, 100 * kMiB, 2);    // queued behind it
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        ahead.closing(3);
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed) << "closing returned while an ask of the descriptor was under way";
    asks.release();
    closer.join();
    EXPECT_EQ(asks.settled(ahead).size(), 1u) << "an ask queued for the closed descriptor was made";
}

}  // namespace
