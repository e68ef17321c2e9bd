#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the programs need. Safe to run again.
set -euo pipefail
# clang builds the fuzz target; xmllint, openssl, sqlite3 and gzip check our output in tests;
# python3 runs in tests and in tools/test.sh; the service's PostgreSQL store needs libpq-dev, its
# tests start a server of their own (postgresql), check the sample balancer setup (haproxy) and the
# metrics format (promtool, from prometheus); firefox-esr runs the browser extension in tests, its
# Chinese language pack the extension in Chinese; gdb opens crash dumps in tests. The Debian
# package is made by CPack (dpkg-dev's dpkg-shlibdeps finds its dependencies, file finds the
# binaries) and its test checks it with lintian, man-db, appstream, desktop-file-utils,
# systemd-analyze (systemd, which also brings systemd-sysusers) and bash-completion. The programs
# keep the account password in the desktop's keyring through libsecret; the tests run a real
# gnome-keyring on a private session bus and read it back with secret-tool (libsecret-tools).
PKGS=(
  build-essential cmake ninja-build pkg-config clang
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-program-options-dev
  libxml2-dev libxml2-utils libssl-dev openssl libcrypto++-dev zlib1g-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev
  libgtest-dev googletest libbenchmark-dev nlohmann-json3-dev gdb
  libwxgtk3.2-dev libgtk-3-dev libpango1.0-dev gettext xdg-utils
  python3 gzip coreutils findutils curl
  libpq-dev postgresql haproxy prometheus
  firefox-esr firefox-esr-l10n-zh-cn
  xvfb xauth x11-utils libx11-dev xfwm4 xfce4-panel dbus dbus-x11 dunst libnotify-bin xdotool imagemagick librsvg2-bin fonts-noto-cjk
  fonts-dejavu-core desktop-file-utils xcompmgr python3-gi gir1.2-glib-2.0
  dpkg-dev file lintian man-db appstream systemd bash-completion
  libsecret-1-dev libsecret-tools gnome-keyring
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
