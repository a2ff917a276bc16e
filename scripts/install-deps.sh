#!/usr/bin/env bash
# The one list of Debian packages Zentrel builds, tests and runs with.
# Idempotent: installs only what is missing; runs apt-get update at most once.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache python3
  # Qt 6 and coroutines
  qt6-base-dev qt6-base-dev-tools qt6-networkauth-dev qt6-svg-dev qt6-translations-l10n
  qcoro-qt6-dev libgl-dev
  # format library
  libbotan-2-dev libargon2-dev zlib1g-dev nlohmann-json3-dev
  # application libraries
  libgmime-3.0-dev libqrencode-dev libzxcvbn-dev libicu-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # peers and servers used by the tests
  keepassxc xvfb xauth dbus dbus-x11 gnome-keyring apache2 imagemagick
  # a window manager for the window tests that run under one (and xprop to see it up)
  openbox x11-utils
  keepass2 mono-mcs
  # fonts the screens name (monospace for passwords and codes)
  fonts-jetbrains-mono
  # the folder sign of the group path line
  fonts-noto-color-emoji
  # WebP images of the onboarding screen
  qt6-image-formats-plugins
  apache2-utils
  # QR-code reader of the presentation tests
  zbar-tools
  # the FUSE file system of the tests that stops answering or refuses chmod
  fuse3 libfuse3-dev
)
# The libFuzzer build of scripts/test.sh (ZENTREL_FUZZ_BUILD=1): clang and its
# runtime libraries, libFuzzer among them (only recommended by clang).
if [ "${ZENTREL_FUZZ_BUILD:-0}" = 1 ]; then
  PACKAGES+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
