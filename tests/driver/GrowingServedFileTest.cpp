// Growing a served file (a truncate to a larger size, or a write past its
// end): the gap is stored as the cipher of zeros, so the new size is checked
// against the file system's limits and free space before a byte is written;
// the filling does not hold up the other served files; and a fill that fails
// leaves the file at its old size. A served read that waits in the file
// system holds up no other served file either, and an examined open that
// waits there holds up no marker.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "driver/Driver.h"
#include "tests/driver/DriverFixtures.h"
#include "tests/driver/LibraryOracle.h"
#include "tests/support/CaseName.h"

namespace {

using driver::StateFlag;
using drivertest::AreaBuilder;
using drivertest::Bytes;
using drivertest::LibraryOracle;
using drivertest::MemoryFileSystem;
using platform::FileFunction;
using platform::FileRequest;

constexpr const char* kKey = "SECRET";
constexpr const char* kKeyName = "REPORTS";
constexpr std::uint8_t kRW = platform::kAccessReadWrite;
// Bounds a wait that only a fault makes long; no test waits this long.
constexpr auto kHangGuard = std::chrono::seconds(20);

// The memory file system, with a gate that stops the driver's own writes to
// one stored file, or the served reads of one, until it is opened: a fill or
// a read in progress, frozen.
class GatedFileSystem final : public platform::FileSystemBelow {
public:
    MemoryFileSystem inner;

    void put(const std::string& path, const Bytes& bytes) { inner.put(path, bytes); }
    Bytes stored(const std::string& path) const { return inner.stored(path); }
    std::size_t openHandles() const { return inner.openHandles(); }

    void closeGateFor(std::uint64_t fileHandle) {
        std::lock_guard lock(m_lock);
        m_gated = fileHandle;
        m_open = false;
    }
    // Stops opens of `path` (as the memory file system names it).
    void closeOpenGateFor(const std::string& path) {
        std::lock_guard lock(m_lock);
        m_openGated = path;
        m_open = false;
    }
    void closeReadGateFor(std::uint64_t fileHandle) {
        std::lock_guard lock(m_lock);
        m_readGated = fileHandle;
        m_open = false;
    }
    void openGate() {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    // Whether a gated write or read has arrived (within the guard).
    bool waitForGatedWrite() {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, kHangGuard, [&] { return m_waiting; });
    }

    int perform(FileFunction f, FileRequest& r) override {
        if (f == FileFunction::Read) waitAtGate(m_readGated, r);
        if (f == FileFunction::Open) {
            std::unique_lock lock(m_lock);
            if (m_openGated && MemoryFileSystem::pathOf(r) == *m_openGated) {
                m_waiting = true;
                m_changed.notify_all();
                m_changed.wait_for(lock, kHangGuard, [&] { return m_open; });
            }
        }
        return inner.perform(f, r);
    }
    int readFile(FileRequest& r) override { return inner.readFile(r); }
    int writeFile(FileRequest& r) override {
        waitAtGate(m_gated, r);
        return inner.writeFile(r);
    }
    int closeFile(FileRequest& r) override { return inner.closeFile(r); }
    int truncateFile(FileRequest& r) override { return inner.truncateFile(r); }
    int fileSize(FileRequest& r, std::int64_t& size) override { return inner.fileSize(r, size); }
    int checkGrowth(FileRequest& r, std::int64_t storedSize, std::int64_t newSize) override {
        return inner.checkGrowth(r, storedSize, newSize);
    }

private:
    void waitAtGate(const std::optional<std::uint64_t>& gated, const FileRequest& r) {
        std::unique_lock lock(m_lock);
        if (gated && r.fileHandle == *gated) {
            m_waiting = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, kHangGuard, [&] { return m_open; });
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::optional<std::uint64_t> m_gated;
    std::optional<std::uint64_t> m_readGated;
    std::optional<std::string> m_openGated;
    bool m_open = true;
    bool m_waiting = false;
};

template <typename Below>
class Growing : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(oracle.ready()) << "no temporary directory for the library's files";
        AreaBuilder area;
        area.keyText(kKey).keyName(kKeyName).app(0, "").rules({{0x01, "C:\\DATA"}});
        h.load(area);
        ASSERT_TRUE(h.driver.flags().test(StateFlag::Active));
    }
    FileRequest servedFile(const std::string& path, const Bytes& plain) {
        h.fs.put(path, oracle.encryptedFile(plain, kKey, kKeyName));
        FileRequest file = h.open(path, kRW);
        EXPECT_TRUE(h.driver.isServed(file.systemFileNumber)) << path;
        return file;
    }

    drivertest::BasicHarness<Below> h;
    LibraryOracle oracle;
};

using GrowingFile = Growing<MemoryFileSystem>;

