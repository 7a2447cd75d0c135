#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
bash scripts/walkthrough.sh build/release/bin
