#!/usr/bin/env bash
# Makes the Debian package (tessaro_VERSION_ARCH.deb in build/release) from
# the release build: CPack installs the tree to /usr in a staging directory,
# dpkg-shlibdeps computes the dependencies, dpkg-deb packs it.
#   bash scripts/package.sh        then: sudo apt install ./build/release/tessaro_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(( $(nproc) < 3 ? $(nproc) : 3 ))}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
cd build/release
rm -f tessaro_*.deb
cpack -G DEB
ls -1 "$PWD"/tessaro_*.deb
