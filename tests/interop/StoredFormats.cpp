/*
 * Makes and reads encrypted files and key files for tests in three ways: through the library's
 * calls, byte by byte, and by running the program's own workflow inside the test process.
 * Encrypting changes the given file in place, while decrypting with the library works on a scratch
 * copy and leaves the stored file as it was. Writing and reading a key file share one cipher
 * helper, which serves both directions, and one rule that turns a password into a key word.
 * Depending on the function, a failure comes back as false, as an empty result or as collected
 * messages.
 */
#include "tests/interop/StoredFormats.h"

#include "library/include/korveld.h"
#include "program/core/BookKeys.h"
#include "program/core/FileWorkflow.h"
#include "program/core/MessageCatalogue.h"
#include "program/core/MessageReporter.h"
#include "program/core/ProgramState.h"
#include "program/core/linux/PosixWorkflowFiles.h"
#include "program/keys/KeyFile.h"
#include "program/keys/KeyMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace interop {

namespace {

constexpr std::size_t kChunk = 128;

// Gives exactly `size` characters: shorter text is filled up with `pad`, longer text is cut.
// HARBOUR at size 8 with blanks gets one blank, so the fixed-width fields built from it cannot
// shift.
std::string padded(std::string text, std::size_t size, char pad) {
    text.resize(std::max(text.size(), size), pad);
    return text.substr(0, size);
}

// The word cipher over `bytes` in place; the cipher works whole 128-byte
// chunks, so it runs over a copy rounded up.
void wordCipher(Bytes& bytes, std::uint16_t keyWord16) {
    if (bytes.empty()) return;
    Bytes work(bytes);
    // 24 bytes give (24 + 127) / 128 * 128 = 128, so even a lone check record gives the cipher a
    // full chunk to work on.
    work.resize((bytes.size() + kChunk - 1) / kChunk * kChunk, 0);
    // The cipher gets the unrounded count, in 16 bits, so a buffer must stay below 65536 bytes.
    // The zero filling is dropped again when the result is copied back.
    const auto length = static_cast<std::uint16_t>(bytes.size());
    const std::uint8_t level = 0;
    const auto keyWord = static_cast<std::int16_t>(keyWord16);
    ENCRYPT_DECRYPT(work.data(), &length, &keyWord, &level);
    std::copy_n(work.begin(), bytes.size(), bytes.begin());
}

// Upper-cases ASCII letters alone, so harbour and HARBOUR give the same word, then adds 1 to the
// library's hash. The sum is cut to 16 bits: a hash of 65535 becomes 0.
std::uint16_t passwordKeyWord(const std::string& password) {
    std::string upper(password);
    for (char& c : upper) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(CONVERT_TO_WORD(upper.c_str())) + 1);
}

bool copyTo(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    return !error;
}

class RecordingMessages final : public keys::KeyMessages {
public:
    explicit RecordingMessages(std::string& sink) : m_sink(sink) {}
    std::string translateText(std::string_view text) const override { return std::string(text); }
    void messageRep(std::string_view message) override { m_sink.append(message).append("\n"); }

private:
    std::string& m_sink;
};

// A display that collects every message the workflow reports.
class RecordingDisplay final : public core::MessageDisplay {
public:
    explicit RecordingDisplay(std::string& sink) : m_sink(sink) {}
    void showError(std::string_view text) override { m_sink.append(text).append("\n"); }

private:
    std::string& m_sink;
};

}  // namespace

Bytes headerOf(const std::string& path) {
    Bytes bytes = testsupport::readFile(path);
    if (bytes.size() > KORVELD_HEADER_SIZE) bytes.resize(KORVELD_HEADER_SIZE);
    return bytes;
}

std::string keyNameOf(const std::string& path) {
    // One byte more than the 16-byte name field, all zero at first, so a name that fills the field
    // still ends in a zero.
    char name[17] = {};
    if (GETFILEKEY(path.c_str(), name) != 0) return {};
    return name;
}

bool encryptWithLibrary(const std::string& path, const std::string& keyText, const std::string& keyName,
                        std::uint8_t level, Method method) {
    const auto word = CONVERT_TO_WORD(keyText.c_str());
    std::uint8_t nameField[16] = {};
    std::memcpy(nameField, padded(keyName, 8, ' ').data(), 8);
    const std::uint8_t* mark = reinterpret_cast<const std::uint8_t*>(method == Method::kWordCipher ? "000" : "111");
    // The word cipher takes no direction, while the last argument of BF_ENCRYPTION does: 1 here, 0
    // in decryptCopy.
    const int16_t pass = method == Method::kWordCipher ? ENCRYPTION_BY_WORD(path.c_str(), word, &level)
                                                       : BF_ENCRYPTION(path.c_str(), keyText.c_str(), level, 1);
    // The header goes on after the body pass, so the pass does not run over it. If the pass fails,
    // no header is added.
    return pass == 0 && ADDHEADER(path.c_str(), nameField, &level, mark, word) == 0;
}

