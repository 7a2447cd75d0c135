#!/usr/bin/env bash
# Installs what building, testing and benchmarking Tessaro need on Debian 12,
# using apt-get for whatever is missing (through sudo when not root).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev                                  # OpenSSL's Blowfish: a test oracle only
  libxxhash-dev                               # XXH3: the check of backups in the records of changes
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl1-mesa-dev
  libfuse3-dev fuse3
  xvfb xauth imagemagick x11-utils            # the windowed program under a real X server
  openbox xdotool                             # a window manager and real input for the window tests
  python3 sqlite3 fio util-linux procps       # what the mount and command-line tests drive
  e2fsprogs                                   # ext4 on loop devices: power cuts, a disk that reads ahead little
  strace                                      # kills tessaro-keys at each step of a key book rewrite
  ccrypt gocryptfs bindfs                     # references of the benchmarks
  xdotool x11-utils                           # the window's icon under a real X server
  scdoc librsvg2-bin                          # manual pages and icon sizes, made at build time
  dpkg-dev file man-db desktop-file-utils shared-mime-info libglib2.0-bin bash-completion zsh
                                              # the Debian package and what the package test checks
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
