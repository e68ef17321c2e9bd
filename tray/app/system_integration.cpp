/*
 * Ties the tray program to the desktop. It writes or removes an XDG autostart entry, writes
 * registry values through Platform::registry_t, and finds its own executable and its parent's
 * through /proc. Every start of another program goes through spawn, which calls posix_spawnp in a
 * new session with default signal handling. Files that are not executables are handed to xdg-open.
 * A started child is reaped either by launch's own wait or by a detached thread.
 */
#include "tray/app/system_integration.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/common/file.h"
#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "platform/config_folder.h"
#include "platform/registry.h"
#include "tray/app/language.h"

extern char** environ;

namespace Tray_App {

// The key and CLSID that register_menu_item writes and remove_menu_item deletes.
const wchar_t* const kMenuItemKey =
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Internet Explorer\\Extensions\\{010D1BE6-0F1C-4866-A4B5-81B3D7E553B8}";
const wchar_t* const kMenuItemClsid = L"{1FBA04EE-3024-11d2-8F1F-0000F87ABD16}";

namespace {

const wchar_t* const kBrowserCommandKey = L"HKEY_CLASSES_ROOT\\http\\shell\\open\\command";

std::string lower(std::string s) {
  // Lowers byte by byte; the unsigned char cast keeps bytes above 127 from reaching tolower as
  // negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One argument of a desktop entry's Exec key: quoted, with the quoting rule's and then the string
// escape rule's backslashes, and "%" doubled (field codes).
bool quote_exec_argument(const std::string& arg, std::string& out) {
  // Fails on newline, carriage return and tab so that the Exec line stays one line. A double quote
  // is written as two backslashes and the quote: the string rule turns that into one backslash and
  // the quote, and the quoting rule into the quote alone. A backslash is written as four, and "%"
  // is doubled so it is not read as a field code such as %f.
  out = "\"";
  for (char c : arg) {
    if (c == '\n' || c == '\r' || c == '\t') return false;
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') {
      out += "\\\\\\\\";
      continue;
    }
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return true;
}

// Waits for a child so that it leaves no zombie behind.
void reap_later(pid_t pid) {
  // A detached thread blocks in waitpid and retries on EINTR, so the caller never waits.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool spawn(const std::string& program, const std::vector<std::string>& args, const std::string& directory,
           pid_t& pid) {
  // argv points into program and args, which outlive the posix_spawnp call that reads them.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The working folder: glibc 2.29 and later offers it as a file action.
  if (!directory.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // The child starts in a session of its own with default signal handling.
  sigset_t all;
  ::sigfillset(&all);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  // posix_spawnp searches PATH for a bare name and writes the child's pid; only a zero return
  // counts as success.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

bool is_program(const std::string& file) {
  if (file.find('/') == std::string::npos) {
    // A bare name: a program when some folder of PATH has it as an executable.
    const char* path = ::getenv("PATH");
    if (path == nullptr) return false;
    std::string p = path;
    size_t start = 0;
    // Splits PATH on ":" and skips empty pieces; the <= lets the piece after the last colon be
    // tried, e.g. "/usr/bin:/bin" tries /usr/bin, then /bin.
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      const std::string dir = p.substr(start, end - start);
      if (!dir.empty() && ::access((dir + "/" + file).c_str(), X_OK) == 0) return true;
      start = end + 1;
    }
    return false;
  }
  struct stat st {};
  // A path with a slash must name an existing regular file that the user may execute.
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::wstring autostart_file() {
  std::wstring base;
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is absolute; otherwise the home folder's .config is used,
  // and without a home folder the result is empty.
  if (xdg != nullptr && xdg[0] == '/') {
    base = Core_Common::utf8_to_wide(xdg);
  } else {
    const std::wstring home = Platform::home_folder();
    if (home.empty()) return std::wstring();
    base = home + L"/.config";
  }
  return base + L"/autostart/ravenquill.desktop";
}

std::string autostart_entry(const std::wstring& program) {
  std::string exec;
  // A program path holding a newline, return or tab gives an empty entry, which
  // register_auto_start refuses.
  if (!quote_exec_argument(Core_Common::wide_to_utf8(program), exec)) return std::string();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ravenquill\n"
         "Comment=Keeps the favourites in step with the bookmark account\n"
         "Exec=" + exec + " --tray\n"
         "Icon=ravenquill\n"
         "Terminal=false\n"
         "Categories=Network;\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool register_auto_start() {
  const std::wstring file = autostart_file();
  const std::string entry = autostart_entry(program_path());
  if (file.empty() || entry.empty()) return false;
  return Core_Common::write_file_atomic(file, entry.data(), entry.size());
}

bool remove_auto_start() {
  const std::wstring file = autostart_file();
  // True when no file is left afterwards; an unknown path counts as nothing to remove.
  if (file.empty()) return true;
  std::error_code ec;
  std::filesystem::remove(Core_Common::wide_to_utf8(file), ec);
  return !std::filesystem::exists(Core_Common::wide_to_utf8(file), ec);
}

bool register_menu_item() {
  Platform::registry_t reg;
  // Stops at the first write that fails, so a false result can leave some values written.
  if (!reg.create_key(kMenuItemKey)) return false;
  if (!reg.write_string(kMenuItemKey, L"Exec", L"\"" + program_path() + L"\"")) return false;
  if (!reg.write_string(kMenuItemKey, L"CLSID", kMenuItemClsid)) return false;
  const std::wstring os_code = g_language ? g_language->os_code() : std::wstring();
  if (!reg.write_string(kMenuItemKey, L"MenuText", product_name(os_code))) return false;
  return reg.write_string(kMenuItemKey, L"Default Visible", L"YES");
}

bool remove_menu_item() {
  Platform::registry_t reg;
  if (!reg.key_exists(kMenuItemKey)) return true;
  return reg.delete_key(kMenuItemKey);
}

std::wstring product_name(const std::wstring& language_code) {
  // Case-insensitive: "zh_CN" and "zh_cn" give the same name; any other code, empty included,
  // gives the English name.
  std::string code = lower(Core_Common::wide_to_utf8(language_code));
  if (code == "zh_cn") return L"\u6e21\u9e26\u7b14";  // 渡鸦笔
  if (code == "zh_tw") return L"\u6e21\u9d09\u7b46";  // 渡鴉筆
  return L"Ravenquill";
}

std::wstring program_path() {
  std::error_code ec;
  // Empty when /proc/self/exe cannot be read, and program_folder then gives an empty folder.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::wstring();
  return Core_Common::utf8_to_wide(exe.string());
}

std::wstring program_folder() {
  return Core_Common::utf8_to_wide(std::filesystem::path(Core_Common::wide_to_utf8(program_path())).parent_path().string());
}

Platform::os_version_t os_version() { return Platform::os_version(); }

bool launch(const launch_request_t& request) {
  if (request.elevated || request.file.empty()) return false;
  const std::string file = Core_Common::wide_to_utf8(request.file);
  std::vector<std::string> args;
  std::string program = file;
  if (is_program(file)) {
    // The parameters reach the program as one argument, not split on spaces.
    if (!request.parameters.empty()) args.push_back(Core_Common::wide_to_utf8(request.parameters));
  } else {
    program = "xdg-open";
    args.push_back(file);
  }
  pid_t pid = -1;
  if (!spawn(program, args, Core_Common::wide_to_utf8(request.directory), pid)) return false;
  if (!request.wait) {
    reap_later(pid);
    return true;
  }
  // wait_limit is in milliseconds: 0 means a blocking wait with no deadline; otherwise waitpid
  // polls with WNOHANG every 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.wait_limit);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, request.wait_limit == 0 ? 0 : WNOHANG);
    // Any exit counts as success; the child's exit status is not checked.
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    // On timeout the child keeps running and a background thread reaps it, but the call reports
    // false; e.g. wait_limit 500 gives up about 500 ms after the spawn.
    if (request.wait_limit != 0 && std::chrono::steady_clock::now() >= deadline) {
      reap_later(pid);
      return false;
    }
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool run_program(const std::wstring& file, const std::wstring& parameters) {
  launch_request_t r;
  r.file = file;
  r.parameters = parameters;
  return launch(r);
}

bool open_document(const std::wstring& path_or_url) {
  if (path_or_url.empty()) return false;
  pid_t pid = -1;
  if (!spawn("xdg-open", {Core_Common::wide_to_utf8(path_or_url)}, std::string(), pid)) return false;
  reap_later(pid);
  return true;
}

bool open_document_checked(const std::wstring& path_or_url, std::function<void()> failed) {
  // Only the address matters: failed is posted under it as the owner.
  static const char owner = 0;  // the answers outlive any window that asked
  if (path_or_url.empty()) return false;
  pid_t pid = -1;
  if (!spawn("xdg-open", {Core_Common::wide_to_utf8(path_or_url)}, std::string(), pid)) return false;
  std::thread([pid, failed = std::move(failed)] {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // failed is posted when the opener exits with a nonzero status or through a signal; a
    // successful open or a waitpid error posts nothing.
    if (r == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0) && failed)
      Core_Common::post_message(&owner, "open_document_checked failed", failed);
  }).detach();
  return true;
}

bool started_by_browser() {
  std::error_code ec;
  // When the parent's executable cannot be read through /proc, the answer is false.
  const auto parent = std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe", ec);
  if (ec) return false;
  const std::string name = lower(parent.filename().string());
  if (name == "iexplore.exe") return true;
  // The program of the default-browser command: its first word, quotes removed.
  Platform::registry_t reg;
  std::wstring command;
  if (!reg.read_string(kBrowserCommandKey, L"", command) || command.empty()) return false;
  std::string c = Core_Common::wide_to_utf8(command);
  std::string program;
  // A quoted command runs to the next quote, or to the end when there is none; an unquoted command
  // ends at the first space or tab. E.g. "/opt/web/browser" -u %1 yields /opt/web/browser.
  if (c[0] == '"') {
    const size_t end = c.find('"', 1);
    program = c.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else {
    program = c.substr(0, c.find_first_of(" \t"));
  }
  // Only the lowered file names are compared, so the folders need not match.
  return !program.empty() && lower(std::filesystem::path(program).filename().string()) == name;
}

}  // namespace Tray_App
