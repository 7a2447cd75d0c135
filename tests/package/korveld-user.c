/* A program of someone else's that uses an installed libkorveld: encrypts a
 * file with the word cipher, marks it, and checks the mark. */
#include <korveld.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const uint8_t level = 0;
    const uint8_t name[16] = {'U', 'S', 'E', 'R', ' ', ' ', ' ', ' '};
    const uint8_t mark[3] = {'0', '0', '0'};
    const int16_t word = CONVERT_TO_WORD("harbour lights");
    if (ENCRYPTION_BY_WORD(argv[1], word, &level) != 0) return 1;
    if (ADDHEADER(argv[1], name, &level, mark, word) != 0) return 1;
    printf("mark %d\n", CHECKMARK(argv[1]));
    return 0;
}
