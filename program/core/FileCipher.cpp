/*
 * Carries out the workflow's file operations by handing the open file's descriptor to the
 * functions in korveld::descriptor and returning their result codes unchanged. LibraryCipher has
 * no fields, so one shared instance can serve several workflows.
 */
#include "program/core/FileCipher.h"

#include "library/src/BlowfishPass.h"
#include "library/src/DescriptorCalls.h"

namespace core {

namespace descriptor = korveld::descriptor;

// Result codes go back untranslated, so both constants must agree: otherwise
// FileWorkflow::undoPass would report a stopped pass as a failed one.
static_assert(FileCipher::kStopped == descriptor::kStopped);

std::int16_t LibraryCipher::checkMark(OpenFile& file) { return descriptor::checkMark(file.descriptor()); }

std::int16_t LibraryCipher::headerKeyName(OpenFile& file, std::array<char, 17>& keyName) {
    return descriptor::readKeyName(file.descriptor(), keyName.data());
}

std::int16_t LibraryCipher::headerKeyWord(OpenFile& file, std::int16_t& keyWord) {
    return descriptor::readKeyValue(file.descriptor(), keyWord);
}

std::int16_t LibraryCipher::headerLevel(OpenFile& file, std::uint8_t& level) {
    return descriptor::readSubKey(file.descriptor(), level);
}

namespace {

const std::uint8_t* bytesOf(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

}  // namespace

// The key name is 16 bytes with no promised zero byte: FileWorkflow::encrypt copies up to 16
// characters, and a name of 16 fills the field.
std::int16_t LibraryCipher::wordEncryptAddingHeader(OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                                    const std::array<std::uint8_t, 16>& keyName, const char* methodMark,
                                                    const std::atomic<bool>* stop) {
    return descriptor::encryptionByWordAddingHeader(file.descriptor(), keyWord, level, keyName.data(),
                                                    bytesOf(methodMark), stop);
}

// The body is enciphered under keyText; keyWord goes into the header, where FileWorkflow::decrypt
// compares it before it deciphers anything.
std::int16_t LibraryCipher::blowfishEncryptAddingHeader(OpenFile& file, const char* keyText, std::uint8_t level,
                                                        const std::array<std::uint8_t, 16>& keyName,
                                                        const char* methodMark, std::int16_t keyWord,
                                                        const std::atomic<bool>* stop) {
    return descriptor::blowfishEncryptionAddingHeader(file.descriptor(), keyText, level, keyName.data(),
                                                      bytesOf(methodMark), keyWord, stop);
}

// The key word and level must be read from the header beforehand, since this pass removes it.
std::int16_t LibraryCipher::wordDecryptRemovingHeader(OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                                      const std::atomic<bool>* stop) {
    return descriptor::decryptionByWordRemovingHeader(file.descriptor(), keyWord, level, stop);
}

std::int16_t LibraryCipher::blowfishDecryptRemovingHeader(OpenFile& file, const char* keyText, std::uint8_t level,
                                                          const std::atomic<bool>* stop) {
    return descriptor::blowfishDecryptionRemovingHeader(file.descriptor(), keyText, level, stop);
}

std::int16_t LibraryCipher::wipe(OpenFile& file, const char* keyText) {
    return descriptor::encryption(file.descriptor(), keyText, 0);
}

// The korveld:: qualifier is needed: a bare call here would find this member and recurse without
// end.
void LibraryCipher::forgetKeySchedule() noexcept { korveld::forgetKeySchedule(); }

LibraryCipher& LibraryCipher::instance() {
    // Built on the first call, even when threads race for it, and kept until the program ends, so
    // FileWorkflow can hold a reference.
    static LibraryCipher cipher;
    return cipher;
}

}  // namespace core
