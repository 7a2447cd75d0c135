// Every file operation against the files a user may hand it by mistake:
// missing, read-only, empty, a header alone, too short, a cut-off header, a
// directory, a symbolic link, no name at all. Each gets its result code, and whatever the
// code, a failed call leaves the file exactly as it was.

#include "library/src/HeaderFormat.h"
#include "tests/library/LibraryFixture.h"

#include <functional>
#include <sys/stat.h>

namespace {

using librarytest::kWordMark;
using librarytest::keyNameField;
using testsupport::Bytes;

enum class Condition { Missing, ReadOnly, Empty, HeaderOnly, ShorterThanEight, TruncatedHeader, Directory, SymbolicLink, NullName, EmptyName };

const char* nameOf(Condition c)
{
    switch (c) {
    case Condition::Missing: return "Missing";
    case Condition::ReadOnly: return "ReadOnly";
    case Condition::Empty: return "Empty";
    case Condition::HeaderOnly: return "HeaderOnly";
    case Condition::ShorterThanEight: return "ShorterThanEight";
    case Condition::TruncatedHeader: return "TruncatedHeader";
    case Condition::Directory: return "Directory";
    case Condition::SymbolicLink: return "SymbolicLink";
    case Condition::NullName: return "NullName";
    case Condition::EmptyName: return "EmptyName";
    }
    return "?";
}

using Operation = std::function<int(const char*)>;

struct Op {
    const char* name;
    Operation call;
};

const std::uint8_t kLevel = 2;

const Op kCheckMark{"CHECKMARK", [](const char* f) { return CHECKMARK(f); }};
const Op kAddHeader{"ADDHEADER", [](const char* f) { return ADDHEADER(f, keyNameField("K"), &kLevel, kWordMark, 9); }};
const Op kRemoveHeader{"REMOVEHEADER", [](const char* f) { return REMOVEHEADER(f); }};
const Op kGetFileKey{"GETFILEKEY", [](const char* f) {
                         char name[17];
                         return GETFILEKEY(f, name);
                     }};
const Op kGetKeyValue{"GET_FILE_KEY_VALUE", [](const char* f) {
                          std::int16_t w;
                          return GET_FILE_KEY_VALUE(f, &w);
                      }};
const Op kGetSubKey{"GET_FILE_SUBKEY", [](const char* f) {
                        std::uint8_t s;
                        return GET_FILE_SUBKEY(f, &s);
                    }};
const Op kByWord{"ENCRYPTION_BY_WORD", [](const char* f) { return ENCRYPTION_BY_WORD(f, 0x2222, &kLevel); }};
const Op kByText{"ENCRYPTION", [](const char* f) { return ENCRYPTION(f, "secret", &kLevel); }};
const Op kBfEncrypt{"BF_ENCRYPTION_Encrypt", [](const char* f) { return BF_ENCRYPTION(f, "secret", 0, 1); }};
const Op kBfDecrypt{"BF_ENCRYPTION_Decrypt", [](const char* f) { return BF_ENCRYPTION(f, "secret", 0, 0); }};
const Op kCheckValue{"CALCULATE_CRC", [](const char* f) {
                         std::uint8_t crc[4];
                         return CALCULATE_CRC(f, crc);
                     }};

struct BadInputCase {
    Condition condition;
    Op op;
    int expected;
};

class BadInput : public librarytest::LibraryFiles, public testing::WithParamInterface<BadInputCase> {
protected:
    // Makes the file of the condition and gives the name to pass.
    const char* prepare(Condition c)
    {
        m_file = path("subject");
        switch (c) {
        case Condition::Missing: break;
        case Condition::ReadOnly:
            make("subject", testsupport::patternBytes(300, 7));
            testsupport::setMode(m_file, 0444);
            break;
        case Condition::Empty: make("subject", {}); break;
        case Condition::HeaderOnly: {
            std::uint8_t name[16] = {'K'};
            const std::uint8_t marks[3] = {'0', '0', '0'};
            const auto h = korveld::buildHeader(name, 1, marks, 0x4242);
            make("subject", Bytes(h.begin(), h.end()));
            break;
        }
        case Condition::ShorterThanEight: make("subject", testsupport::bytesOf("RwTk3")); break;
        case Condition::TruncatedHeader: {
            std::uint8_t name[16] = {'K'};
            const std::uint8_t marks[3] = {'0', '0', '0'};
            const auto h = korveld::buildHeader(name, 1, marks, 0x4242);
            make("subject", Bytes(h.begin(), h.begin() + 26));
            break;
        }
        case Condition::Directory: ::mkdir(m_file.c_str(), 0755); break;
        case Condition::SymbolicLink:
            // The link leads to an ordinary file, which no call may change.
            make("target", testsupport::patternBytes(300, 7));
            EXPECT_EQ(::symlink(path("target").c_str(), m_file.c_str()), 0);
            break;
        case Condition::NullName: return nullptr;
        case Condition::EmptyName: return "";
        }
        return m_file.c_str();
    }

