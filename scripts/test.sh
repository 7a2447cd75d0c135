#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test:
# the whole suite on the release build (warnings are errors), then the unit
# tier under the address and undefined-behaviour sanitizers and under the
# thread sanitizer. Fails when a test leaves a kl386 mount behind.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh

jobs="$(nproc)"
kl386_mounts() { grep -c ' fuse\.kl386 ' /proc/self/mounts || true; }
mounts_before="$(kl386_mounts)"
tier() { echo "== $1: $(( $(date +%s) - started )) s"; }
started="$(date +%s)"

cmake --preset release -DTESSARO_WERROR=ON
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
tier "release build and every test"

cmake --preset debug -DTESSARO_WERROR=ON
cmake --build --preset debug -j "$jobs"
ctest --preset debug-unit -j "$jobs"
tier "unit tier under ASan and UBSan"

cmake --preset tsan -DTESSARO_WERROR=ON
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan-unit -j "$jobs"
tier "unit tier under TSan"

mounts_after="$(kl386_mounts)"
if [ "$mounts_after" -gt "$mounts_before" ]; then
  echo "a test left a kl386 mount behind:" >&2
  grep ' fuse\.kl386 ' /proc/self/mounts >&2
  exit 1
fi
