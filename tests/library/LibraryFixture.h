#pragma once
// What the file tests of the library share: a private directory and short
// ways to make files, call the C interface and compare contents.

#include "library/include/korveld.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace librarytest {

using testsupport::Bytes;

class LibraryFiles : public testing::Test {
protected:
    std::string make(const std::string& name, const Bytes& bytes) {
        const std::string path = m_dir.file(name);
        testsupport::writeFile(path, bytes);
        return path;
    }
    std::string path(const std::string& name) const { return m_dir.file(name); }

    testsupport::TempDir m_dir;
};

// A 16-byte key-name field as the program fills it: 8 blank-padded
// characters and zero bytes.
inline const std::uint8_t* keyNameField(const char* name) {
    static thread_local std::uint8_t field[16];
    std::fill(std::begin(field), std::end(field), 0);
    std::size_t i = 0;
    for (; i < 8 && name[i] != '\0'; ++i) {
        field[i] = static_cast<std::uint8_t>(name[i]);
    }
    for (; i < 8; ++i) {
        field[i] = ' ';
    }
    return field;
}

inline const std::uint8_t kWordMark[3] = {'0', '0', '0'};
inline const std::uint8_t kBlowfishMark[3] = {'1', '1', '1'};

}  // namespace librarytest
