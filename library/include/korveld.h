/*
 * korveld.h - the C interface of KORVELD, the cipher library of Tessaro.
 *
 * ABI rules
 * - Every operation has C linkage and is exported from libkorveld.so under the
 *   name below; nothing else is exported. Programs link against the library by
 *   name (-lkorveld).
 * - Paths and key texts are zero-terminated byte strings owned by the caller.
 *   Paths are handed to the operating system as they are (no length limit
 *   beyond the platform's own).
 * - Output buffers belong to the caller and must have the size given at each
 *   operation. Small inputs (lengths, key words, level bytes) are passed by
 *   pointer where the operation says so; they are only read.
 * - Nothing of a call is kept after it returns, with one exception: each file
 *   is opened and closed within one call, and calls from several threads at
 *   once are safe as long as they work on different files. The exception is
 *   the Blowfish key schedule (P-array and S-boxes) that BF_ENCRYPTION builds
 *   from the level byte and the key text, and a copy of those key bytes: both
 *   stay in memory of the calling thread (thread-local) after the call
 *   returns, so that a run of small files under one key builds the schedule
 *   once. They are wiped and replaced when the same thread makes a pass under
 *   another key, and wiped when the thread ends; nothing else removes them,
 *   and no other thread ever uses them. A program that must not keep a key
 *   makes its Blowfish passes on a thread that ends when it is done with the
 *   key. (tessaro, which links the library's core, wipes them itself through
 *   an internal call when a run ends and after a single file's change.)
 * - No operation throws or aborts on bad input: a null or empty path gives the
 *   operation's "cannot be opened" result (1); a null pointer for any other
 *   argument gives 2 (CALCULATE_CRC: 1; CONVERT_TO_WORD: 0; the buffer
 *   transforms do nothing) and leaves the file alone.
 * - Sizes, offsets and block counts are 64-bit inside: files of any size work.
 *
 * Result codes of the file operations (16-bit):
 *   0  done
 *   1  the file cannot be opened as needed (missing, a directory, no write
 *      permission in its mode even for root, bad path)
 *   2  the file is unsuitable (too short, wrong mark) or a seek, read, write or
 *      length change failed
 *   3  no work buffer could be had
 * CHECKMARK answers 1, 2, 20 (word-cipher mark), 21 (not marked) or
 * 40 (Blowfish mark).
 *
 * The encrypted file header (40 bytes at offset 0):
 *   0  8  EncMark   "RwTk3.00" word cipher, "RwTk4.00" Blowfish
 *   8 16  KeyName   copied verbatim from the caller
 *  24  1  SubKey    the level byte
 *  25  3  FileCRC   three mark characters, each plus a fixed addend
 *  28  2  KeyValue  the key word, low byte first
 *  30  4  KeyCheck  key word / four fixed divisors, low bytes
 *  34  6  Trailer   "000000"
 */
#ifndef KORVELD_H
#define KORVELD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KORVELD_BUILDING_LIBRARY)
#define KORVELD_EXPORT __attribute__((visibility("default")))
#else
#define KORVELD_EXPORT
#endif

/* ---- Format facts, as names (constants only: nothing is exported) --------- */

/* The length of the encrypted file header. */
#define KORVELD_HEADER_SIZE 40

/* CHECKMARK's answers for a file it could read. */
#define KORVELD_MARK_WORD_CIPHER 20 /* "RwTk3.00" */
#define KORVELD_MARK_NONE 21        /* not marked */
#define KORVELD_MARK_BLOWFISH 40    /* "RwTk4.00" */

/* ---- Encrypted file header ------------------------------------------------ */

/* Classifies a file by its first 8 bytes: 20 "RwTk3.00", 40 "RwTk4.00",
 * 21 not marked (also any file shorter than 8 bytes), 2 nothing readable
 * (empty file), 1 cannot be opened for reading. */
KORVELD_EXPORT int16_t CHECKMARK(const char *FileName);

/* Moves the contents 40 bytes up and writes the header in front.
 * KeyName: 16 bytes; SubKey: the level byte; FileCRC: 3 mark characters
 * ('1' first selects "RwTk4.00"); KeyValue: the key word. 0, 1, 2 or 3. */
KORVELD_EXPORT int16_t ADDHEADER(const char *FileName, const uint8_t *KeyName,
                                 const uint8_t *SubKey, const uint8_t *FileCRC,
                                 int16_t KeyValue);

/* Removes the first 40 bytes of a file longer than 40 bytes. 0, 1, 2 or 3. */
KORVELD_EXPORT int16_t REMOVEHEADER(const char *FileName);

/* Reads the key-name field: up to 16 bytes from offset 8, stopping after a
 * line feed, then a zero byte. KeyName: at least 17 bytes. 0, 1 or 2. */
KORVELD_EXPORT int16_t GETFILEKEY(const char *FileName, char *KeyName);

/* Reads the key word at offset 28, low byte first. 0, 1 or 2. */
KORVELD_EXPORT int16_t GET_FILE_KEY_VALUE(const char *FileName, int16_t *KeyValue);

/* Reads the level byte at offset 24 (no terminator). 0, 1 or 2. */
KORVELD_EXPORT int16_t GET_FILE_SUBKEY(const char *FileName, uint8_t *SubKey);

/* ---- Word cipher ---------------------------------------------------------- */

