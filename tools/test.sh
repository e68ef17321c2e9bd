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
# One line per program: its CTest command without the per-test filter, with the test's environment
# and working folder, so a program started through a wrapper or with settings runs the same way.
commands=$(ctest --show-only=json-v1 | python3 -c '
import json, shlex, sys
seen = set()
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    if not any(arg.startswith("--gtest_filter=") for arg in command):
        continue
    command = [a for a in command if not a.startswith("--gtest_filter=") and a != "--gtest_also_run_disabled_tests"]
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    env = props.get("ENVIRONMENT", [])
    line = "cd %s && env %s %s" % (shlex.quote(props.get("WORKING_DIRECTORY", ".")),
                                   " ".join(shlex.quote(e) for e in env), " ".join(shlex.quote(a) for a in command))
    if line not in seen:
        seen.add(line)
        print(line)
')
failed=0
while IFS= read -r command; do
  if output=$(bash -c "$command --gtest_shuffle --gtest_repeat=2" 2>&1); then
    echo "passed: $command"
  else
    echo "FAILED: $command"; echo "$output"; failed=1
  fi
done <<< "$commands"
[ "$failed" -eq 0 ] || { echo "== a test program failed when shuffled and repeated"; exit 1; }
echo "== every test program passed shuffled and repeated"
