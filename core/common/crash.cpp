/*
 * Installs a reporter for fatal faults. install_crash_handler creates an owner-only folder and
 * fills g_prepared with paths, names, system facts and spawn settings, then sends SIGSEGV, SIGBUS,
 * SIGILL, SIGFPE and SIGABRT to on_signal and uncaught exceptions on guarded threads to
 * on_terminate. Both build a fault_t and call report, which admits one thread, writes CRASH.DMP
 * through write_core, writes the UTF-16LE text report CRASHLOG.TXT through the static report_text
 * buffer, writes the scrambled CRASHLOG.DAT, starts the reporter program and exits with status
 * 100. The report side formats with its own text helpers and writes with raw system calls, using
 * what was gathered at install time.
 */
#include "core/common/crash.h"

#include <asm/prctl.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <cxxabi.h>

#include "core/common/crash_internal.h"
#include "core/common/memory.h"

extern char** environ;

namespace Core_Common {

namespace {

using namespace crash_detail;

// --- the debug-info text ------------------------------------------------------------------------
// A fixed buffer, so the handler reads it without a lock or an allocation.
constexpr size_t crash_text_max = 1024;
// The mutex only orders writers of g_debug_info against each other; the report reads the buffer
// without it, through g_debug_info_length.
std::mutex& crash_text_mutex() {
  static std::mutex m;
  return m;
}
wchar_t g_debug_info[crash_text_max + 1];
// set_crash_text publishes this length last, and the report reads it first and copies at most this
// many characters.
std::atomic<size_t> g_debug_info_length{0};

// The narrow diagnostic buffer of CRASHLOG.DAT. Nothing in this system fills it.
char g_diagnostics[1024];
// While this stays 0, write_dat_file creates CRASHLOG.DAT empty.
size_t g_diagnostics_length = 0;
// Scrambles CRASHLOG.DAT: each byte is exclusive-ored with this key, repeated.
constexpr unsigned char dat_key[27] = {0x52, 0x61, 0x76, 0x65, 0x6e, 0x71, 0x75, 0x69, 0x6c, 0x6c, 0x2d, 0x43, 0x72, 0x61,
                                       0x73, 0x68, 0x2d, 0x4b, 0x65, 0x79, 0x2d, 0x31, 0x37, 0x3a, 0x5e, 0x7e, 0x11};

// --- what install_crash_handler prepares ----------------------------------------------------------
constexpr size_t path_capacity = 4096;
// Each guarded thread gets its own alternate stack of this size, so the handler still has room to
// run after the thread's own stack is used up.
constexpr size_t altstack_bytes = 64 * 1024;
// SIGABRT is among these signals, so once the handler is installed std::abort also produces a
// report.
constexpr int reported_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Holds everything the handler needs but does not compute at fault time: paths, names, system
// facts and spawn settings, filled once by install_crash_handler.
struct prepared_t {
  bool installed = false;
  char folder[path_capacity];
  char dump_path[path_capacity];
  char text_path[path_capacity];
  char dat_path[path_capacity];
  char program_file[256];  // without the folder
  char program_name[256];  // also without the part from the last '.'
  char reporter_path[path_capacity];
  // These pointers point into reporter_path and program_file of this same struct, so the array
  // stays valid for as long as g_prepared does.
  char* reporter_argv[3];
  posix_spawnattr_t spawn_attributes;
  posix_spawn_file_actions_t spawn_actions;
  bool spawn_ready = false;
  char user_name[256];
  char os_name[256];
  int processors = 0;
  int processor_type = 0;
  // These defaults apply until install reads the real values; process_seconds divides by
  // clock_ticks.
  long clock_ticks = 100;
  long page_bytes = 4096;
  long timezone_offset = 0;  // seconds east of UTC when installed
  struct timespec installed_at {};
  char arguments[256];
  // A copy of /proc/self/auxv for the core dump; it stays empty (auxv_size 0) when the file does
  // not fit.
  unsigned char auxv[4096];
  size_t auxv_size = 0;
};
prepared_t g_prepared;
char g_socket_text[64];
std::atomic<bool> g_report_pending{true};
// The thread id of the one thread allowed to write the report; it is 0 while no report has
// started.
std::atomic<pid_t> g_reporting_thread{0};
std::terminate_handler g_previous_terminate = nullptr;

// Set by guard_current_thread; on_terminate reports only for threads that set it.
thread_local bool t_guarded = false;
thread_local void* t_altstack = nullptr;

// Facts of one fault.
struct fault_t {
  const ucontext_t* context;
  int signal;
  int signal_code;
  // code_of chooses this first; report may replace it with the stack-overflow code, and
  // on_terminate sets the C++ exception code.
  uint32_t code;  // the exception code the report names
  uint64_t address;  // the faulting instruction
  bool access_violation;
  bool write_access;
  uint64_t data_address;
  // fill_segments reads these from the handling thread's own segment registers, not from the saved
  // context.
  uint16_t cs, ss;
  const char* info;  // the fault's description; copied to g_crash_info by the thread that reports
};

// Only the thread that won the compare-exchange in report writes this.
char g_crash_info[512];  // the exception's description, for "crash info: "
maps_t g_maps;

// --- async-signal-safe text ------------------------------------------------------------------------

size_t text_length(const char* s) {
  // A null pointer counts as length 0.
  size_t n = 0;
  while (s && s[n]) ++n;
  return n;
}

void copy_text(char* out, size_t capacity, const char* in) {
  size_t i = 0;
  // The copy stops one short of capacity so the terminator always fits, and longer text is cut.
  // For example, capacity 4 with "abcdef" leaves "abc".
  for (; in && in[i] && i + 1 < capacity; ++i) out[i] = in[i];
  out[i] = 0;
}

void append_text(char* out, size_t capacity, const char* in) {
  size_t at = text_length(out);
  // The text is appended after the current terminator. With the buffer already full, capacity - at
  // is 1, so only the terminator is rewritten.
  copy_text(out + at, capacity - at, in);
}

void append_number(char* out, size_t capacity, uint64_t v) {
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are then reversed: 305 gives "503", then "305". The do-while
  // makes 0 print as "0".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  char reversed[24];
  for (int i = 0; i < n; ++i) reversed[i] = digits[n - 1 - i];
  reversed[n] = 0;
  append_text(out, capacity, reversed);
}

const char* base_name(const char* path) {
  const char* base = path;
  // Keeps the part after the last '/': "/usr/lib/libz.so" gives "libz.so", and a path without '/'
  // is returned whole.
  for (const char* p = path; p && *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}

bool write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    // A write cut short by a signal is retried and a short write continues with the rest; other
    // failures and a zero-byte write return false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int open_report_file(const char* path) {
  // O_NOFOLLOW refuses a symbolic link in place of the file, O_TRUNC drops an earlier report,
  // O_SYNC makes each write reach the disk before the call returns, and the mode is owner-only.
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_SYNC, 0600);
}

// An argument of a report line: text (UTF-8 or wide) or a number.
struct arg_t {
  // There is one constructor per argument type, so an initializer list mixing texts and numbers
  // converts each element to its kind.
  enum kind_t { narrow, wide, signed_number, unsigned_number } kind;
  const char* s = nullptr;
  const wchar_t* w = nullptr;
  int64_t i = 0;
  uint64_t u = 0;
  arg_t(const char* v) : kind(narrow), s(v) {}
  arg_t(const wchar_t* v) : kind(wide), w(v) {}
  arg_t(int v) : kind(signed_number), i(v) {}
  arg_t(long v) : kind(signed_number), i(v) {}
  arg_t(unsigned v) : kind(unsigned_number), u(v) {}
  arg_t(unsigned long v) : kind(unsigned_number), u(v) {}
  arg_t(unsigned long long v) : kind(unsigned_number), u(v) {}
};

// The text accumulator of the report: UTF-16LE, written out when it grows past its size.
class report_text {
public:
  // The limit counts UTF-16 units. line flushes before starting once more than this many are
  // queued, and the extra 8192 units of capacity hold a line that runs past it.
  static constexpr size_t limit = 130048;