/* The 16-bit key word of a zero-terminated key text. */
KORVELD_EXPORT int16_t CONVERT_TO_WORD(const char *Key);

/* Transforms *BuffSize bytes in place with key word *Key and level *Level;
 * applying it twice restores the data. The buffer is worked in whole chunks of
 * 128 bytes: the caller provides *BuffSize rounded up to a multiple of 128 and
 * keeps nothing in the bytes past *BuffSize. */
KORVELD_EXPORT void ENCRYPT_DECRYPT(uint8_t *Buff, const uint16_t *BuffSize,
                                    const int16_t *Key, const uint8_t *Level);

/* Transforms a whole file in place with a key word. 0, 1, 2 or 3. */
KORVELD_EXPORT int16_t ENCRYPTION_BY_WORD(const char *FileName, int16_t Key,
                                          const uint8_t *EncLevel);

/* The same, given the key text. 0, 1, 2 or 3. */
KORVELD_EXPORT int16_t ENCRYPTION(const char *FileName, const char *Encryption_Key,
                                  const uint8_t *EncLevel);

/* ---- Blowfish method ------------------------------------------------------ */

/* Encrypts (bPleaseEncrypt non-zero) or decrypts an unmarked file in place.
 * lpKey: at most 98 bytes; cEncLevel: the first key byte. 0, 1, 2 or 3.
 * Decrypting answers 2, with the file unchanged, when the last partial block
 * is not whole cipher blocks and a count byte of 0 to 7, or when the pad bytes
 * that the count names do not decipher to the 0x30 that encrypting writes.
 * The key schedule stays in the calling thread after the call (see the ABI
 * rules above). */
KORVELD_EXPORT int16_t BF_ENCRYPTION(const char *lpFileName, const char *lpKey,
                                     uint8_t cEncLevel, int16_t bPleaseEncrypt);

/* ---- Check value ---------------------------------------------------------- */

/* 16-bit sum and 8-bit XOR of the first and last 4096 bytes. CRC: at least 4
 * bytes: sum low, sum high, XOR, 0. 0 done, 1 failure (CRC not written). */
KORVELD_EXPORT int16_t CALCULATE_CRC(const char *FileName, uint8_t *CRC);

/* ---- Positional byte transforms -------------------------------------------- */

/* Byte i becomes (byte XOR m) rotated left by one, m = ((Offs + i) as a signed
 * 16-bit value) rem 255, low 8 bits. Nothing happens for BuffSize <= 0. */
KORVELD_EXPORT void ENC_DFILE(uint8_t *Buff, int16_t BuffSize, int16_t Offs);
/* Undoes ENC_DFILE for the same Offs. */
KORVELD_EXPORT void DEC_DFILE(uint8_t *Buff, int16_t BuffSize, int16_t Offs);

/* ---- On-the-fly service (the kl386 control channel) ------------------------ */

/* The service's communication-area size (4096), or 0 when no service answers. */
KORVELD_EXPORT uint16_t IS_TSR_ON(void);
/* The service's active flag: 0xFF on, 0x00 off. Meaningful only when
 * IS_TSR_ON found the service. */
KORVELD_EXPORT uint16_t IS_TSR_ACTIVE(void);
/* Mode 1 switches the service on; any other value switches it off. */
KORVELD_EXPORT void SET_TSR_ONOFF(int16_t Mode);
/* Copies the settings block (44-byte head, zero-terminated text, entries of
 * one byte and a zero-terminated string, end mark 0xFF) into a block of
 * BuffSize bytes and hands it to the service. 0 handed over, 1 no block. */
KORVELD_EXPORT int16_t SET_POINTER_TO_REALMODE(const uint8_t *Buff, uint32_t BuffSize);

/* ---- Library frame -------------------------------------------------------- */

/* Called when the library is unloaded; does nothing and returns 1. */
KORVELD_EXPORT int16_t WEP(int16_t nParameter);

/* ---- Export table, as data --------------------------------------------------
 * The names and ordinals of the library's export table. The ELF library exports
 * by name only; the ordinals are kept here for programs that list them. */
typedef struct KorveldExport {
    uint16_t ordinal;
    const char *name;
} KorveldExport;

#define KORVELD_EXPORT_COUNT 19

static const KorveldExport KORVELD_EXPORTS[KORVELD_EXPORT_COUNT] = {
    {1, "CHECKMARK"},         {2, "ENCRYPTION"},
    {3, "IS_TSR_ON"},         {4, "SET_POINTER_TO_REALMODE"},
    {5, "ENC_DFILE"},         {6, "DEC_DFILE"},
    {7, "SET_TSR_ONOFF"},     {8, "CALCULATE_CRC"},
    {9, "REMOVEHEADER"},      {10, "ADDHEADER"},
    {11, "GETFILEKEY"},       {12, "CONVERT_TO_WORD"},
    {13, "IS_TSR_ACTIVE"},    {14, "GET_FILE_KEY_VALUE"},
    {15, "ENCRYPTION_BY_WORD"}, {16, "ENCRYPT_DECRYPT"},
    {17, "GET_FILE_SUBKEY"},  {18, "WEP"},
    {19, "BF_ENCRYPTION"},
};

#ifdef __cplusplus
}
#endif

#endif /* KORVELD_H */
