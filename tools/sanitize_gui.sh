#!/usr/bin/env bash
# The window and tray-program tests under the address and undefined-behaviour sanitizers. Not part
# of tools/test.sh: the instrumented build is long. Builds only what these tests need into
# build-asan (BUILD_DIR overrides; JOBS, default 1, the parallel jobs), runs both test programs on
# their own X session, and fails on a failed test or on any sanitizer report of any process (the
# test programs, the tray programs they start, the service): every report is written to a file.
# Leaks the desktop libraries keep until exit are suppressed (tests/tray/gui/lsan_system_libraries.supp).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-asan}
jobs=${JOBS:-1}
cmake -S "$root" -B "$build" -G Ninja -DRAVENQUILL_WERROR=ON -DRAVENQUILL_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs" --target tray_gui_windows tray_gui_program ravenquill-service ravenquill-site

reports=$(mktemp -d /tmp/rq-sanitizer-XXXXXX)
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/tray/gui/lsan_system_libraries.supp:print_suppressions=0"

status=0
for t in tray_gui_windows tray_gui_program; do
  echo "== $t"
  # The install test needs the whole tree built; it is no sanitizer matter.
  "$build/tests/tray/$t" --gtest_filter='-*Install*' 2>&1 | tee "$reports/$t.out" || status=1
done
# A report, wherever it was written; files that only count the suppressed leaks are none.
marks='ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer'
if found=$(grep -l -E "$marks" "$reports"/*); then
  echo "== sanitizer reports (in $reports):"
  for f in $found; do echo "-- $f"; grep -E -A25 "$marks" "$f" | head -80; done
  status=1
else
  echo "== no sanitizer report"
  rm -rf "$reports"
fi
exit $status
