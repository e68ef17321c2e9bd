#!/usr/bin/env bash
# Makes the Debian package from a finished build (BUILD_DIR, default: build) and prints its path:
# BUILD_DIR/packages/ravenquill_<version>_<architecture>.deb. Install it with
#   sudo apt install ./build/packages/ravenquill_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -f "$build/CPackConfig.cmake" ] || { echo "no configured build in $build: run tools/build.sh first" >&2; exit 1; }
# Files and folders the install steps write get the modes a package needs.
umask 022
rm -rf "$build/_CPack_Packages" "$build/packages"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake) >&2
ls "$build"/packages/ravenquill_*.deb
