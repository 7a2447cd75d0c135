#!/bin/sh
# Makes the golden files of the program, the key tool and the driver from
# plain.txt with the built programs. Usage: make-golden-interop.sh BIN_DIR
# (the build's bin folder; run as a user who may mount FUSE file systems).
#
#   keys-harbour.dat             tessaro-keys init (password "harbour"), then
#                                add HARBOUR "harbour lights", add ANCHOR "anchor chain"
#   plain.txt.tessaro-blowfish   tessaro /E /K=HARBOUR plain.txt (Blowfish)
#   plain.txt.tessaro-vantor     the program's workflow, word cipher, key HARBOUR
#   plain.txt.kl386              cp plain.txt into C:\SECRET of a kl386 mount
#                                loaded with key "harbour lights", key-name HARBOUR
set -eu
bin=$(cd "$1" && pwd)
data=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'fusermount3 -u "$work/plain" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
env -i PATH="$PATH" HOME="$work" TESSARO_KEY_FILE="$work/KEYS.DAT" TESSARO_PASSWORD=harbour \
    sh -c "'$bin/tessaro-keys' init &&
           echo 'harbour lights' | '$bin/tessaro-keys' add HARBOUR &&
           echo 'anchor chain' | '$bin/tessaro-keys' add ANCHOR"
cp "$work/KEYS.DAT" "$data/keys-harbour.dat"

cp "$data/plain.txt" plain.txt
env -i PATH="$PATH" HOME="$work" TESSARO_KEY_FILE="$work/KEYS.DAT" TESSARO_PASSWORD=harbour \
    TOLLGARD_AREA="$work/no-monitor" "$bin/tessaro" /E /K=HARBOUR plain.txt
cp plain.txt "$data/plain.txt.tessaro-blowfish"

cp "$data/plain.txt" plain.txt
TESSARO_PASSWORD=harbour "$bin/interop_make_program_vantor" "$work/plain.txt" "$work/KEYS.DAT" HARBOUR
cp plain.txt "$data/plain.txt.tessaro-vantor"

mkdir -p vault/SECRET plain
printf 'key = harbour lights\nkey-name = HARBOUR\nencrypt = C:\\SECRET\n' > settings.kl386
chmod 600 settings.kl386
export KL386_CONTROL="$work/control" TOLLGARD_AREA="$work/no-monitor"
"$bin/kl386" vault plain
"$bin/klctl" load settings.kl386
cp "$data/plain.txt" plain/SECRET/plain.txt
fusermount3 -u plain
cp vault/SECRET/plain.txt "$data/plain.txt.kl386"
