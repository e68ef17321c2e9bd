#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the programs need. Safe to run again.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config clang
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev libboost-program-options-dev
  libxml2-dev libxml2-utils libssl-dev openssl libcrypto++-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev
  libgtest-dev googletest libgmock-dev libbenchmark-dev
  libwxgtk3.2-dev gettext
  python3 gzip coreutils findutils
  xvfb xauth x11-utils trayer dbus dbus-x11 dunst libnotify-bin xdotool imagemagick librsvg2-bin fonts-noto-cjk
  fonts-dejavu-core desktop-file-utils xdg-utils
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
