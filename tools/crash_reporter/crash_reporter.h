#pragma once
// The crash reporter: started by the crash handler with the crashed program's file name, it tells
// the user that Ravenquill stopped and where the report is, and offers to open that folder. It
// never sends anything anywhere; the user decides what to do with the files.
#include <string>

namespace Ravenquill_CrashReporter {

// The text shown to the user.
std::string report_message(const std::string& program_file, const std::string& folder);

// Opens the folder in the desktop's file manager (xdg-open, started without a shell) and waits
// for xdg-open to return. False when it could not be started or reported a failure.
bool open_folder(const std::string& folder);

// Shows the message on the terminal and opens the folder when the user answers yes there (only
// when stdin is a terminal). Returns the exit code.
int run_console(const std::string& program_file, const std::string& folder);

// The program's file name as the handler passes it; "Unknown" when it is missing or not a plain
// file name.
std::string program_argument(int argc, char** argv);

}  // namespace Ravenquill_CrashReporter
