/*
 * Appends event lines to the file that RAVENQUILL_TRAY_REPORT names, opening and closing it for
 * each line so that no handle stays open between events.
 */
#include "tray/app/test_report.h"

#include <cstdio>
#include <cstdlib>

namespace Tray_App {

namespace {

// An unset variable and an empty one both turn the report off.
const char* report_file() {
  const char* file = std::getenv("RAVENQUILL_TRAY_REPORT");
  return (file != nullptr && file[0] != '\0') ? file : nullptr;
}

}  // namespace

bool report_enabled() { return report_file() != nullptr; }

void report_line(const std::string& line) {
  const char* file = report_file();
  if (file == nullptr) return;
  std::string one = line;
  for (char& c : one)
    if (c == '\n' || c == '\r') c = ' ';
  if (FILE* f = std::fopen(file, "a")) {
    std::fprintf(f, "%s\n", one.c_str());
    std::fclose(f);
  }
}

}  // namespace Tray_App
