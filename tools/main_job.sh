#!/usr/bin/env bash
# The main job: what the built system can do today.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
echo "Built in $build. Running the test suite as the main job until the sync tools exist."
cd "$build" && ctest --output-on-failure
