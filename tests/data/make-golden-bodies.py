#!/usr/bin/env python3
"""Makes the encrypted golden files from plain.txt through libkorveld.so.

Usage: make-golden-bodies.py BIN_DIR   (the build's bin folder)

Key text "harbour lights", key name "GOLDEN  " (8 characters, then 8 zero
bytes). Each file is plain.txt encrypted in place and then headed:
  plain.txt.vantor         ENCRYPTION_BY_WORD, level 0, ADDHEADER mark "000"
  plain.txt.vantor-level5  ENCRYPTION_BY_WORD, level 5, ADDHEADER mark "000"
  plain.txt.blowfish       BF_ENCRYPTION encrypt, level 0, ADDHEADER mark "111"
"""
import ctypes
import os
import shutil
import sys

here = os.path.dirname(os.path.abspath(__file__))
lib = ctypes.CDLL(os.path.join(sys.argv[1], "libkorveld.so"))
lib.CONVERT_TO_WORD.restype = ctypes.c_int16
key = b"harbour lights"
word = lib.CONVERT_TO_WORD(key)
name = (ctypes.c_uint8 * 16)(*b"GOLDEN  ", *([0] * 8))
for out, level, method in (("plain.txt.vantor", 0, b"000"),
                           ("plain.txt.vantor-level5", 5, b"000"),
                           ("plain.txt.blowfish", 0, b"111")):
    path = os.path.join(here, out)
    shutil.copyfile(os.path.join(here, "plain.txt"), path)
    lv = ctypes.c_uint8(level)
    if method == b"000":
        r = lib.ENCRYPTION_BY_WORD(path.encode(), ctypes.c_int16(word), ctypes.byref(lv))
    else:
        r = lib.BF_ENCRYPTION(path.encode(), key, ctypes.c_uint8(level), ctypes.c_int16(1))
    if r != 0:
        sys.exit(f"{out}: encryption gave {r}")
    r = lib.ADDHEADER(path.encode(), name, ctypes.byref(lv), (ctypes.c_uint8 * 3)(*method), ctypes.c_int16(word))
    if r != 0:
        sys.exit(f"{out}: ADDHEADER gave {r}")