  void begin(int fd) {
    // Starting a new file resets the count and the failure flag, so an earlier failure does not
    // carry over.
    fd_ = fd;
    count_ = 0;
    ok_ = true;
  }

  // printf-like: %s, %d, %u, %x with an optional 0 flag and width, %%.
  void line(const char* format, std::initializer_list<arg_t> args) {
    // Flushing only between lines keeps most lines whole in one write; put still flushes if a
    // single line fills the whole capacity.
    if (count_ > limit) flush();
    const arg_t* next = args.begin();
    for (const char* f = format; *f; ++f) {
      if (*f != '%') {
        put_utf8_char(f);
        continue;
      }
      // After '%' the code reads an optional 0 flag, a decimal width and any 'l' letters, so
      // "%016x" gives zero padding to width 16.
      ++f;
      if (*f == '%') {
        put(u'%');
        continue;
      }
      bool zero = false;
      if (*f == '0') {
        zero = true;
        ++f;
      }
      int width = 0;
      while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
      while (*f == 'l') ++f;
      // A format ending in '%' stops. A conversion with no argument left prints nothing, and an
      // unknown letter consumes its argument and prints nothing.
      if (!*f) break;
      if (next == args.end()) continue;
      const arg_t& a = *next++;
      switch (*f) {
        // %s prints narrow or wide text; a number given to %s prints nothing.
        case 's':
          if (a.kind == arg_t::narrow)
            put_utf8(a.s);
          else if (a.kind == arg_t::wide)
            put_wide(a.w);
          break;
        case 'd':
        case 'u':
          if (a.kind == arg_t::signed_number && a.i < 0) {
            put(u'-');
            // The value is negated as -(i+1)+1 in unsigned arithmetic so the most negative value
            // does not overflow: -5 becomes 4, then 5.
            put_number(static_cast<uint64_t>(-(a.i + 1)) + 1, 10, width, zero);
          } else {
            // %d and %u share this path, so a negative signed argument printed with %u also gets a
            // minus sign.
            put_number(a.kind == arg_t::signed_number ? static_cast<uint64_t>(a.i) : a.u, 10, width, zero);
          }
          break;
        case 'x':
          // A negative signed argument prints its two's-complement bits, so -1 gives
          // ffffffffffffffff.
          put_number(a.kind == arg_t::signed_number ? static_cast<uint64_t>(a.i) : a.u, 16, width, zero);
          break;
        default: break;
      }
    }
  }

  // Takes an explicit count, so the debug text is printed to its published length with no
  // terminator needed.
  void put_wide_text(const wchar_t* w, size_t n) {
    for (size_t i = 0; i < n; ++i) put_code_point(static_cast<uint32_t>(w[i]));
  }

