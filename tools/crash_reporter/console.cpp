// The reporter on a terminal: the message goes there, and the folder is opened only when the user
// answers yes.
#include <unistd.h>

#include <iostream>
#include <string>

#include "tools/crash_reporter/crash_reporter.h"

namespace Ravenquill_CrashReporter {

int run_console(const std::string& program_file, const std::string& folder) {
  std::cerr << report_message(program_file, folder);
  if (!::isatty(STDIN_FILENO)) {
    std::cerr << " (no terminal to answer: not opened)\n";
    return 0;
  }
  std::cerr << " [y/N] " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  if (answer == "y" || answer == "Y" || answer == "yes") {
    if (!open_folder(folder)) std::cerr << "The folder could not be opened.\n";
  }
  return 0;
}

}  // namespace Ravenquill_CrashReporter

