#pragma once
// Names the cases of a value-parameterised suite after their own `name`
// member, so that a run and ctest show "Prefix/Suite.Test/EmptyFile" instead
// of "Prefix/Suite.Test/3" and the parameter's bytes:
//
//     INSTANTIATE_TEST_SUITE_P(Paths, CanonicalPath, testing::ValuesIn(kPaths), testsupport::caseName);
//
// A suite whose cases have no `name` and are not plain numbers writes a
// function of its own that builds one from the parameter (letters, digits
// and '_' only).

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace testsupport {

struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};

inline constexpr CaseName caseName{};

// Cases that are plain numbers, named after a word and the number:
// testsupport::numberedName("Length") gives "Length0", "Length40", and
// "LengthMinus1" for -1.
struct NumberedName {
    const char* word;

    template <typename Number>
    std::string operator()(const testing::TestParamInfo<Number>& info) const {
        const Number n = info.param;
        if constexpr (std::is_signed_v<Number>) {
            if (n < 0) return std::string(word) + "Minus" + std::to_string(-static_cast<long long>(n));
        }
        return std::string(word) + std::to_string(n);
    }
};

constexpr NumberedName numberedName(const char* word) { return NumberedName{word}; }

// A case name made from a text such as a file name: every character other
// than a letter or a digit becomes '_' ("plain.txt.vantor" gives
// "plain_txt_vantor").
inline std::string identifierFrom(std::string text) {
    for (char& ch : text) {
        const bool letterOrDigit = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!letterOrDigit) ch = '_';
    }
    return text;
}

}  // namespace testsupport
