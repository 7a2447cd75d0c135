#!/usr/bin/env python3
"""Writes keys-tidepool.dat, the golden key file, from first principles.

An implementation of the word cipher of its own (key word of a text, mask of a
byte position), independent of the C++ code, so that the key book's reading
and writing are checked against bytes that code did not make.

    python3 tests/data/make-golden-keys.py tests/data/keys-tidepool.dat

The file is enciphered under the password "tidepool" (key word of "TIDEPOOL",
plus 1) and holds three keys: ALPHA/FIRST, BETA/B2B2B2B2B2B2B2B2, GAMMA/GAMMA RAYS.
"""
import sys


def rotl16(w, n):
    n %= 16
    return ((w << n) | (w >> (16 - n))) & 0xFFFF if n else w


def convert_to_word(text: bytes) -> int:
    w = 0
    for b in text:
        w = (w & 0xFF00) | ((w + b) & 0xFF)
        w = rotl16(w, 1)
    return w


def cipher(data: bytes, key_word: int, level: int = 0) -> bytes:
    out = bytearray(data)
    for p in range(len(out)):
        mask = (128 - (p % 128)) ^ (rotl16(key_word, (level + p) % 16) & 0xFF)
        out[p] ^= mask
    return bytes(out)


def password_key_word(password: bytes) -> int:
    return (convert_to_word(password.upper()) + 1) & 0xFFFF


def main():
    assert convert_to_word(b"") == 0 and convert_to_word(b"abc") == 0x0156
    word = password_key_word(b"tidepool")
    check = b"Tessaro golden k" + b"GRANTED!"
    records = [(b"ALPHA", b"FIRST"), (b"BETA", b"B2B2B2B2B2B2B2B2"), (b"GAMMA", b"GAMMA RAYS")]
    area = b"".join(n.ljust(8) + v.ljust(16) for n, v in records)
    with open(sys.argv[1], "wb") as f:
        f.write(cipher(check, word) + cipher(area, word))


main()
