#!/usr/bin/env bash
# The main job: walks through the whole system on sample files in a private
# temporary directory.
#   1. the cipher library on its own (korveld-demo);
#   2. a key book made with tessaro-keys;
#   3. the command-line run: encrypt every .txt file of a folder, show the
#      report, decrypt them again;
#   4. the transparent driver: a kl386 mount whose rules encrypt new files,
#      read back plain by cat and cp, stored encrypted, decrypted by Tessaro.
# Usage: scripts/walkthrough.sh BIN_DIR
set -euo pipefail
bin="$(cd "${1:?usage: walkthrough.sh BIN_DIR}" && pwd)"
work="$(mktemp -d)"
mnt="$work/plain"
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
step() { printf '\n== %s\n' "$*"; }

# Settings of this walkthrough only: nothing outside $work is touched.
export TESSARO_KEY_FILE="$work/KEYS.DAT"
export XDG_RUNTIME_DIR="$work/run" && mkdir -m 700 "$XDG_RUNTIME_DIR"
export TESSARO_PASSWORD="mooring7"   # a demonstration password; users type theirs

step "The cipher library on its own"
cat > report.txt <<'TEXT'
Harbour office, quarterly report.
Moorings let: 412. Pilotage hours: 1907.
Keep this note to yourself until the board has met.
TEXT
cp report.txt report.orig
# The key text goes in on standard input, never on a command line.
printf 'harbour lights\n' | "$bin/korveld-demo" report.txt
cmp -s report.txt report.orig && echo "The decrypted file equals the original byte for byte."

step "A key book: tessaro-keys init, add, list"
"$bin/tessaro-keys" init
echo "harbour lights" | "$bin/tessaro-keys" add HARBOUR
"$bin/tessaro-keys" list --show-values

step "The command line: tessaro /E /K=HARBOUR \"docs/*.txt\""
mkdir docs
printf 'Tide tables for the spring.\n' > docs/tides.txt
printf 'Pilot rota: Ann, Bram, Cees.\n' > docs/rota.txt
printf 'Not a text file.\n' > docs/chart.dat
cp -r docs docs.orig
"$bin/tessaro" /E /K=HARBOUR "docs/*.txt"
for f in docs/*; do printf '%-16s %s\n' "$f" "$(head -c 8 "$f" | tr -c '[:print:]' '.')"; done
echo "-- tessaro.rep:"
tr '\r' '\n' < tessaro.rep | sed '/^$/d'

step "tessaro /D \"docs/*.txt\" brings them back"
"$bin/tessaro" /D "docs/*.txt"
diff -r docs docs.orig && echo "Every file equals its original byte for byte."

if [ ! -c /dev/fuse ]; then
  step "The driver needs /dev/fuse, which this machine lacks: its part of the walkthrough is left out."
  exit 0
fi

step "The driver: kl386 --settings settings.kl386 vault plain, klctl status and check"
mkdir -p vault/secret "$mnt"
cat > settings.kl386 <<'CONF'
key = harbour lights
key-name = HARBOUR
encrypt = C:\SECRET
CONF
chmod 600 settings.kl386
# The settings are loaded before the mount is offered: the first file is
# encrypted already.
"$bin/kl386" --settings settings.kl386 vault "$mnt"
"$bin/klctl" status
"$bin/klctl" check "$mnt/secret/minutes.txt"
printf 'Minutes of the board, 21 December.\nThe new quay opens in March.\n' > "$mnt/secret/minutes.txt"
echo "-- cat through the mount:"
cat "$mnt/secret/minutes.txt"
cp "$mnt/secret/minutes.txt" minutes.copy
echo "-- stored in the vault ($(stat -c %s vault/secret/minutes.txt) bytes, $(stat -c %s "$mnt/secret/minutes.txt") through the mount):"
head -c 8 vault/secret/minutes.txt; echo " ..."
fusermount3 -u "$mnt"

step "Tessaro decrypts the file the driver made"
"$bin/tessaro" /D vault/secret/minutes.txt
cmp vault/secret/minutes.txt minutes.copy && echo "Tessaro's decryption equals what cat read through the mount."
