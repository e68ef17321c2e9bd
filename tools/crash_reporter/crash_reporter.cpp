/*
 * Builds the reporter's message, opens the report folder with xdg-open found on PATH, and checks
 * the program name given as the first argument; the console and window front ends both call these.
 */
#include "tools/crash_reporter/crash_reporter.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace Ravenquill_CrashReporter {

std::string report_message(const std::string& program_file, const std::string& folder) {
  return "Ravenquill (" + program_file +
         ") stopped unexpectedly.\n\n"
         "A crash report was saved in this folder:\n" +
         folder +
         "\n\n"
         "The report stays on this computer: nothing has been sent anywhere. If you want help, you "
         "can pass the files in that folder on yourself.\n\n"
         "Open the folder now?";
}

bool open_folder(const std::string& folder) {
  std::string program = "xdg-open", argument = folder;
  // posix_spawnp takes mutable char pointers, so the strings are held in locals whose buffers
  // outlive the spawn call.
  char* argv[] = {&program[0], &argument[0], nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other error counts as a failure.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string program_argument(int argc, char** argv) {
  if (argc < 2 || !argv[1]) return "Unknown";
  std::string name = argv[1];
  // A name that is empty, over 255 bytes, contains a slash or has a control byte below 0x20
  // becomes "Unknown", so the message shows only a plain file name.
  if (name.empty() || name.size() > 255 || name.find('/') != std::string::npos) return "Unknown";
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return "Unknown";
  return name;
}

}  // namespace Ravenquill_CrashReporter
