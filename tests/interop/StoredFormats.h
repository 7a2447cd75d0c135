#pragma once
// The stored formats as each deliverable makes and reads them, for tests that
// cross from one deliverable to another: the library's own passes over a file,
// a key file written byte by byte, and the program's per-file workflow run in
// this process (the path that the main window's "Vantor" method takes, which
// the command-line run never uses).

#include "tests/support/FileMaker.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace interop {

using testsupport::Bytes;

enum class Method { kWordCipher, kBlowfish };

// The 40-byte header of a stored file (fewer bytes when the file is shorter).
Bytes headerOf(const std::string& path);
// The header's key-name field as GETFILEKEY reads it.
std::string keyNameOf(const std::string& path);

// Encrypts a plain file in place as the program does, through the library:
// the body pass first, then ADDHEADER with `keyName` (padded to 8, then zero
// bytes), the level and the method mark. True when both steps succeeded.
bool encryptWithLibrary(const std::string& path, const std::string& keyText, const std::string& keyName,
                        std::uint8_t level, Method method);

// The plain contents of a stored encrypted file, decrypted by the library in
// a copy at `scratchPath`: REMOVEHEADER, then the pass that the file's magic
// names, with `keyText` and `level`. Empty (and a test failure) when a step
// fails.
Bytes decryptWithLibrary(const std::string& storedPath, const std::string& scratchPath, const std::string& keyText,
                         std::uint8_t level);
// The same for a word-cipher file whose key is known only by its key word
// (a monitor key).
Bytes decryptWithLibrary(const std::string& storedPath, const std::string& scratchPath, std::uint16_t keyWord,
                         std::uint8_t level);

// A key file for `password` holding records of (name, value), each written
// verbatim: names padded with blanks to 8, values padded with `valuePad` to 16.
void writeKeyFile(const std::string& path, const std::string& password,
                  const std::vector<std::pair<std::string, std::string>>& records, char valuePad = ' ');
// The deciphered check record (24 bytes) and key area of a key file.
Bytes decipheredKeyFile(const std::string& path, const std::string& password);

// The monitor's answer that the program's workflow sees.
struct MonitorUser {
    std::uint16_t keyWord = 0;
    std::uint8_t group = 0;
    bool privileged = false;
};

struct WorkflowRun {
    bool loggedIn = false;
    bool succeeded = false;
    std::string messages;  // everything the workflow reported
};

// Runs the program's CryptOneFile on `path` with the key book at `keyFile`
// opened with `password`: encrypting with the book key `keyName` and
// `method`, or, with `monitor` given, with the monitor's key at its group.
WorkflowRun encryptWithProgram(const std::string& path, const std::string& keyFile, const std::string& password,
                               const std::string& keyName, Method method, const MonitorUser* monitor = nullptr);

}  // namespace interop