    std::string m_file;
};

TEST_P(BadInput, GivesItsResultAndLeavesTheFileAsItWas)
{
    const auto& c = GetParam();
    const char* name = prepare(c.condition);
    struct stat st {};
    const bool isFile = ::stat(m_file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const Bytes before = isFile ? testsupport::readFile(m_file) : Bytes{};
    const int result = c.op.call(name);
    EXPECT_EQ(result, c.expected);
    if (isFile && result != 0) {
        EXPECT_EQ(testsupport::readFile(m_file), before);
    }
    if (c.condition == Condition::Missing) {
        EXPECT_NE(::stat(m_file.c_str(), &st), 0) << "a missing file is never created";
    }
}

std::vector<BadInputCase> cases()
{
    using C = Condition;
    std::vector<BadInputCase> v;
    auto row = [&](C c, std::initializer_list<std::pair<Op, int>> results) {
        for (const auto& [op, expected] : results) {
            v.push_back({c, op, expected});
        }
    };
    row(C::Missing, {{kCheckMark, 1}, {kAddHeader, 1}, {kRemoveHeader, 1}, {kGetFileKey, 1}, {kGetKeyValue, 1},
                     {kGetSubKey, 1}, {kByWord, 1}, {kByText, 1}, {kBfEncrypt, 2}, {kBfDecrypt, 2}, {kCheckValue, 1}});
    // No write permission in the mode: 1 for every operation that changes
    // the file, even when root runs it; the readers still read.
    row(C::ReadOnly, {{kCheckMark, 21}, {kAddHeader, 1}, {kRemoveHeader, 1}, {kGetFileKey, 0}, {kGetKeyValue, 0},
                      {kGetSubKey, 0}, {kByWord, 1}, {kByText, 1}, {kBfEncrypt, 1}, {kBfDecrypt, 1}, {kCheckValue, 0}});
    row(C::Empty, {{kCheckMark, 2}, {kAddHeader, 2}, {kRemoveHeader, 2}, {kGetFileKey, 2}, {kGetKeyValue, 2},
                   {kGetSubKey, 2}, {kByWord, 0}, {kByText, 0}, {kBfEncrypt, 2}, {kBfDecrypt, 2}, {kCheckValue, 1}});
    row(C::HeaderOnly, {{kCheckMark, 20}, {kRemoveHeader, 2}, {kGetFileKey, 0}, {kGetKeyValue, 0}, {kGetSubKey, 0},
                        {kBfEncrypt, 2}, {kBfDecrypt, 2}, {kCheckValue, 0}});
    row(C::ShorterThanEight, {{kCheckMark, 21}, {kRemoveHeader, 2}, {kGetFileKey, 2}, {kGetKeyValue, 2},
                              {kGetSubKey, 2}, {kBfDecrypt, 2}, {kCheckValue, 0}});
    row(C::TruncatedHeader, {{kCheckMark, 20}, {kRemoveHeader, 2}, {kGetFileKey, 0}, {kGetKeyValue, 2},
                             {kGetSubKey, 0}, {kBfEncrypt, 2}, {kBfDecrypt, 2}});
    // A directory is not a file: it cannot be opened as one. The Blowfish
    // pass asks CHECKMARK first and answers 2 for anything not unmarked.
    row(C::Directory, {{kCheckMark, 1}, {kAddHeader, 1}, {kRemoveHeader, 1}, {kGetFileKey, 1}, {kGetKeyValue, 1},
                       {kGetSubKey, 1}, {kByWord, 1}, {kByText, 1}, {kBfEncrypt, 2}, {kBfDecrypt, 2}, {kCheckValue, 1}});
    // A symbolic link at the name is not the file named: it is refused like
    // a directory, and the file it leads to stays as it was.
    row(C::SymbolicLink, {{kCheckMark, 1}, {kAddHeader, 1}, {kRemoveHeader, 1}, {kGetFileKey, 1}, {kGetKeyValue, 1},
                          {kGetSubKey, 1}, {kByWord, 1}, {kByText, 1}, {kBfEncrypt, 2}, {kBfDecrypt, 2},
                          {kCheckValue, 1}});
    for (const C c : {C::NullName, C::EmptyName}) {
        row(c, {{kCheckMark, 1}, {kAddHeader, 1}, {kRemoveHeader, 1}, {kGetFileKey, 1}, {kGetKeyValue, 1},
                {kGetSubKey, 1}, {kByWord, 1}, {kByText, 1}, {kBfEncrypt, 1}, {kBfDecrypt, 1}, {kCheckValue, 1}});
    }
    return v;
}

std::string badInputName(const testing::TestParamInfo<BadInput::ParamType>& info) {
    return std::string(nameOf(info.param.condition)) + "_" + info.param.op.name;
}

INSTANTIATE_TEST_SUITE_P(Files, BadInput, testing::ValuesIn(cases()), badInputName);

}  // namespace
