// A file past 32767 blocks of 10240 bytes (the old block count's limit)
// made by the library, read and written at its far end through a kl386
// mount, and decrypted by tessaro afterwards: every deliverable puts each
// byte under the mask of its own 64-bit position.

#include "library/include/korveld.h"
#include "tests/interop/MountFixture.h"

#include <fcntl.h>
#include <unistd.h>

namespace interop {
namespace {

using testsupport::Bytes;
using testsupport::readAt;

constexpr std::uint64_t kBlock = 10240;
constexpr std::uint64_t kSize = 32769 * kBlock + 77;

class LargeFileAcrossDeliverables : public MountTest {};

TEST_F(LargeFileAcrossDeliverables, LibraryFileIsServedAtItsFarEndAndDecryptsInTessaro) {
    useGoldenKeyBook();
    const std::string stored = source("SECRET/large.bin");
    testsupport::makeSparseFile(stored, kSize);
    const std::uint64_t marks[] = {0, 32767 * kBlock - 3, 32768 * kBlock + 5, kSize - 9};
    const Bytes mark = testsupport::bytesOf("MARKMARK");
    for (std::uint64_t at : marks) testsupport::writeAt(stored, at, Bytes(mark.begin(), mark.begin() + 8));
    ASSERT_TRUE(encryptWithLibrary(stored, kGoldenKeyText, kGoldenKeyName, 0, Method::kWordCipher));

    ASSERT_TRUE(startMount());
    ASSERT_TRUE(loadSettings(kHarbourSettings));
    const std::string served = mounted("SECRET/large.bin");
    EXPECT_EQ(testsupport::fileSize(served), kSize);
    for (std::uint64_t at : marks) {
        const std::uint64_t from = at >= 4 ? at - 4 : 0;
        Bytes expected(at - from, 0);
        expected.insert(expected.end(), mark.begin(), mark.end());
        if (at + 8 + 4 <= kSize) expected.insert(expected.end(), 4, 0);
        EXPECT_EQ(readAt(served, from, expected.size()), expected) << "at " << at << mountLog();
    }
    const Bytes edit = testsupport::bytesOf("written at the far end");
    testsupport::writeAt(served, kSize - edit.size(), edit);  // over the last mark
    ASSERT_TRUE(stopMount());

    const ToolResult decrypt = tessaro({"/D", "large.bin"}, source("SECRET"));
    ASSERT_EQ(decrypt.exitCode, 0) << describe(decrypt, source("SECRET/tessaro.rep"));
    ASSERT_EQ(testsupport::fileSize(stored), kSize);
    EXPECT_EQ(readAt(stored, 32767 * kBlock - 3, 8), Bytes(mark.begin(), mark.end()));
    EXPECT_EQ(readAt(stored, 32768 * kBlock + 5, 8), Bytes(mark.begin(), mark.end()));
    EXPECT_EQ(readAt(stored, kSize - edit.size() - 4, 4), Bytes(4, 0));
    EXPECT_EQ(readAt(stored, kSize - edit.size(), edit.size()), edit);
}

}  // namespace
}  // namespace interop