// Limits of the file system below, and how a growth meets them.
struct LimitCase {
    const char* name;
    std::int64_t maxFileSize;
    std::int64_t freeBytes;
    bool byTruncate;  // else by a write past the end
    int expected;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class GrowthBeyondLimits : public GrowingFile, public testing::WithParamInterface<LimitCase> {};

TEST_P(GrowthBeyondLimits, FailsAtOnceWithNothingWritten) {
    const LimitCase& c = GetParam();
    const Bytes plain = drivertest::bytesOf("a short served file\n");
    FileRequest file = servedFile("DATA/R.TXT", plain);
    const Bytes before = h.fs.stored("DATA/R.TXT");
    h.fs.maxFileSize = c.maxFileSize;
    h.fs.freeBytes = c.freeBytes;
    int writes = 0;
    h.fs.failWith = [&](MemoryFileSystem::Entry entry, FileFunction, const FileRequest&) {
        if (entry == MemoryFileSystem::Entry::WriteFile) ++writes;
        return 0;
    };
    constexpr std::int64_t kHuge = 999999999999999;
    int result = 0;
    if (c.byTruncate) {
        result = h.truncate(file, kHuge);
    } else {
        result = h.write(file, kHuge, "far away");
    }
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(file.error, c.expected);
    EXPECT_EQ(writes, 0) << "bytes were written before the growth was refused";
    EXPECT_EQ(h.fs.stored("DATA/R.TXT"), before);
    EXPECT_EQ(h.readAll(file), plain);
}

INSTANTIATE_TEST_SUITE_P(Limits, GrowthBeyondLimits,
                         testing::Values(LimitCase{"TruncateBeyondLargestFile", 1LL << 40, 1LL << 50, true, EFBIG},
                                         LimitCase{"TruncateBeyondFreeSpace", 1LL << 60, 1 << 20, true, ENOSPC},
                                         LimitCase{"WriteBeyondLargestFile", 1LL << 40, 1LL << 50, false, EFBIG},
                                         LimitCase{"WriteBeyondFreeSpace", 1LL << 60, 1 << 20, false, ENOSPC}),
                         testsupport::caseName);

TEST_F(GrowingFile, FillThatFailsPutsTheFileBackToItsOldSize) {
    const Bytes plain = drivertest::bytesOf("kept as it was\n");
    FileRequest file = servedFile("DATA/R.TXT", plain);
    const Bytes before = h.fs.stored("DATA/R.TXT");
    int writes = 0;
    h.fs.failWith = [&](MemoryFileSystem::Entry entry, FileFunction, const FileRequest&) {
        return entry == MemoryFileSystem::Entry::WriteFile && ++writes == 3 ? ENOSPC : 0;
    };
    EXPECT_EQ(h.truncate(file, 10 << 20), ENOSPC);
    EXPECT_EQ(writes, 3) << "the fill went on after a failed write";
    EXPECT_EQ(h.fs.stored("DATA/R.TXT"), before);
    h.fs.failWith = nullptr;
    EXPECT_EQ(h.readAll(file), plain);
}

TEST_F(GrowingFile, GrownFileReadsItsGapAsZeros) {
    const Bytes plain = drivertest::bytesOf("head");
    FileRequest file = servedFile("DATA/R.TXT", plain);
    constexpr std::int64_t kLength = (3 << 20) + 123;  // several fill chunks and a piece
    ASSERT_EQ(h.truncate(file, kLength), 0);
    EXPECT_EQ(h.fs.stored("DATA/R.TXT").size(), static_cast<std::size_t>(kLength + 40));
    Bytes expected(kLength, 0);
    std::copy(plain.begin(), plain.end(), expected.begin());
    EXPECT_EQ(h.readAll(file, 4 << 20), expected);
}

using GrowingGatedFile = Growing<GatedFileSystem>;

// While one file's gap is being filled, another served file is read and
// written; the grown file's own requests wait for the growth to end.
TEST_F(GrowingGatedFile, FillDoesNotHoldUpOtherServedFiles) {
    const Bytes other = drivertest::bytesOf("the other file\n");
    FileRequest growing = servedFile("DATA/BIG.TXT", drivertest::bytesOf("grows\n"));
    FileRequest reading = servedFile("DATA/OTHER.TXT", other);
    h.fs.closeGateFor(growing.fileHandle);

    auto growth = std::async(std::launch::async, [&] { return h.truncate(growing, 4 << 20); });
    ASSERT_TRUE(h.fs.waitForGatedWrite()) << "the growth never began to fill";

    // The fill stands still at the gate; the other file must be served now.
    auto elsewhere = std::async(std::launch::async, [&] {
        Bytes text = drivertest::bytesOf("written meanwhile\n");
        const bool wrote = h.write(reading, static_cast<std::int64_t>(other.size()), text) == 0;
        return wrote ? h.readAll(reading) : Bytes{};
    });
    const bool served = elsewhere.wait_for(kHangGuard) == std::future_status::ready;
    h.fs.openGate();
    ASSERT_TRUE(served) << "another served file waited for the fill";
    Bytes expected = other;
    const Bytes added = drivertest::bytesOf("written meanwhile\n");
    expected.insert(expected.end(), added.begin(), added.end());
    EXPECT_EQ(elsewhere.get(), expected);

    ASSERT_EQ(growth.get(), 0);
    EXPECT_EQ(h.readAll(growing, 8 << 20).size(), static_cast<std::size_t>(4 << 20));
    EXPECT_EQ(h.close(growing), 0);
    EXPECT_EQ(h.close(reading), 0);
    EXPECT_EQ(h.fs.openHandles(), 0U);
}

// A served read that the file system holds (a slow disk, a lease): other
// served files are read, written and opened meanwhile, and the read returns
// the plain bytes once it goes on.
TEST_F(GrowingGatedFile, ReadThatWaitsBelowDoesNotHoldUpOtherServedFiles) {
    const Bytes slow = drivertest::bytesOf("read slowly\n");
    const Bytes other = drivertest::bytesOf("the other file\n");
    FileRequest waiting = servedFile("DATA/SLOW.TXT", slow);
    FileRequest reading = servedFile("DATA/OTHER.TXT", other);
    h.fs.put("DATA/THIRD.TXT", oracle.encryptedFile(other, kKey, kKeyName));
    h.fs.closeReadGateFor(waiting.fileHandle);

    auto held = std::async(std::launch::async, [&] { return h.readAll(waiting); });
    ASSERT_TRUE(h.fs.waitForGatedWrite()) << "the read never reached the file system";

    auto elsewhere = std::async(std::launch::async, [&] {
        Bytes text = drivertest::bytesOf("written meanwhile\n");
        if (h.write(reading, static_cast<std::int64_t>(other.size()), text) != 0) return Bytes{};
        FileRequest third = h.open("DATA/THIRD.TXT", kRW);
        const bool servedToo = h.driver.isServed(third.systemFileNumber) && h.readAll(third) == other;
        (void)h.close(third);
        return servedToo ? h.readAll(reading) : Bytes{};
    });
    const bool served = elsewhere.wait_for(kHangGuard) == std::future_status::ready;
    h.fs.openGate();
    ASSERT_TRUE(served) << "another served file waited for a read held below";
    Bytes expected = other;
    const Bytes added = drivertest::bytesOf("written meanwhile\n");
    expected.insert(expected.end(), added.begin(), added.end());
    EXPECT_EQ(elsewhere.get(), expected);
    EXPECT_EQ(held.get(), slow);
    EXPECT_EQ(h.close(waiting), 0);
    EXPECT_EQ(h.close(reading), 0);
    EXPECT_EQ(h.fs.openHandles(), 0U);
}

// An examined open that the file system holds (a lease being broken) holds
// the driver mutex: the start and end markers of programs, which every
// program opens at every mount, are decided meanwhile all the same, and the
// held open, once it goes on, sees the exemptions as they are then.
TEST_F(GrowingGatedFile, MarkersAreDecidedWhileAnExaminedOpenWaitsBelow) {
    using Pids = std::vector<std::uint32_t>;
    const Bytes plain = drivertest::bytesOf("held open\n");
    const Bytes stored = oracle.encryptedFile(plain, kKey, kKeyName);
    h.fs.put("DATA/HELD.TXT", stored);
    h.fs.closeOpenGateFor("DATA/HELD.TXT");
    auto held = std::async(std::launch::async, [&] {
        FileRequest file = h.open("DATA/HELD.TXT", kRW, 0, 40);
        const Bytes read = h.readAll(file);
        (void)h.close(file);
        return read;
    });
    ASSERT_TRUE(h.fs.waitForGatedWrite()) << "the open never reached the file system";

    auto markers = std::async(std::launch::async, [&] {
        int result = 0;
        (void)h.open("RWTKTGD.691", platform::kAccessReadOnly, 0, 20, &result);
        const Pids started = h.driver.exemptProcesses();
        (void)h.open("RWTKTGD.691", platform::kAccessReadOnly, 0, 21, &result);
        (void)h.open("RWTKTGD.690", platform::kAccessReadOnly, 0, 21, &result);
        return started == Pids{20} && h.driver.exemptProcesses() == Pids{20};
    });
    // Within less than the gate's own guard, which would let the open go on.
    const bool decided = markers.wait_for(kHangGuard / 2) == std::future_status::ready;
    h.fs.openGate();
    ASSERT_TRUE(decided) << "a marker open waited for an examined open held below";
    EXPECT_TRUE(markers.get()) << "the markers changed the exemptions wrongly";
    EXPECT_EQ(held.get(), plain) << "the held open was not served";

    // The exempt process sees the file as stored, the others plain.
    FileRequest exempt = h.open("DATA/HELD.TXT", kRW, 0, 20);
    EXPECT_EQ(h.readAll(exempt), stored);
    EXPECT_EQ(h.close(exempt), 0);
    (void)h.open("RWTKTGD.690", platform::kAccessReadOnly, 0, 20);
    EXPECT_TRUE(h.driver.exemptProcesses().empty());
    EXPECT_EQ(h.fs.openHandles(), 0U);
}

}  // namespace
