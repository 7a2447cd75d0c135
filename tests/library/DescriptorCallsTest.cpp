// The file operations on a descriptor the caller opened: the same bytes and
// results as the calls by name, the descriptor left open and the caller's,
// and a descriptor that cannot serve the operation refused with 1 and
// nothing changed.

#include "library/src/ChunkPass.h"
#include "library/src/DescriptorCalls.h"
#include "library/src/FileHandle.h"
#include "library/src/WorkBuffer.h"
#include "tests/library/LibraryFixture.h"
#include "tests/support/CaseName.h"

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

using testsupport::Bytes;
namespace descriptor = korveld::descriptor;

const std::uint8_t kLevel = 3;

struct PassCase {
    const char* name;
    std::function<int(const char*)> byName;
    std::function<int(int)> byDescriptor;
};

class DescriptorFiles : public librarytest::LibraryFiles {};

class DescriptorPass : public librarytest::LibraryFiles, public testing::WithParamInterface<PassCase> {};

TEST_P(DescriptorPass, ChangesTheFileAsTheCallByNameDoes) {
    const PassCase& c = GetParam();
    const Bytes original = testsupport::patternBytes(25000, 11);
    const std::string byName = make("by-name", original);
    const std::string byDescriptor = make("by-descriptor", original);
    ASSERT_EQ(c.byName(byName.c_str()), 0);

    const int fd = ::open(byDescriptor.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(c.byDescriptor(fd), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";
    ::close(fd);
    EXPECT_EQ(testsupport::readFile(byDescriptor), testsupport::readFile(byName));
    EXPECT_NE(testsupport::readFile(byDescriptor), original);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, DescriptorPass,
    testing::Values(PassCase{"WordCipher", [](const char* f) { return ENCRYPTION_BY_WORD(f, 0x1234, &kLevel); },
                             [](int fd) { return descriptor::encryptionByWord(fd, 0x1234, kLevel); }},
                    PassCase{"WordCipherByKeyText", [](const char* f) { return ENCRYPTION(f, "secret", &kLevel); },
                             [](int fd) { return descriptor::encryption(fd, "secret", kLevel); }},
                    PassCase{"Blowfish", [](const char* f) { return BF_ENCRYPTION(f, "secret", kLevel, 1); },
                             [](int fd) { return descriptor::blowfishEncryption(fd, "secret", kLevel, true); }},
                    PassCase{"AddHeader",
                             [](const char* f) {
                                 return ADDHEADER(f, librarytest::keyNameField("K"), &kLevel, librarytest::kWordMark,
                                                  77);
                             },
                             [](int fd) {
                                 return descriptor::addHeader(fd, librarytest::keyNameField("K"), kLevel,
                                                              librarytest::kWordMark, 77);
                             }},
                    PassCase{"RemoveHeader", [](const char* f) { return REMOVEHEADER(f); },
                             [](int fd) { return descriptor::removeHeader(fd); }}),
    testsupport::caseName);

TEST_F(DescriptorFiles, DescriptorReadersAnswerAsTheCallsByName) {
    const std::string file = make("plain", testsupport::patternBytes(500, 2));
    ASSERT_EQ(ADDHEADER(file.c_str(), librarytest::keyNameField("ABC"), &kLevel, librarytest::kBlowfishMark, -2), 0);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(descriptor::checkMark(fd), KORVELD_MARK_BLOWFISH);
    char name[17] = {};
    EXPECT_EQ(descriptor::readKeyName(fd, name), 0);
    EXPECT_STREQ(name, "ABC     ");
    std::int16_t word = 0;
    EXPECT_EQ(descriptor::readKeyValue(fd, word), 0);
    EXPECT_EQ(word, -2);
    std::uint8_t level = 0;
    EXPECT_EQ(descriptor::readSubKey(fd, level), 0);
    EXPECT_EQ(level, kLevel);
    ::close(fd);
}

// A descriptor open for reading only, of a directory, or closed, is refused
// for an update with 1 (the Blowfish pass as CHECKMARK sees the file), and
// the file stays as it was.
TEST_F(DescriptorFiles, DescriptorsThatCannotServeTheUpdateAreRefused) {
    const Bytes original = testsupport::patternBytes(3000, 5);
    const std::string file = make("plain", original);
    const int readOnly = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int directory = ::open(path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    ASSERT_GE(directory, 0);
    for (const int fd : {readOnly, directory, -1, 9999}) {
        EXPECT_EQ(descriptor::encryptionByWord(fd, 1, 0), 1) << fd;
        EXPECT_EQ(descriptor::blowfishEncryption(fd, "k", 0, true), 1) << fd;
        EXPECT_EQ(descriptor::addHeader(fd, librarytest::keyNameField("K"), 0, librarytest::kWordMark, 1), 1) << fd;
        EXPECT_EQ(descriptor::removeHeader(fd), 1) << fd;
    }
    EXPECT_EQ(descriptor::checkMark(directory), 1);
    EXPECT_EQ(descriptor::checkMark(readOnly), KORVELD_MARK_NONE);
    ::close(readOnly);
    ::close(directory);
    EXPECT_EQ(testsupport::readFile(file), original);
}

}  // namespace

namespace {

// The pass and the header step in one go give the bytes of the two steps
// one after the other, for sizes around the cipher blocks, the file blocks
// and the chunks the passes read, both ways.
struct OneGoCase {
    bool blowfish;
    std::size_t size;
};

class PassWithHeaderStep : public librarytest::LibraryFiles, public testing::WithParamInterface<OneGoCase> {};

TEST_P(PassWithHeaderStep, GivesTheBytesOfTheTwoStepsEachWay) {
    const auto [blowfish, size] = GetParam();
    const Bytes original = testsupport::patternBytes(size, static_cast<std::uint32_t>(size));
    const std::string twoSteps = make("two-steps", original);
    const std::string oneGo = make("one-go", original);
    const std::uint8_t* name = librarytest::keyNameField("KEY");
    const std::uint8_t* mark = blowfish ? librarytest::kBlowfishMark : librarytest::kWordMark;
    const std::int16_t word = 0x3A5C;
    const std::uint8_t level = 2;

    ASSERT_EQ(blowfish ? BF_ENCRYPTION(twoSteps.c_str(), "secret", level, 1)
                       : ENCRYPTION_BY_WORD(twoSteps.c_str(), word, &level),
              0);
    ASSERT_EQ(ADDHEADER(twoSteps.c_str(), name, &level, mark, word), 0);
    const int fd = ::open(oneGo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(blowfish ? descriptor::blowfishEncryptionAddingHeader(fd, "secret", level, name, mark, word)
                       : descriptor::encryptionByWordAddingHeader(fd, word, level, name, mark),
              0);
    EXPECT_EQ(testsupport::readFile(oneGo), testsupport::readFile(twoSteps));

    EXPECT_EQ(blowfish ? descriptor::blowfishDecryptionRemovingHeader(fd, "secret", level)
                       : descriptor::decryptionByWordRemovingHeader(fd, word, level),
              0);
    ::close(fd);
    EXPECT_EQ(testsupport::readFile(oneGo), original);
}

std::vector<OneGoCase> oneGoCases() {
    std::vector<OneGoCase> cases;
    const std::size_t chunk = korveld::kChunkSize;
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{39}, std::size_t{40}, std::size_t{41},
          std::size_t{10239}, std::size_t{10240}, std::size_t{10241}, chunk - 1, chunk, chunk + 1, 2 * chunk + 12345}) {
        cases.push_back({false, size});
        cases.push_back({true, size});
    }
    return cases;
}

std::string passWithHeaderStepName(const testing::TestParamInfo<PassWithHeaderStep::ParamType>& info) {
    return std::string(info.param.blowfish ? "Blowfish" : "WordCipher") + std::to_string(info.param.size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PassWithHeaderStep, testing::ValuesIn(oneGoCases()), passWithHeaderStepName);

// The one-go decrypting pass makes its checks before anything changes: a
// header alone, a marked body and a bad count byte leave the file as it was.
TEST_F(DescriptorFiles, OneGoDecryptionRefusesWithoutChangingAnything) {
    const std::uint8_t level = 0;
    Bytes headerAlone(40, 'H');
    Bytes markedBody(40, 'H');
    for (const char c : std::string("RwTk4.00 and more bytes")) markedBody.push_back(static_cast<std::uint8_t>(c));
    Bytes badCount(40, 'H');
    badCount.resize(40 + 10240 + 17, 0x41);
    badCount.back() = 9;
    for (const Bytes& bytes : {headerAlone, markedBody, badCount}) {
        const std::string file = make("subject", bytes);
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(descriptor::blowfishDecryptionRemovingHeader(fd, "secret", level), 2);
        if (bytes.size() <= 40) {
            EXPECT_EQ(descriptor::decryptionByWordRemovingHeader(fd, 1, level), 2);
        }
        ::close(fd);
        EXPECT_EQ(testsupport::readFile(file), bytes);
    }
}

}  // namespace

namespace {

// A pass can be stopped part-way: the flag is looked at before each chunk,
// so a stop set while one chunk is worked ends the pass after that chunk is
// written, with the rest of the file as it was.
enum class Moving { InPlace, Up, Down };

class StoppedChunks : public librarytest::LibraryFiles, public testing::WithParamInterface<Moving> {};

TEST_P(StoppedChunks, EndAfterTheChunkAtHandWithTheRestUntouched) {
    const Moving moving = GetParam();
    const std::size_t chunk = korveld::kChunkSize;
    const std::size_t body = 3 * chunk + 777;
    const Bytes original = testsupport::patternBytes(body + 40, 11);
    const std::string path = make("subject", original);
    auto file = korveld::FileHandle::open(path.c_str(), korveld::Access::Update);
    ASSERT_TRUE(file);
    const korveld::WorkBuffer buffer(korveld::chunkFor(body));
    ASSERT_TRUE(buffer);
    std::atomic<bool> flag = false;
    korveld::PassStop stop(&flag);
    int worked = 0;
    const korveld::ChunkWork work = [&](std::uint8_t* data, std::size_t count, std::uint64_t) {
        for (std::size_t i = 0; i < count; ++i) data[i] ^= 0xFF;
        ++worked;
        flag = true;  // the user stops the run while this chunk is worked
    };
    bool done = true;
    switch (moving) {
        case Moving::InPlace:
            done = korveld::workChunksInPlace(*file, body, buffer, work, &stop);
            break;
        case Moving::Up:
            done = korveld::workChunksMovingUp(*file, body, buffer, work, &stop);
            break;
        case Moving::Down:
            done = korveld::workChunksMovingDown(*file, body, buffer, work, &stop);
            break;
    }
    EXPECT_FALSE(done);
    EXPECT_TRUE(stop.stopped());
    EXPECT_EQ(worked, 1);
    (void)file->close();

    // Where the one chunk went, and that nothing else changed.
    Bytes expected = original;
    switch (moving) {
        case Moving::InPlace:
            for (std::size_t i = 0; i < chunk; ++i) expected[i] = static_cast<std::uint8_t>(~original[i]);
            break;
        case Moving::Up:  // the last chunk first, written 40 bytes on
            for (std::size_t i = 3 * chunk; i < body; ++i) expected[i + 40] = static_cast<std::uint8_t>(~original[i]);
            break;
        case Moving::Down:
            for (std::size_t i = 0; i < chunk; ++i) expected[i] = static_cast<std::uint8_t>(~original[i + 40]);
            break;
    }
    EXPECT_EQ(testsupport::readFile(path), expected);
}

std::string stoppedChunksName(const testing::TestParamInfo<StoppedChunks::ParamType>& info) {
    return std::string(info.param == Moving::InPlace ? "InPlace"
                       : info.param == Moving::Up    ? "MovingUp"
                                                     : "MovingDown");
}

INSTANTIATE_TEST_SUITE_P(Ways, StoppedChunks, testing::Values(Moving::InPlace, Moving::Up, Moving::Down),
                         stoppedChunksName);

// The one-go passes answer a stop with their own result, which no failure
// gives, and leave a file that its copy brings back as it was (a truncation
// and a copy, as the program's restore does); without a flag, or with one
// never set, they run as before.
TEST_F(DescriptorFiles, OneGoPassesStopWithTheirOwnResult) {
    const std::size_t size = 2 * korveld::kChunkSize + 4321;
    const Bytes plain = testsupport::patternBytes(size, 5);
    const std::uint8_t* name = librarytest::keyNameField("KEY");
    const std::int16_t word = 0x1234;
    const std::uint8_t level = 0;
    const std::atomic<bool> stopped = true;
    const std::atomic<bool> notStopped = false;
    for (const bool blowfish : {false, true}) {
        const std::uint8_t* mark = blowfish ? librarytest::kBlowfishMark : librarytest::kWordMark;
        const std::string file = make(blowfish ? "blowfish" : "word", plain);
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto encrypt = [&](const std::atomic<bool>* stop) {
            return blowfish ? descriptor::blowfishEncryptionAddingHeader(fd, "secret", level, name, mark, word, stop)
                            : descriptor::encryptionByWordAddingHeader(fd, word, level, name, mark, stop);
        };
        const auto decrypt = [&](const std::atomic<bool>* stop) {
            return blowfish ? descriptor::blowfishDecryptionRemovingHeader(fd, "secret", level, stop)
                            : descriptor::decryptionByWordRemovingHeader(fd, word, level, stop);
        };
        const auto restore = [&](const Bytes& copy) {
            ASSERT_EQ(::ftruncate(fd, 0), 0);
            ASSERT_EQ(::pwrite(fd, copy.data(), copy.size(), 0), static_cast<ssize_t>(copy.size()));
        };

        EXPECT_EQ(encrypt(&stopped), descriptor::kStopped);
        restore(plain);
        EXPECT_EQ(testsupport::readFile(file), plain);
        EXPECT_EQ(encrypt(&notStopped), 0);
        const Bytes encrypted = testsupport::readFile(file);

        EXPECT_EQ(decrypt(&stopped), descriptor::kStopped);
        restore(encrypted);
        EXPECT_EQ(decrypt(nullptr), 0);
        ::close(fd);
        EXPECT_EQ(testsupport::readFile(file), plain);
    }
}

}  // namespace
