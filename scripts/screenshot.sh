#!/usr/bin/env bash
# Makes docs/screenshot.png: tessaro's main window on a virtual X server,
# browsing a folder of sample documents, one encrypted with each method; and
# beside it docs/screenshot-batch.png, a batch over a large file with its
# progress, and docs/screenshot-keys.png, the key book.
# The key file is made for the factory password, so no login dialog comes up.
# Usage: scripts/screenshot.sh [BIN_DIR [OUTPUT.png]]
#   BIN_DIR defaults to build/release/bin; needs xvfb-run, import (imagemagick),
#   xdotool, xwininfo (x11-utils) and python3. As root, the script runs in a mount namespace of its own
#   where a small tmpfs over /home holds the samples, so that the drive list
#   and the folder tree show a tidy home folder; the machine's own /home is
#   not touched. Otherwise the samples lie in a temporary folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "${1:-$root/build/release/bin}" && pwd)"
out="$(realpath -m "${2:-$root/docs/screenshot.png}")"
for tool in xvfb-run import python3 xdotool; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is missing" >&2; exit 1; }
done

if [ "$(id -u)" -eq 0 ] && [ -z "${TESSARO_SCREENSHOT_NS:-}" ] && command -v unshare >/dev/null; then
  if TESSARO_SCREENSHOT_NS=1 unshare --mount --propagation private "$0" "$bin" "$out"; then exit 0; fi
  echo "screenshot.sh: no private mount namespace; using a temporary folder" >&2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

data="$work/home/ann"
if [ -n "${TESSARO_SCREENSHOT_NS:-}" ]; then
  # Room for the large file of the batch and its backup.
  mount -t tmpfs -o size=1g,mode=0755 home /home
  data=/home/ann
fi
mkdir -p "$data/Documents" "$data/Letters" "$data/Photos" "$data/Projects"
docs="$data/Documents"

export TESSARO_KEY_FILE="$work/KEYS.DAT"
export TESSARO_PASSWORD=TIDEPOOL  # the factory password, for the tools below only
"$bin/tessaro-keys" init >/dev/null
printf 'HARBOURLIGHTS\n' | "$bin/tessaro-keys" add HARBOUR >/dev/null
printf 'NORTHQUAY1907\n' | "$bin/tessaro-keys" add QUAY >/dev/null

sample() { # name bytes
  python3 - "$docs/$1" "$2" <<'PY'
import sys
words = b"Harbour office quarterly report moorings pilotage tide ledger quay berth ".split()
out, i = bytearray(), 0
while len(out) < int(sys.argv[2]):
    out += words[i % len(words)] + (b"\n" if i % 9 == 8 else b" ")
    i += 7
open(sys.argv[1], "wb").write(bytes(out[: int(sys.argv[2])]))
PY
}
sample board-minutes.doc 18432
sample budget-2027.txt 2047
sample moorings.txt 1500
sample pilot-rota.txt 6300
sample quarterly-report.doc 24576
sample tide-tables.txt 1024
sample harbour.exe 4096  # hidden by the "Not programs" filter

# Blowfish through the command-line run; the word cipher through the library,
# as the main window does it (the command line always takes Blowfish).
(cd "$docs" && "$bin/tessaro" /E /K=HARBOUR budget-2027.txt >/dev/null)
python3 - "$bin/libkorveld.so" "$docs/quarterly-report.doc" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
path = sys.argv[2].encode()
key = ctypes.c_int16(lib.CONVERT_TO_WORD(b"NORTHQUAY1907   "))
level = ctypes.c_uint8(0)
assert lib.ENCRYPTION_BY_WORD(path, key, ctypes.byref(level)) == 0
name = (ctypes.c_uint8 * 16)(*b"QUAY    ", *([0] * 8))
assert lib.ADDHEADER(path, name, ctypes.byref(level), b"000", key) == 0
PY
unset TESSARO_PASSWORD
rm -f "$docs/tessaro.rep"

cat > "$work/shoot.sh" <<'SH'
#!/usr/bin/env bash
set -euo pipefail
"$1" &
pid=$!
# Wait for the window to be mapped (xwininfo, from x11-utils, where it is
# there; a fixed pause otherwise), then give the folder tree a moment to load.
if command -v xwininfo >/dev/null; then
  for _ in $(seq 1 50); do
    if xwininfo -name "Vantor Tessaro" >/dev/null 2>&1; then break; fi
    sleep 0.2
  done
else
  sleep 3
fi
sleep 1.5
# Select a file, so that the status line and the commands come alive: a
# click through the XTest extension where libXtst is there.
python3 - "$3" "$4" <<'PY' || true
import ctypes, ctypes.util, sys, time
x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
display = x11.XOpenDisplay(None)
if not display:
    sys.exit(1)
display = ctypes.c_void_p(display)
x, y = int(sys.argv[1]), int(sys.argv[2])
xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
xtst.XTestFakeButtonEvent(display, 1, True, 0)
xtst.XTestFakeButtonEvent(display, 1, False, 0)
x11.XFlush(display)
time.sleep(0.5)
x11.XCloseDisplay(display)
PY
sleep 0.5
import -window "Vantor Tessaro" "$2"
# A batch over a large file: the list shows the new file by itself (it
# follows the folder); its row, the key field and Encrypt lie about here.
truncate -s 400M "$PWD/ship-registry.txt"
sleep 1
xdotool mousemove 345 143 click 1
xdotool type HARBOUR
xdotool mousemove 80 262 click 1
sleep 0.3
xdotool mousemove 47 110 click 1
sleep 1
geometry=$(xwininfo -name "Vantor Tessaro" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h "+0+0"}')
import -window root -crop "$geometry" +repage "$5"
# The key book, once the batch is over.
sleep 4
xdotool mousemove 41 56 click 1
for _ in $(seq 1 50); do
  if xwininfo -name "Key Book" >/dev/null 2>&1; then break; fi
  sleep 0.1
done
sleep 0.5
import -window "Key Book" "$6"
kill "$pid"
wait "$pid" 2>/dev/null || true
SH
chmod +x "$work/shoot.sh"
# The file list's second row (budget-2027.txt) lies about here on the screen;
# the window stands in the top left corner without a window manager.
(cd "$docs" && xvfb-run -a -s "-screen 0 1024x768x24" "$work/shoot.sh" "$bin/tessaro" "$work/shot.png" 80 190 \
  "$work/batch.png" "$work/keys.png" 2> "$work/xvfb.log") || { cat "$work/xvfb.log" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
cp "$work/shot.png" "$out"
cp "$work/batch.png" "${out%.png}-batch.png"
cp "$work/keys.png" "${out%.png}-keys.png"
echo "wrote $out, ${out%.png}-batch.png and ${out%.png}-keys.png"
