// The crash reporter without a window system.
#include "core/common/crash.h"
#include "tools/crash_reporter/crash_reporter.h"

int main(int argc, char** argv) {
  using namespace Ravenquill_CrashReporter;
  return run_console(program_argument(argc, argv), Core_Common::crash_folder());
}
