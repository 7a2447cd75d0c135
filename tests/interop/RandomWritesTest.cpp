// Writes and truncates at arbitrary offsets through a kl386 mount, made by
// this process as any program would make them, checked against a plain
// in-memory model: after unmounting, the stored file decrypts in tessaro and
// in the library to exactly the model.

#include "library/include/korveld.h"
#include "tests/interop/MountFixture.h"
#include "tests/support/CaseName.h"

#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace interop {
namespace {

using testsupport::readFile;

struct WritesCase {
    const char* name;
    std::size_t maxWrite;  // bytes of one write, at most
    bool truncates;        // some steps cut or extend the file instead
    std::uint32_t start;   // the random start value of the series
};

void PrintTo(const WritesCase& c, std::ostream* out) { *out << c.name; }

class RandomWritesThroughTheMount : public MountTest, public testing::WithParamInterface<WritesCase> {};

TEST_P(RandomWritesThroughTheMount, DecryptInTessaroAndTheLibraryToTheModel) {
    const WritesCase& c = GetParam();
    SCOPED_TRACE("random start value " + std::to_string(c.start));
    useGoldenKeyBook();
    ASSERT_TRUE(startMount());
    ASSERT_TRUE(loadSettings(kHarbourSettings));

    const int fd = ::open(mounted("SECRET/model.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << mountLog();
    std::mt19937 random(c.start);
    Bytes model;
    constexpr std::size_t kLimit = 70000;
    for (int step = 0; step < 120; ++step) {
        if (c.truncates && random() % 8 == 0) {
            const std::size_t size = random() % kLimit;
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << "step " << step;
            model.resize(size, 0);
            continue;
        }
        const std::size_t offset = random() % (model.size() + 300);
        const std::size_t count = 1 + random() % c.maxWrite;
        Bytes data(count);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
        ASSERT_EQ(::pwrite(fd, data.data(), count, static_cast<off_t>(offset)), static_cast<ssize_t>(count))
            << "step " << step;
        if (model.size() < offset + count) model.resize(offset + count, 0);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    ::close(fd);
    EXPECT_EQ(readFile(mounted("SECRET/model.bin")), model) << "read back through the mount";
    ASSERT_TRUE(stopMount());

    const std::string stored = source("SECRET/model.bin");
    ASSERT_EQ(CHECKMARK(stored.c_str()), KORVELD_MARK_WORD_CIPHER);
    EXPECT_EQ(decryptWithLibrary(stored, home.file("scratch"), kGoldenKeyText, 0), model);
    const ToolResult decrypt = tessaro({"/D", "model.bin"}, source("SECRET"));
    ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, source("SECRET/tessaro.rep"));
    EXPECT_EQ(readFile(stored), model);
}

INSTANTIATE_TEST_SUITE_P(Series, RandomWritesThroughTheMount,
                         testing::Values(WritesCase{"SmallWrites", 40, false, 1701},
                                         WritesCase{"BlockSizedWrites", 12000, false, 42},
                                         WritesCase{"WritesAndTruncates", 5000, true, 2026}),
                         testsupport::caseName);

}  // namespace
}  // namespace interop
