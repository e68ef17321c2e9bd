#!/usr/bin/env bash
# Sets everything up, builds, and runs every test through CTest; then runs each GoogleTest program
# once more as a whole, twice over in a shuffled order, so a test that leans on state left behind
# by another (or by its own earlier run) fails here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh" "$@"
build="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"
cd "$build"
ctest --output-on-failure -j "$jobs"

echo "== each test program again: --gtest_shuffle --gtest_repeat=2"
programs=$(ctest --show-only=json-v1 | python3 -c '
import json, sys
seen = []
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    if any(arg.startswith("--gtest_filter=") for arg in command) and command[0] not in seen:
        seen.append(command[0])
print("\n".join(seen))
')
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export logs
# shellcheck disable=SC2016
printf '%s\n' "$programs" | xargs -r -I{} bash -c '
  log="$logs/$(basename "$1").log"
  if "$1" --gtest_shuffle --gtest_repeat=2 > "$log" 2>&1; then
    echo "passed: $(basename "$1")"
  else
    echo "FAILED: $(basename "$1")"; cat "$log"; exit 1
  fi' _ {}
echo "== every test program passed shuffled and repeated"
