/*
 * korveld-demo: encrypts a file with the word cipher, marks it with the
 * encrypted file header, reads the header back and decrypts it again, through
 * libkorveld.so alone, printing each step.
 *
 * Usage: korveld-demo FILE < KEY-TEXT
 * The key text is the first line of standard input (not an argument, which
 * every user on the machine could read with ps); without one, a fixed demo
 * key is used.
 */
#include "ProjectVersion.h"
#include "library/include/korveld.h"

#include <stdio.h>
#include <string.h>

/* Maps the codes that CHECKMARK returns to text. Every code without a case of its own, not just
   one particular failure, is shown as "cannot be opened". */
static const char* markName(int16_t mark) {
    switch (mark) {
        case 20:
            return "marked, word cipher (RwTk3.00)";
        case 40:
            return "marked, Blowfish (RwTk4.00)";
        case 21:
            return "not marked";
        case 2:
            return "nothing readable";
        default:
            return "cannot be opened";
    }
}

/* Returns 1 for result 0 and 0 for anything else, so main can write each stage as "if (!step(...))
   return 1". */
static int step(const char* what, int16_t result) {
    printf("  %-44s result %d%s\n", what, result, result == 0 ? "" : "  (failed)");
    return result == 0;
}

static void showStart(const char* path) {
    /* 48 bytes take in the 40-byte header and the first 8 bytes of the body behind it, printed as
       three rows of 16. If the file cannot be opened, got stays 0 and only the heading appears. */
    unsigned char bytes[48];
    size_t got = 0;
    FILE* f = fopen(path, "rb");
    if (f != NULL) {
        got = fread(bytes, 1, sizeof bytes, f);
        fclose(f);
    }
    printf("  first bytes:");
    for (size_t i = 0; i < got; ++i) {
        printf("%s%02x", i % 16 == 0 ? "\n    " : " ", bytes[i]);
    }
    printf("\n");
}

static const char usage[] =
    "usage: korveld-demo FILE < KEY-TEXT\n"
    "Encrypts FILE with the word cipher, marks it, reads the header back and\n"
    "decrypts it again through libkorveld.so, printing each step. The key text is\n"
    "the first line of standard input (a fixed demo key without one).\n";

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("korveld-demo %s\n", TESSARO_VERSION);
        return 0;
    }
    if (argc != 2) {
        fputs(usage, stderr);
        return 2;
    }
    const char* path = argv[1];
    /* The demo key is in place from the start and is replaced only by a non-empty input line.
       Reading into a separate buffer keeps it intact when input is empty or just a line end. */
    char keyText[100] = "harbour lights";
    char line[sizeof keyText];
    /* fgets stores at most 99 characters and a terminator, so a longer line is cut there. Both
       buffers have the same size, which keeps the full-size copy below within bounds. */
    if (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] != '\0') {
            memcpy(keyText, line, sizeof keyText);
        }
    }
    memset(line, 0, sizeof line);
    /* A named variable is needed because the library takes the level by address. */
    const uint8_t level = 0;
    /* Key names are 8 characters, blank-padded, then zero bytes. */
    uint8_t keyName[16] = {'D', 'E', 'M', 'O', ' ', ' ', ' ', ' '};
    const uint8_t methodMark[3] = {'0', '0', '0'};

    printf("File %s\n", path);
    printf("CHECKMARK before: %s\n", markName(CHECKMARK(path)));

    const int16_t keyWord = CONVERT_TO_WORD(keyText);
    printf("Key word of the key text: 0x%04x\n", (unsigned)(uint16_t)keyWord);

    printf("Encrypting\n");
    /* Encryption comes before ADDHEADER so that the header is not run through the cipher and can
       be read back without the key. A failed step ends the program and leaves the file in whatever
       state it has reached. */
    if (!step("ENCRYPTION_BY_WORD (body in place)", ENCRYPTION_BY_WORD(path, keyWord, &level))) return 1;
    if (!step("ADDHEADER (40-byte header in front)", ADDHEADER(path, keyName, &level, methodMark, keyWord))) return 1;
    showStart(path);
    printf("CHECKMARK after: %s\n", markName(CHECKMARK(path)));

    printf("Reading the header back\n");
    /* One byte more than the 16-byte key name, for the terminator that GETFILEKEY copies along. */
    char storedName[17];
    int16_t storedWord = 0;
    uint8_t storedLevel = 0xFF;
    if (!step("GETFILEKEY", GETFILEKEY(path, storedName))) return 1;
    if (!step("GET_FILE_KEY_VALUE", GET_FILE_KEY_VALUE(path, &storedWord))) return 1;
    if (!step("GET_FILE_SUBKEY", GET_FILE_SUBKEY(path, &storedLevel))) return 1;
    /* The cast to uint16_t stops sign extension: a stored word of -25924 prints as 0x9abc rather
       than 0xffff9abc. */
    printf("  key name \"%.8s\", key word 0x%04x, level %u\n", storedName, (unsigned)(uint16_t)storedWord,
           (unsigned)storedLevel);
    /* Checked before the file is changed again, so on a mismatch it stays encrypted with its
       header in place. */
    if (storedWord != keyWord) {
        printf("  the stored key word does not match the key: not decrypting\n");
        return 1;
    }

    printf("Decrypting\n");
    /* The header has to go first, so that the cipher meets the same bytes at the same positions as
       when it encrypted. The second run, with the word and level read from the header, then undoes
       the first. */
    if (!step("REMOVEHEADER", REMOVEHEADER(path))) return 1;
    if (!step("ENCRYPTION_BY_WORD (same key word and level)", ENCRYPTION_BY_WORD(path, storedWord, &storedLevel)))
        return 1;
    printf("CHECKMARK at the end: %s\n", markName(CHECKMARK(path)));
    showStart(path);
    memset(keyText, 0, sizeof keyText);
    return 0;
}
