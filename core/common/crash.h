#pragma once
// Internal invariant failures (wrong thread, impossible pool state) throw std::runtime_error("crash").
// They guard against programming errors, never against input, and nobody catches them.
//
// The crash report handler: once installed, a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) on
// any thread, or a C++ exception that escapes the function of a thread_basic worker, writes one
// report and ends the process with exit code 100. The report is three files in the crash folder:
//   CRASH.DMP     an ELF core file of the faulting thread and the process memory
//                 (open it with: gdb <program> CRASH.DMP)
//   CRASHLOG.TXT  the text report, UTF-16LE with a byte-order mark
//   CRASHLOG.DAT  the narrow diagnostic buffer, scrambled with a 27-byte key
// after which the crash reporter program is started with the program's file name. From the fault
// on, the handler only makes async-signal-safe calls: everything it needs is opened, computed or
// allocated by install_crash_handler.
#include <string>

namespace Core_Common {

[[noreturn]] void crash();

// Diagnostic text kept for the crash report (set just before an invariant failure).
void set_crash_text(const std::wstring& text);
std::wstring crash_text();

struct crash_handler_options_t {
  // The running program; empty: /proc/self/exe.
  std::string program_path;
  // Empty: $XDG_STATE_HOME/Ravenquill/crash (default ~/.local/state/Ravenquill/crash).
  std::string folder;
  // Empty: $RAVENQUILL_CRASH_REPORTER when set, else "ravenquill-crash-reporter" beside the program.
  std::string reporter_path;
};

// Creates the crash folder (owner-only, 0700), prepares the report and installs the signal
// handlers and the terminate handler. False when the folder cannot be made; nothing is installed
// then. Call once, early, from the program's start-up.
bool install_crash_handler(const crash_handler_options_t& options = crash_handler_options_t());

// The folder install_crash_handler would use with these options (nothing is created).
std::string crash_folder(const crash_handler_options_t& options = crash_handler_options_t());

// Worker threads started through thread_basic call this first: an exception escaping the
// thread's function is then reported (with the thrower's stack intact), and a stack overflow
// still finds stack for the handler.
void guard_current_thread();
void unguard_current_thread();

// The socket module's start-up text, shown in the report (" v2.2").
void set_crash_socket_text(const std::string& text);

}  // namespace Core_Common
