#!/usr/bin/env bash
# The service's tests under the thread sanitizer: its server runs several I/O threads, a worker
# pool and hashing threads, where a race crashes only now and then. Not part of tools/test.sh: the
# instrumented build is long. Builds into build-tsan (BUILD_DIR overrides; JOBS, default 1, the
# parallel jobs), runs the service's test program REPEAT times (default 3) and fails on a failed
# test or on any report (each run's output is kept).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-tsan}
jobs=${JOBS:-1}
repeat=${REPEAT:-3}
cmake -S "$root" -B "$build" -G Ninja -DRAVENQUILL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -g" -DCMAKE_C_FLAGS="-fsanitize=thread -g" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j "$jobs" --target service_tests ravenquill-service

reports=$(mktemp -d /tmp/rq-tsan-XXXXXX)
status=0
for i in $(seq 1 "$repeat"); do
  out="$reports/run$i.out"
  (cd "$build/tests/service" && TSAN_OPTIONS="halt_on_error=0" ./service_tests --gtest_shuffle) >"$out" 2>&1 || status=1
  if grep -q "WARNING: ThreadSanitizer" "$out"; then
    echo "== run $i: thread sanitizer reports in $out"
    grep -A30 "WARNING: ThreadSanitizer" "$out" | head -80 || true
    status=1
  else
    echo "== run $i: $(grep -E '^\[  (PASSED|FAILED)' "$out" | tr '\n' ' ')"
  fi
done
[ $status -eq 0 ] && rm -rf "$reports"
exit $status
