#!/usr/bin/env bash
# Walks through the cipher library on a sample file in a private temporary
# directory: encrypt with the word cipher, add the header, read it back,
# remove it and decrypt, then check that the file is as it was.
# Usage: scripts/walkthrough.sh BIN_DIR
set -euo pipefail
bin="$(cd "${1:?usage: walkthrough.sh BIN_DIR}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sample="$work/report.txt"
cat > "$sample" <<'TEXT'
Harbour office, quarterly report.
Moorings let: 412. Pilotage hours: 1907.
Keep this note to yourself until the board has met.
TEXT
cp "$sample" "$work/original"

echo "== Sample file"
cat "$sample"
echo
echo "== Through libkorveld.so"
# The key text goes in on standard input, never on a command line.
printf 'harbour lights\n' | "$bin/korveld-demo" "$sample"
echo
if cmp -s "$sample" "$work/original"; then
  echo "== The decrypted file equals the original byte for byte."
else
  echo "== The decrypted file differs from the original!" >&2
  exit 1
fi