namespace {

Bytes decryptCopy(const std::string& storedPath, const std::string& scratchPath, const std::string& keyText,
                  std::uint16_t keyWord, std::uint8_t level) {
    if (!copyTo(storedPath, scratchPath)) {
        ADD_FAILURE() << "cannot copy " << storedPath;
        return {};
    }
    // The mark has to be read while the header is still there, since it decides below which pass
    // undoes the body.
    const int16_t mark = CHECKMARK(scratchPath.c_str());
    // 20 stands for the word cipher and 40 for Blowfish. Any other answer fails the test here,
    // before the copy is changed.
    if (mark != 20 && mark != 40) {
        ADD_FAILURE() << storedPath << " is not marked (CHECKMARK " << mark << ")";
        return {};
    }
    if (REMOVEHEADER(scratchPath.c_str()) != 0) {
        ADD_FAILURE() << "REMOVEHEADER failed on a copy of " << storedPath;
        return {};
    }
    const int16_t pass = mark == 20 ? ENCRYPTION_BY_WORD(scratchPath.c_str(), static_cast<int16_t>(keyWord), &level)
                                    : BF_ENCRYPTION(scratchPath.c_str(), keyText.c_str(), level, 0);
    if (pass != 0) {
        ADD_FAILURE() << "the library's pass gave " << pass << " on a copy of " << storedPath;
        return {};
    }
    return testsupport::readFile(scratchPath);
}

}  // namespace

Bytes decryptWithLibrary(const std::string& storedPath, const std::string& scratchPath, const std::string& keyText,
                         std::uint8_t level) {
    return decryptCopy(storedPath, scratchPath, keyText, static_cast<std::uint16_t>(CONVERT_TO_WORD(keyText.c_str())),
                       level);
}

Bytes decryptWithLibrary(const std::string& storedPath, const std::string& scratchPath, std::uint16_t keyWord,
                         std::uint8_t level) {
    return decryptCopy(storedPath, scratchPath, {}, keyWord, level);
}

void writeKeyFile(const std::string& path, const std::string& password,
                  const std::vector<std::pair<std::string, std::string>>& records, char valuePad) {
    const std::uint16_t word = passwordKeyWord(password);
    // Exactly 24 characters, the length that decipheredKeyFile splits off again. The records that
    // follow are also 24 bytes long: 8 for the name and 16 for the value.
    Bytes check = testsupport::bytesOf("check record....GRANTED!");
    Bytes area;
    for (const auto& [name, value] : records) {
        for (char c : padded(name, 8, ' ')) area.push_back(static_cast<std::uint8_t>(c));
        for (char c : padded(value, 16, valuePad)) area.push_back(static_cast<std::uint8_t>(c));
    }
    // The check record and the key area are enciphered apart, each from its own first byte.
    // decipheredKeyFile has to split at the same place.
    wordCipher(check, word);
    wordCipher(area, word);
    check.insert(check.end(), area.begin(), area.end());
    testsupport::writeFile(path, check);
    testsupport::setMode(path, 0600);
}

Bytes decipheredKeyFile(const std::string& path, const std::string& password) {
    const std::uint16_t word = passwordKeyWord(password);
    Bytes bytes = testsupport::readFile(path);
    if (bytes.size() < 24) return bytes;
    Bytes check(bytes.begin(), bytes.begin() + 24);
    // Whole records only: a file of 100 bytes has 76 after the check record, and 76 / 24 * 24 = 72
    // of them are deciphered, so the last 4 are left out of the result.
    Bytes area(bytes.begin() + 24, bytes.begin() + 24 + (bytes.size() - 24) / 24 * 24);
    wordCipher(check, word);
    wordCipher(area, word);
    check.insert(check.end(), area.begin(), area.end());
    return check;
}

WorkflowRun encryptWithProgram(const std::string& path, const std::string& keyFile, const std::string& password,
                               const std::string& keyName, Method method, const MonitorUser* monitor) {
    WorkflowRun run;
    RecordingMessages keyMessages(run.messages);
    keys::KeyFile book(keyFile, keyMessages);
    // A refused password ends the run before any workflow object exists, so the file is not
    // touched and the messages hold what the key book reported.
    run.loggedIn = book.verifyPassword(password);
    if (!run.loggedIn) return run;

    core::ProgramState state;
    state.KeyFilePath = keyFile;
    state.MethodCmb = static_cast<int>(method == Method::kWordCipher ? core::Method::kWordCipher
                                                                     : core::Method::kBlowfish);
    // With a monitor, its key word and group go into the state, and the group also becomes the
    // level.
    if (monitor != nullptr) {
        state.monitor = {true, monitor->privileged, monitor->keyWord, monitor->group};
        state.TgdKeyRad = true;
        state.TgdLevelSpn = monitor->group;
    }
    core::MessageCatalogue catalogue;
    RecordingDisplay display(run.messages);
    core::MessageReporter reporter(&display, std::filesystem::path(path).parent_path() / "tessaro.rep");
    reporter.setWindowVisible(true);
    core::BookKeys keys(book);
    core::PosixWorkflowFiles files;
    core::FileWorkflow workflow(state, catalogue, reporter, keys, files);
    // The monitor's key is asked for under the name @, so `keyName` plays no part when a monitor
    // is given.
    const std::string name = monitor != nullptr ? std::string("@") : core::padKeyName(keyName);
    run.succeeded = workflow.CryptOneFile(path, name, core::EncryptMode::kEncrypt) == core::FileWorkflow::kSucceeded;
    return run;
}

}  // namespace interop
