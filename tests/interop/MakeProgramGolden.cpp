// Encrypts a file in place with the program's per-file workflow and the word
// cipher ("Vantor"), as the main window does; the command-line run always
// takes Blowfish, so this is how a program-made word-cipher file is made.
//
//   interop_make_program_vantor FILE KEY_FILE KEY_NAME   (password: TESSARO_PASSWORD)

#include "tests/interop/StoredFormats.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* password = std::getenv("TESSARO_PASSWORD");
    if (argc != 4 || password == nullptr) {
        std::fprintf(stderr, "usage: TESSARO_PASSWORD=... %s FILE KEY_FILE KEY_NAME\n", argv[0]);
        return 2;
    }
    const interop::WorkflowRun run =
        interop::encryptWithProgram(argv[1], argv[2], password, argv[3], interop::Method::kWordCipher);
    if (!run.loggedIn || !run.succeeded) {
        std::fprintf(stderr, "not encrypted: %s\n", run.messages.c_str());
        return 1;
    }
    return 0;
}