  // Writes what is accumulated; false once any write failed.
  bool flush() {
    // Each unit is two bytes. After one failed write, ok_ stays false and later text is dropped,
    // though the count is still cleared.
    if (count_ && ok_) ok_ = write_all(fd_, bytes_, count_ * 2);
    count_ = 0;
    return ok_;
  }

private:
  void put(char16_t c) {
    // Flushing when full means no put ever writes past bytes_.
    if (count_ >= capacity) flush();
    // The units are stored little-endian, matching the FF FE mark that report writes first.
    bytes_[count_ * 2] = static_cast<unsigned char>(c & 0xff);
    bytes_[count_ * 2 + 1] = static_cast<unsigned char>(c >> 8);
    ++count_;
  }
  void put_code_point(uint32_t cp) {
    // Values beyond Unicode and lone surrogates become U+FFFD.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
    // Code points above the basic plane are written as a surrogate pair: U+1F600 gives 0xD83D,
    // then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xd800 + (cp >> 10)));
      put(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  // One UTF-8 sequence at f (advanced past it, less the loop's own step).
  void put_utf8_char(const char*& f) {
    unsigned char c = static_cast<unsigned char>(*f);
    if (c < 0x80) {
      put(static_cast<char16_t>(c));
      return;
    }
    // The lead byte gives the number of continuation bytes: C3 A9 has one and yields (0x03 << 6) |
    // 0x29 = U+E9. A stray continuation byte has none and becomes U+FFFD.
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    uint32_t cp = extra == 3 ? (c & 0x07) : extra == 2 ? (c & 0x0f) : (c & 0x1f);
    for (int i = 0; i < extra; ++i) {
      unsigned char n = static_cast<unsigned char>(f[1]);
      // A byte that is not a continuation, including the terminator, ends the sequence before
      // anything past it is read. f is left on the last good byte, so the loop reads the bad byte
      // next.
      if ((n & 0xc0) != 0x80) {
        extra = -1;
        break;
      }
      cp = (cp << 6) | (n & 0x3f);
      ++f;
    }
    put_code_point(extra <= 0 ? 0xfffd : cp);
  }
  void put_utf8(const char* s) {
    for (const char* p = s; p && *p; ++p) put_utf8_char(p);
  }
  void put_wide(const wchar_t* w) {
    for (const wchar_t* p = w; p && *p; ++p) put_code_point(static_cast<uint32_t>(*p));
  }
  void put_number(uint64_t v, unsigned base, int width, bool zero) {
    char16_t digits[24];
    int n = 0;
    do {
      unsigned d = static_cast<unsigned>(v % base);
      digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'a' + d - 10);
      v /= base;
    } while (v);
    // Padding goes on the left up to width, and digits longer than width are never cut: 0x1f with
    // "%016x" gives fourteen zeros, then "1f".
    for (int i = n; i < width; ++i) put(zero ? u'0' : u' ');
    while (n) put(digits[--n]);
  }

  // This static buffer of 276,480 bytes lives in g_text, so building the report allocates nothing.
  static constexpr size_t capacity = limit + 8192;
  unsigned char bytes_[capacity * 2];
  size_t count_ = 0;
  int fd_ = -1;
  bool ok_ = true;
};

// One accumulator serves the whole process; only the thread that wins in report writes to it.
report_text g_text;

// --- facts of the report -----------------------------------------------------------------------------

const char* describe(uint32_t code) {
  // Gives the wording for the report's first line; any code not listed reads "an Unknown exception
  // type".
  switch (code) {
    case 0x40010005: return "a Control-C";
    case 0x40010008: return "a Control-Break";
    case 0x80000002: return "a Datatype Misalignment";
    case 0x80000003: return "a Breakpoint";
    case 0xC0000005: return "an Access Violation";
    case 0xC0000006: return "an In Page Error";
    case 0xC0000017: return "a No Memory";
    case 0xC000001D: return "an Illegal Instruction";
    case 0xC0000025: return "a Noncontinuable Exception";
    case 0xC0000026: return "an Invalid Disposition";
    case 0xC000008C: return "a Array Bounds Exceeded";
    case 0xC000008D: return "a Float Denormal Operand";
    case 0xC000008E: return "a Float Divide by Zero";
    case 0xC000008F: return "a Float Inexact Result";
    case 0xC0000090: return "a Float Invalid Operation";
    case 0xC0000091: return "a Float Overflow";
    case 0xC0000092: return "a Float Stack Check";
    case 0xC0000093: return "a Float Underflow";
    case 0xC0000094: return "an Integer Divide by Zero";
    case 0xC0000095: return "an Integer Overflow";
    case 0xC0000096: return "a Privileged Instruction";
    case 0xC00000FD: return "a Stack Overflow";
    case 0xC0000142: return "a DLL Initialization Failed";
    case 0xE06D7363: return "a Microsoft C++ Exception";
    default: return "an Unknown exception type";
  }
}

constexpr uint32_t cpp_exception_code = 0xE06D7363;
// Signals without their own mapping, SIGABRT among them, get this code.
constexpr uint32_t abort_code = 0x40000015;  // what an abort raises on the original platform

// The exception code that matches a signal.
uint32_t code_of(int signal, int signal_code) {
  // The choice goes by signal, then by si_code. For example, SIGFPE with FPE_INTDIV gives the code
  // that describe names an Integer Divide by Zero.
  switch (signal) {
    case SIGSEGV: return 0xC0000005;
    case SIGBUS: return signal_code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGILL:
      return signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
      switch (signal_code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;
      }
    default: return abort_code;
  }
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Rounds up, so 1 byte counts as 1 MB and exactly 1 MiB counts as 1.
uint64_t megabytes_up(uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

// Reads a small /proc file into buffer (terminated); its length, 0 on failure.
size_t read_small_file(const char* path, char* buffer, size_t capacity) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t used = 0;
  // Reads until end of file or until the buffer is full less one byte for the terminator; a longer
  // file is cut.
  while (used + 1 < capacity) {
    ssize_t n = ::read(fd, buffer + used, capacity - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  buffer[used] = 0;
  return used;
}

uint64_t parse_decimal(const char*& p) {
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  return v;
}

// Seconds since the process started: /proc/self/stat's start time against the boot clock; the
// install time when that cannot be read.
int64_t process_seconds() {
  struct timespec now {};
  char stat[1024];
  if (read_small_file("/proc/self/stat", stat, sizeof(stat)) && ::clock_gettime(CLOCK_BOOTTIME, &now) == 0) {
    // The command name may hold spaces; the fields after it start behind the last ')'.
    const char* p = stat;
    // Taking the last ')' puts p just before the third field, whatever the command name holds.
    for (const char* q = stat; *q; ++q)
      if (*q == ')') p = q + 1;
    // Each pass skips one space-separated field, nineteen in all.
    for (int field = 3; field < 22 && *p; ++field) {  // field 22 is the start time
      while (*p == ' ') ++p;
      while (*p && *p != ' ') ++p;
    }
    while (*p == ' ') ++p;
    uint64_t start_ticks = parse_decimal(p);
    if (start_ticks && g_prepared.clock_ticks > 0) {
      // Example: a start of 12345 ticks at 100 ticks per second is second 123 after boot; with the
      // boot clock at 200 s, the result is 77.
      int64_t seconds = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(start_ticks) / g_prepared.clock_ticks;
      return seconds < 0 ? 0 : seconds;
    }
  }
  // This fallback counts from installation, not from process start.
  struct timespec mono {};
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  return static_cast<int64_t>(mono.tv_sec - g_prepared.installed_at.tv_sec);
}

// The local civil time, from the UTC offset known at install (the time-zone database needs locks).
void local_time(int& year, int& month, int& day, int& hour, int& minute, int& second) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The offset was fixed at install, so a time-zone or daylight-saving change after install does
  // not show here.
  int64_t t = static_cast<int64_t>(now.tv_sec) + g_prepared.timezone_offset;
  int64_t days = t / 86400, rest = t % 86400;
  // This floors the division for times before 1970, so rest stays within 0..86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  hour = static_cast<int>(rest / 3600);
  minute = static_cast<int>(rest / 60 % 60);
  second = static_cast<int>(rest % 60);
  // Converts a day count to a civil date using 400-year eras whose years start in March. Day 0
  // traces to z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives 1 January 1970.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Because the era years start in March, January and February belong to the following year, hence
  // the +1 when month <= 2.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

void write_system_section() {
  report_text& t = g_text;
  int year, month, day, hour, minute, second;
  local_time(year, month, day, hour, minute, second);
  // The date is printed month/day/year without padding, and the time of day is padded to two
  // digits.
  t.line("Error occurred at %d/%d/%d %02d:%02d:%02d.\r\n", {month, day, year, hour, minute, second});
  t.line("%s, run by %s.\r\n", {g_prepared.program_file, g_prepared.user_name});

  struct utsname names {};
  unsigned version[3] = {0, 0, 0};
  // Reads up to three dot-separated numbers from the kernel release and stops at the first one not
  // followed by '.', so missing parts stay 0.
  if (::uname(&names) == 0) {
    const char* p = names.release;
    for (int i = 0; i < 3; ++i) {
      version[i] = static_cast<unsigned>(parse_decimal(p));
      if (*p != '.') break;
      ++p;
    }
  }
  char version_text[64] = "";
  for (int i = 0; i < 3; ++i) {
    if (i) append_text(version_text, sizeof(version_text), ".");
    append_number(version_text, sizeof(version_text), version[i]);
  }
  t.line("Operating system:  %s (%s).\r\n", {g_prepared.os_name, version_text});
  t.line("%d processor(s), type %d.\r\n", {g_prepared.processors, g_prepared.processor_type});

  struct sysinfo memory {};
  uint64_t total = 0, free_bytes = 0, swap = 0, swap_free = 0;
  if (::sysinfo(&memory) == 0) {
    const uint64_t unit = memory.mem_unit ? memory.mem_unit : 1;
    total = memory.totalram * unit;
    // Buffer memory counts as free.
    free_bytes = (memory.freeram + memory.bufferram) * unit;
    swap = memory.totalswap * unit;
    swap_free = memory.freeswap * unit;
  }
  // The percentage of physical memory in use; it is 0 when sysinfo fails.
  const unsigned load = total ? static_cast<unsigned>((total - free_bytes) * 100 / total) : 0;
  // The user address space: 128 TiB on x86-64 Linux; what the process has mapped is in use.
  const uint64_t address_space = uint64_t(1) << 47;
  uint64_t mapped = 0;
  char statm[256];
  if (read_small_file("/proc/self/statm", statm, sizeof(statm))) {
    const char* p = statm;
    // The first statm field is the total mapped size in pages.
    mapped = parse_decimal(p) * static_cast<uint64_t>(g_prepared.page_bytes);
  }
  t.line("%d%% memory in use.\r\n", {load});
  t.line("%d MBytes physical memory.\r\n", {megabytes_up(total)});
  t.line("%d MBytes physical memory free.\r\n", {megabytes_up(free_bytes)});
  t.line("%d MBytes paging file.\r\n", {megabytes_up(swap)});
  t.line("%d MBytes paging file free.\r\n", {megabytes_up(swap_free)});
  t.line("%d MBytes user address space.\r\n", {megabytes_up(address_space)});
  // Free address space is the full space less everything mapped, so it is only an approximation.
  t.line("%d MBytes user address space free.\r\n", {megabytes_up(address_space - mapped)});
  t.line("\r\n", {});
  // These lines keep a fixed layout; those with nothing to report print an empty value or 0.
  t.line("Program name: %s\r\n", {""});
  const int64_t seconds = process_seconds();
  t.line("Process execute time: %d day %d:%d:%d\r\n", {static_cast<long>(seconds / 86400),
                                                       static_cast<long>(seconds / 3600 % 24),
                                                       static_cast<long>(seconds / 60 % 60), static_cast<long>(seconds % 60)});
  t.line("Program status: %s\r\n", {""});
  t.line("Program mode: %s\r\n", {""});
  t.line("Socket init version: %s\r\n", {g_socket_text});
  t.line("web frame: %s\r\n", {""});
  t.line("msg id: %u\r\n", {0u});
  t.line("piece cache size: %u\r\n", {0u});
  t.line("bt mem_block_size: %u\r\n", {0u});
  t.line("crash info: %s\r\n", {g_crash_info});
  t.line("debug info: ", {});
  size_t debug_length = g_debug_info_length.load();
  // The length is clamped to the buffer because it is read without the lock.
  if (debug_length > crash_text_max) debug_length = crash_text_max;
  t.put_wide_text(g_debug_info, debug_length);
  t.line("\r\n", {});
  t.line("\r\n", {});

  page_allocator_stats_t pages{};
  try_page_allocator_stats(pages);  // zeros when its lock is taken
  // Reserved bytes are the region count times the fixed region size; the free part is clamped to 0
  // when region_bytes exceeds it.
  const uint64_t reserved = pages.regions * page_region_bytes;
  const uint64_t free_in_regions = reserved > pages.region_bytes ? reserved - pages.region_bytes : 0;
  t.line("pool_block dump:\r\n", {});
  t.line("  allocated_size = %u\r\n", {reserved});
  t.line("  allocated_list_size = %u\r\n", {static_cast<unsigned long long>(pages.regions)});
  t.line("  free_block_size = %u\r\n", {free_in_regions});
  // Free space is counted in 4096-byte units.
  t.line("  free_block_num = %u\r\n", {free_in_regions / 4096});
  t.line("  commited_size = %u\r\n", {static_cast<unsigned long long>(pages.region_bytes)});
  t.line("  notblock_size = %u\r\n", {static_cast<unsigned long long>(pages.large_bytes)});
  t.line("  notblock_number = %u\r\n", {static_cast<unsigned long long>(pages.large_count)});
  t.line("  total_size = %u\r\n", {reserved + pages.large_bytes});
  t.line("\r\n", {});
}

void write_registers(const fault_t& f) {
  report_text& t = g_text;
#if defined(__x86_64__)
  const greg_t* g = f.context->uc_mcontext.gregs;
  // The registers come from the fault context, so they show the faulting thread's state rather
  // than the handler's.
  auto r = [g](int i) { return static_cast<unsigned long long>(g[i]); };
  t.line("RDI:    0x%016x  RSI: 0x%016x  RAX:   0x%016x\r\n", {r(REG_RDI), r(REG_RSI), r(REG_RAX)});
  t.line("RBX:    0x%016x  RCX: 0x%016x  RDX:   0x%016x\r\n", {r(REG_RBX), r(REG_RCX), r(REG_RDX)});
  t.line("RIP:    0x%016x  RBP: 0x%016x  SegCs: 0x%08x\r\n", {r(REG_RIP), r(REG_RBP), static_cast<unsigned>(f.cs)});
  t.line("EFlags: 0x%08x  RSP: 0x%016x  SegSs: 0x%08x\r\n", {r(REG_EFL), r(REG_RSP), static_cast<unsigned>(f.ss)});
  t.line("R8:     0x%016x  R9:  0x%016x  R10:   0x%016x\r\n", {r(REG_R8), r(REG_R9), r(REG_R10)});
  t.line("R11:    0x%016x  R12: 0x%016x  R13:   0x%016x\r\n", {r(REG_R11), r(REG_R12), r(REG_R13)});
  t.line("R14:    0x%016x  R15: 0x%016x\r\n", {r(REG_R14), r(REG_R15)});
#else
  (void)f;
  t.line("(registers of this processor are not recorded)\r\n", {});
#endif
}

void write_code_bytes(uint64_t address) {
  report_text& t = g_text;
  // Read through the kernel, so an unreadable byte fails the call instead of faulting here.
  const pid_t pid = ::getpid();
  for (int i = 0; i < 16; ++i) {
    unsigned char byte = 0;
    struct iovec local {&byte, 1};
    struct iovec remote {reinterpret_cast<void*>(address + static_cast<uint64_t>(i)), 1};
    if (::syscall(SYS_process_vm_readv, pid, &local, 1UL, &remote, 1UL, 0UL) == 1)
      t.line("%02x ", {static_cast<unsigned>(byte)});
    else
      t.line("?? ", {});
  }
}

// Writes to standard error, which is all the report can do when a file cannot be created.
void debugger_output(const char* text) { write_all(STDERR_FILENO, text, text_length(text)); }

void write_dat_file() {
  // The file is opened with the same owner-only, no-link, truncating flags as the text report.
  int fd = open_report_file(g_prepared.dat_path);
  if (fd < 0) {
    debugger_output("Error creating SysLog.dat\r\n");
    return;
  }
  unsigned char block[256];
  size_t done = 0;
  while (done < g_diagnostics_length) {
    size_t n = 0;
    for (; n < sizeof(block) && done + n < g_diagnostics_length; ++n)
      block[n] = static_cast<unsigned char>(g_diagnostics[done + n]) ^ dat_key[(done + n) % sizeof(dat_key)];
    if (!write_all(fd, block, n)) break;
    done += n;
  }
  ::close(fd);
}

void start_reporter() {
  // Does nothing unless install prepared the spawn attributes; the spawn's result is not checked.
  if (!g_prepared.spawn_ready) return;
  pid_t child = 0;
  posix_spawn(&child, g_prepared.reporter_path, &g_prepared.spawn_actions, &g_prepared.spawn_attributes,
              g_prepared.reporter_argv, environ);
}

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A write or read next to the stack pointer that hits no memory (or the guard page below a
// thread's stack) is the stack running out.
bool stack_overflow(const fault_t& f) {
#if defined(__x86_64__)
  // Only SIGSEGV faults have a data address.
  if (!f.access_violation) return false;
  const uint64_t sp = static_cast<uint64_t>(f.context->uc_mcontext.gregs[REG_RSP]);
  const uint64_t distance = f.data_address > sp ? f.data_address - sp : sp - f.data_address;
  // An access 64 KiB or more from the stack pointer is treated as an ordinary bad pointer.
  if (distance >= 65536) return false;
  const mapping_t* m = find_mapping(g_maps, f.data_address);
  // An address with no mapping, or with a mapping that allows neither reading nor writing (as a
  // guard page does), counts as overflow.
  return !m || (!m->read && !m->write);
#else
  (void)f;
  return false;
#endif
}

// The report, once per process; ends the process.
[[noreturn]] void report(fault_t f) {
  const pid_t me = current_tid();
  pid_t expected = 0;
  // The first thread to swap its id in writes the report. A second fault on that same thread,
  // possible because SA_NODEFER lets the handler re-enter, exits at once. Any other thread sleeps
  // up to 3000 x 10 ms = 30 s for the writer to end the process.
  if (!g_reporting_thread.compare_exchange_strong(expected, me)) {
    if (expected == me) ::_exit(100);  // the report itself failed
    // Another thread is writing the report and ends the process when it is done.
    for (int i = 0; i < 3000; ++i) {
      struct timespec wait {0, 10 * 1000 * 1000};
      ::nanosleep(&wait, nullptr);
    }
    ::_exit(100);
  }
  g_report_pending = false;
  // Only the reporting thread writes the shared description: two faults at once would mix it.
  if (f.info) copy_text(g_crash_info, sizeof(g_crash_info), f.info);

  // The mappings are read fresh at fault time, and the stack check, the module name and the core
  // dump all use them.
  read_maps(g_maps);
  // This is the only place a SIGSEGV becomes the stack-overflow code, which describe then names in
  // the report's first line.
  if (f.signal == SIGSEGV && stack_overflow(f)) f.code = 0xC00000FD;

  // CRASH.DMP
  int dump = ::open(g_prepared.dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The text report is still written when the dump file cannot be created.
  if (dump >= 0) {
    uint64_t fs_base = 0;
#if defined(__x86_64__)
    ::syscall(SYS_arch_prctl, ARCH_GET_FS, &fs_base);
#endif
    // report runs on the faulting thread, so fs_base read here belongs to that thread.
    core_thread_t thread{f.context, f.signal, me, fs_base, f.cs, f.ss};
    core_process_t process{g_prepared.auxv, g_prepared.auxv_size, g_prepared.program_file, g_prepared.arguments};
    write_core(dump, g_maps, thread, process);
    ::fsync(dump);
    ::close(dump);
  }

  // CRASHLOG.TXT
  int fd = open_report_file(g_prepared.text_path);
  // Without the text file nothing else follows: the data file and the reporter are skipped as
  // well.
  if (fd < 0) {
    debugger_output("Error creating exception report\r\n");
    ::_exit(100);
  }
  static const unsigned char bom[2] = {0xff, 0xfe};
  write_all(fd, bom, sizeof(bom));
  report_text& t = g_text;
  t.begin(fd);
  // The module is named by the mapping of the faulting instruction; an anonymous mapping or no
  // mapping gives "Unknown".
  const mapping_t* module = find_mapping(g_maps, f.address);
  const char* module_name = module && module->path[0] ? base_name(module->path) : "Unknown";
  t.line("%s caused %s (0x%08x) \r\nin module %s at %04x:%08x.\r\n\r\n",
         {g_prepared.program_name, describe(f.code), f.code, module_name, static_cast<unsigned>(f.cs),
          static_cast<unsigned long long>(f.address)});
  t.line("Exception handler called in %s.\r\n", {"Exception_Debuger"});
  write_system_section();
  if (f.access_violation)
    t.line("%s location %08x caused an access violation.\r\n",
           {f.write_access ? "Write to" : "Read from", static_cast<unsigned long long>(f.data_address)});
  t.line("\r\n", {});
  t.line("Context:\r\n", {});
  write_registers(f);
  t.line("\r\nBytes at CS:EIP:\r\n", {});
  write_code_bytes(f.address);
  t.line("\r\n\r\nStack: [Ignore]\r\n\r\n", {});
  t.line("Module List: [Ignore]\r\n", {});
  // The data file is written while the text report is still open, between the module list and the
  // end line.
  write_dat_file();
  t.line("\r\n===== [end of %s] =====\r\n", {"CRASHLOG.TXT"});
  t.flush();
  ::close(fd);

  // The reporter starts only after the text file is flushed and closed, so it finds the file
  // complete.
  start_reporter();
  ::_exit(100);
}

void fill_segments(fault_t& f) {
#if defined(__x86_64__)
  uint16_t cs = 0, ss = 0;
  // The segment values come from the current registers, not from the saved context.
  asm volatile("mov %%cs, %0" : "=r"(cs));
  asm volatile("mov %%ss, %0" : "=r"(ss));
  f.cs = cs;
  f.ss = ss;
#else
  f.cs = f.ss = 0;
#endif
}

void on_signal(int signal, siginfo_t* info, void* context) {
  fault_t f{};
  f.context = static_cast<const ucontext_t*>(context);
  f.signal = signal;
  // info may be null, in which case si_code is taken as 0.
  f.signal_code = info ? info->si_code : 0;
  f.code = code_of(signal, f.signal_code);
#if defined(__x86_64__)
  // The faulting instruction's address comes from the saved context; on other processors it stays
  // 0.
  f.address = static_cast<uint64_t>(f.context->uc_mcontext.gregs[REG_RIP]);
#endif
  fill_segments(f);
  // Only SIGSEGV fills the data address; SIGBUS and the other signals report none.
  if (signal == SIGSEGV && info) {
    f.access_violation = true;
    f.data_address = reinterpret_cast<uint64_t>(info->si_addr);
#if defined(__x86_64__)
    f.write_access = (f.context->uc_mcontext.gregs[REG_ERR] & 2) != 0;  // page-fault error code: write
#endif
  }
  // Built on the handler's stack without allocation, for example "SIGSEGV (signal 11, code 1) on
  // thread 4242"; report copies it out only after it has won.
  char text[sizeof(g_crash_info)];
  text[0] = 0;
  append_text(text, sizeof(text), signal_name(signal));
  append_text(text, sizeof(text), " (signal ");
  append_number(text, sizeof(text), static_cast<uint64_t>(signal));
  append_text(text, sizeof(text), ", code ");
  // A negative si_code is written as a minus sign followed by its magnitude.
  if (f.signal_code < 0) append_text(text, sizeof(text), "-");
  append_number(text, sizeof(text),
                static_cast<uint64_t>(f.signal_code < 0 ? -static_cast<int64_t>(f.signal_code) : f.signal_code));
  append_text(text, sizeof(text), ") on thread ");
  append_number(text, sizeof(text), static_cast<uint64_t>(current_tid()));
  f.info = text;
  report(f);
}

// An exception left a guarded thread's function. Nothing caught it, so the stack is still the
// thrower's: the context taken here lets the dump show where it was thrown.
void on_terminate() {
  // Threads that are not guarded, and processes without the handler, get the previous terminate
  // handler and then abort.
  if (!t_guarded || !g_prepared.installed) {
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
  }
  char description[400] = "C++ exception";
  // The description grows to "C++ exception <type>: <what()>"; for example, crash() gives "C++
  // exception std::runtime_error: crash".
  if (std::exception_ptr current = std::current_exception()) {
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      // Not a signal context: the thrower held no lock of the heap, so demangling may allocate.
      int status = -1;
      char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
      append_text(description, sizeof(description), " ");
      append_text(description, sizeof(description), status == 0 && readable ? readable : type->name());
      std::free(readable);
    }
    try {
      // The exception is rethrown only to reach what(); exceptions not derived from std::exception
      // keep just the type name.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      append_text(description, sizeof(description), ": ");
      append_text(description, sizeof(description), e.what());
    } catch (...) {
    }
  }
  // The context captured here, inside the terminate path on the thrower's stack, stands in for a
  // signal context.
  ucontext_t context;
  ::getcontext(&context);
  fault_t f{};
  f.context = &context;
  f.signal = SIGABRT;
  f.code = cpp_exception_code;
  f.info = description;
#if defined(__x86_64__)
  f.address = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
  uint64_t flags = 0;
  asm volatile("pushfq; popq %0" : "=r"(flags));
  // The saved context's flags field is filled from the current flags register before reporting.
  context.uc_mcontext.gregs[REG_EFL] = static_cast<greg_t>(flags);
#endif
  fill_segments(f);
  report(f);
}

void set_altstack() {
  // One alternate stack per thread; a second call keeps the first.
  if (t_altstack) return;
  void* stack = ::mmap(nullptr, altstack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t s{};
  s.ss_sp = stack;
  s.ss_size = altstack_bytes;
  // If registration fails, the mapping is released and the handler runs on the thread's own stack.
  if (::sigaltstack(&s, nullptr) != 0) {
    ::munmap(stack, altstack_bytes);
    return;
  }
  t_altstack = stack;
}

bool make_private_folder(const std::string& path) {
  // Each missing level is created owner-only; the crash folder itself is made owner-only even
  // when it existed.
  for (size_t at = 1; at <= path.size(); ++at) {
    // Each prefix ending before a '/' or at the end of the path is created in turn: "/a/b" makes
    // "/a", then "/a/b". Starting at 1 skips the root.
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    // An existing level is accepted as it is; only the final folder's type, owner and mode are
    // checked below.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder, a non-folder, or a
  // folder owned by another user all fail.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

std::string read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a missing file gives an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string os_name() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // Only a line starting with PRETTY_NAME= counts, and a leading quote drops the first and last
    // characters.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  struct utsname names {};
  // Without a usable line, the kernel's system name is used, or "Linux" if uname fails.
  return ::uname(&names) == 0 ? names.sysname : "Linux";
}

}  // namespace

// Throws std::runtime_error("crash"); on a guarded thread where nothing catches it, the exception
// ends in on_terminate's report.
void crash() { throw std::runtime_error("crash"); }

void set_crash_text(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(crash_text_mutex());
  // Text longer than 1024 characters is cut to its first 1024.
  size_t n = text.size() < crash_text_max ? text.size() : crash_text_max;
  g_debug_info_length = 0;  // a report while this runs shows no half-written text
  for (size_t i = 0; i < n; ++i) g_debug_info[i] = text[i];
  g_debug_info[n] = 0;
  g_debug_info_length = n;
}

std::wstring crash_text() {
  std::lock_guard<std::mutex> lock(crash_text_mutex());
  // The copy is made under the same lock as the writers, so it never sees half-written text.
  return std::wstring(g_debug_info, g_debug_info_length.load());
}

// The text is cut to 63 bytes, since g_socket_text holds 64 including the terminator.
void set_crash_socket_text(const std::string& text) { copy_text(g_socket_text, sizeof(g_socket_text), text.c_str()); }

std::string crash_folder(const crash_handler_options_t& options) {
  // An explicit folder wins. Otherwise the base is an absolute XDG_STATE_HOME, then HOME, then the
  // password database's home directory; relative values are ignored.
  if (!options.folder.empty()) return options.folder;
  std::string base;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    std::string home_folder = home && home[0] == '/' ? home : "";
    if (home_folder.empty()) {
      if (const passwd* pw = ::getpwuid(::geteuid())) home_folder = pw->pw_dir ? pw->pw_dir : "";
    }
    // With no home found the result is empty, and install_crash_handler then fails.
    if (home_folder.empty()) return std::string();
    base = home_folder + "/.local/state";
  }
  return base + "/Ravenquill/crash";
}

bool install_crash_handler(const crash_handler_options_t& options) {
  // A second call does nothing and reports success, so the first folder stays in use.
  if (g_prepared.installed) return true;
  const std::string folder = crash_folder(options);
  // Keeping 32 bytes beyond the folder leaves room for "/CRASHLOG.TXT" and the other names, so
  // copy_text never cuts a path.
  if (folder.empty() || folder.size() + 32 >= path_capacity || !make_private_folder(folder)) return false;
  prepared_t& p = g_prepared;
  copy_text(p.folder, sizeof(p.folder), folder.c_str());
  copy_text(p.dump_path, sizeof(p.dump_path), (folder + "/CRASH.DMP").c_str());
  copy_text(p.text_path, sizeof(p.text_path), (folder + "/CRASHLOG.TXT").c_str());
  copy_text(p.dat_path, sizeof(p.dat_path), (folder + "/CRASHLOG.DAT").c_str());

  std::string program = options.program_path;
  if (program.empty()) {
    char buffer[path_capacity];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n > 0) program.assign(buffer, static_cast<size_t>(n));
  }
  // Example: "/opt/app/tool.bin" gives file "tool.bin" and name "tool". A file with no '.' keeps
  // its whole name, and an empty result prints "Unknown".
  std::string file = program.substr(program.find_last_of('/') == std::string::npos ? 0 : program.find_last_of('/') + 1);
  std::string name = file.substr(0, file.find_last_of('.'));
  copy_text(p.program_file, sizeof(p.program_file), file.empty() ? "Unknown" : file.c_str());
  copy_text(p.program_name, sizeof(p.program_name), name.empty() ? "Unknown" : name.c_str());

  std::string reporter = options.reporter_path;
  if (reporter.empty()) {
    const char* env = std::getenv("RAVENQUILL_CRASH_REPORTER");
    if (env && env[0]) reporter = env;
  }
  // A reporter next to the program is tried only when the program path has a folder.
  if (reporter.empty() && program.find('/') != std::string::npos)
    reporter = program.substr(0, program.find_last_of('/')) + "/ravenquill-crash-reporter";
  copy_text(p.reporter_path, sizeof(p.reporter_path), reporter.c_str());
  p.reporter_argv[0] = p.reporter_path;
  p.reporter_argv[1] = p.program_file;
  p.reporter_argv[2] = nullptr;
  // The spawn settings are prepared now because the handler only passes them to posix_spawn. If
  // the attribute object cannot be set up, spawn_ready stays false and start_reporter does
  // nothing.
  if (!reporter.empty() && posix_spawnattr_init(&p.spawn_attributes) == 0) {
    // The reporter starts with default signal handling, nothing blocked, in a session of its own,
    // and inherits no descriptor beyond the standard three.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : reported_signals) sigaddset(&defaults, s);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&p.spawn_attributes, &none);
    posix_spawnattr_setsigdefault(&p.spawn_attributes, &defaults);
    posix_spawnattr_setflags(&p.spawn_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&p.spawn_actions);
    posix_spawn_file_actions_addclosefrom_np(&p.spawn_actions, 3);
    p.spawn_ready = true;
  }

  std::string user;
  {
    char buffer[4096];
    passwd entry{}, *found = nullptr;
    // The reentrant lookup writes into a local buffer; when no entry is found, "Unknown" is used.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_name)
      user = found->pw_name;
  }
  copy_text(p.user_name, sizeof(p.user_name), user.empty() ? "Unknown" : user.c_str());
  copy_text(p.os_name, sizeof(p.os_name), os_name().c_str());
  p.processors = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
#if defined(__x86_64__)
  p.processor_type = 8664;  // the original platform's number for an x86-64 processor
#endif
  // These values are read now, since sysconf is not among the calls that are async-signal-safe.
  p.clock_ticks = ::sysconf(_SC_CLK_TCK);
  p.page_bytes = ::sysconf(_SC_PAGESIZE);
  {
    time_t now = ::time(nullptr);
    struct tm local {};
    // tm_gmtoff holds seconds east of UTC, the value local_time adds.
    if (::localtime_r(&now, &local)) p.timezone_offset = local.tm_gmtoff;
  }
  ::clock_gettime(CLOCK_MONOTONIC, &p.installed_at);
  std::string arguments = read_text_file("/proc/self/cmdline");
  // /proc/self/cmdline separates arguments with NUL bytes. They become spaces, trailing ones are
  // dropped, and copy_text cuts the whole to 255 bytes.
  for (char& c : arguments)
    if (c == 0) c = ' ';
  while (!arguments.empty() && arguments.back() == ' ') arguments.pop_back();
  copy_text(p.arguments, sizeof(p.arguments), arguments.c_str());
  std::string auxv = read_text_file("/proc/self/auxv");
  // An auxv of 4096 bytes or more is not kept at all rather than being cut.
  p.auxv_size = auxv.size() < sizeof(p.auxv) ? auxv.size() : 0;
  std::memcpy(p.auxv, auxv.data(), p.auxv_size);
  (void)page_allocator_stats();  // its state exists before the handler reads it

  // The installing thread gets its alternate stack now; other threads get one through
  // guard_current_thread.
  set_altstack();
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  // Not deferred: a fault inside the report re-enters and ends the process at once.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  // All five signals share one action, and the earlier actions are not saved.
  for (int s : reported_signals) ::sigaction(s, &action, nullptr);
  // The previous handler is kept so on_terminate can pass unguarded threads to it.
  g_previous_terminate = std::set_terminate(on_terminate);
  p.installed = true;
  return true;
}

void guard_current_thread() {
  t_guarded = true;
  // A thread guarded before installation gets no alternate stack here.
  if (g_prepared.installed) set_altstack();
}

void unguard_current_thread() {
  t_guarded = false;
  // Only a stack this thread mapped is released, and it is unregistered first so signals are no
  // longer delivered onto freed memory.
  if (!t_altstack) return;
  stack_t s{};
  s.ss_flags = SS_DISABLE;
  if (::sigaltstack(&s, nullptr) == 0) ::munmap(t_altstack, altstack_bytes);
  t_altstack = nullptr;
}

}  // namespace Core_Common
