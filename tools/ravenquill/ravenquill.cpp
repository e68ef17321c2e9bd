// ravenquill: the headless front end of the tray program's sync controller.
//   ravenquill sign-in NAME      store the account (password from a prompt, or standard input when
//                                it is not a terminal) and sync
//   ravenquill sync [--mode merge|server|local] [--allow-deletions | --restore-deletions]
//   ravenquill watch             sync every 300 s and a few seconds after a change, until SIGINT/SIGTERM
//   ravenquill status
//   ravenquill sign-out
//   ravenquill import-html FILE  add a browser's bookmark file (HTML) to the favourites
//   ravenquill export-html FILE  write the favourites as a bookmark file browsers import
// Common options: --favourites DIR, --service HOST[:PORT] (remembered at sign-in). Files live in
// $XDG_CONFIG_HOME/Ravenquill.
//
// Exit codes: 0 in step; 1 other failure; 2 usage; 3 deletions wait for --allow-deletions (or
// --restore-deletions);
// 4 incorrect password; 5 the service could not be reached; 6 service or protocol error;
// 7 the favourites folder could not be written; 8 client out of date; 9 not signed in.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <boost/program_options.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "core/bookmarks/content_match.h"
#include "core/client/ravenquill_client.h"
#include "core/common/crash.h"
#include "core/common/log.h"
#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "core/common/timer_queue.h"
#include "core/core_modules.h"
#include "core/soap/soap_client.h"
#include "tray/app/app_log.h"
#include "tray/app/ctrl_ravenquill.h"
#include "tray/app/import_messages.h"
#include "tray/app/language.h"
#include "tray/app/settings.h"
#include "tray/app/sync_state.h"
#include "tray/ie/fav_monitor.h"
#include "tray/ie/favourites_store.h"
#include "tray/ie/netscape_bookmarks.h"

namespace po = boost::program_options;
using namespace Tray_App;

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

std::string narrow(const std::wstring& s) { return Core_Common::wide_to_utf8(s); }
std::wstring tr(const wchar_t* key) { return translate(key); }

// The conflict question answered by the --mode option.
class ModeAnswer : public InterfaceConflictQuestion {
public:
  explicit ModeAnswer(int mode) : mode_(mode) {}
  int ask_merge_mode(const std::wstring&) override { return mode_; }

private:
  int mode_;
};

// Notices while watching; a one-shot command prints its outcome once at the end instead.
class StderrNotice : public InterfaceErrorNotice {
public:
  bool enabled = false;
  void show_error(const std::wstring&, const std::wstring& text) override {
    if (enabled) std::cerr << narrow(text) << "\n";
  }
};

// One line of progress on a terminal, shown only for work that takes over a second.
class TerminalProgress : public InterfaceSyncProgress {
public:
  TerminalProgress() : tty_(::isatty(STDERR_FILENO) == 1) {}
  ~TerminalProgress() override { phase(std::wstring()); }
  void phase(const std::wstring& text) override {
    if (!tty_) return;
    if (shown_) std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
    text_ = text;
    started_ = std::chrono::steady_clock::now();
  }
  void tick() {
    if (!tty_ || text_.empty()) return;
    const auto busy = std::chrono::steady_clock::now() - started_;
    if (busy < std::chrono::seconds(1)) return;
    static const char spin[] = "|/-\\";
    const long n = std::chrono::duration_cast<std::chrono::milliseconds>(busy).count() / 250;
    std::cerr << "\r\033[K" << narrow(text_) << "... " << spin[n % 4] << std::flush;
    shown_ = true;
  }

private:
  bool tty_;
  bool shown_ = false;
  std::wstring text_;
  std::chrono::steady_clock::time_point started_;
};

std::string read_password() {
  std::string password;
  if (::isatty(STDIN_FILENO) == 1) {
    std::cerr << narrow(tr(L"Ravenquill|Password: ")) << std::flush;
    termios old{};
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::getline(std::cin, password);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::cerr << "\n";
  } else {
    std::getline(std::cin, password);
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

int exit_code_for(SyncState s) {
  switch (s) {
    case SyncOk: return 0;
    case WaitingForConfirmation: return 3;
    case IncorrectPassword: return 4;
    case ConnectionFailed: return 5;
    case ServerError: return 6;
    case BookmarkWritingFailed: return 7;
    case ClientOutOfDate: return 8;
    case NotSignedIn: return 9;
    case BookmarkReadingFailed: return 10;
    default: return 1;
  }
}

// The program's parts, built and torn down in the tray program's order.
struct Program {
  std::unique_ptr<CtrlSettings> settings;
  std::unique_ptr<CtrlLanguage> language;
  std::unique_ptr<CtrlSyncState> sync_state;
  std::unique_ptr<Core_Common::ActivityLog> store_log;
  std::unique_ptr<Tray_IE::CtrlIEFavMonitor> monitor;
  std::unique_ptr<CtrlRavenquill> controller;
  ModeAnswer answer{MergeLocalToServer};
  StderrNotice notice;
  TerminalProgress progress;
  bool core_started = false;

  void start_settings_and_language() {
    settings = std::make_unique<CtrlSettings>();
    // The keyring item is named by the service: the remembered one, before anything moves there.
    use_service_address(settings->service_address());
    settings->move_password_to_keyring();
    language = std::make_unique<CtrlLanguage>();
    language->set_language(settings->get_string(Setting::Language));
  }

  void start_core(int mode, bool with_monitor) {
    Core_Common::register_core(Core_Common::host_kind::tray);
    Core_Common::start_all();
    core_started = true;
    sync_state = std::make_unique<CtrlSyncState>();
    store_log = std::make_unique<Core_Common::ActivityLog>(
        activity_log_path(), [] { return g_settings && g_settings->get_bool(Setting::EnableLog); });
    Tray_IE::set_favourites_log(store_log.get());
    if (with_monitor) {
      monitor = std::make_unique<Tray_IE::CtrlIEFavMonitor>();
      Tray_IE::the_fav_monitor = monitor.get();
      monitor->start();
    }
    answer = ModeAnswer(mode);
    controller = std::make_unique<CtrlRavenquill>(&answer, &notice);
    controller->set_progress(&progress);
  }

  ~Program() {
    controller.reset();
    if (monitor) {
      monitor->stop();
      Tray_IE::the_fav_monitor = nullptr;
      monitor.reset();
    }
    Tray_IE::set_favourites_log(nullptr);
    store_log.reset();
    sync_state.reset();
    if (core_started) {
      Core_Common::stop_all();
      Core_Common::release_all();
    }
    if (settings) settings->save();
  }

  // Runs the core's queues until done() or the deadline.
  template <typename Done>
  bool pump_until(Done done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (g_stop || std::chrono::steady_clock::now() > deadline) return false;
      Core_Common::pump();
      progress.tick();
      if (!done()) Core_Common::wait_for_messages(2);
    }
    return true;
  }
};

void print_outcome(const Program& p) {
  const SyncState s = p.controller->state();
  const std::wstring detail = p.sync_state ? p.sync_state->detail_text() : std::wstring();
  if (s == SyncOk) {
    const auto& snap = Core_RavenquillClient::the_client->snapshot;
    std::cout << narrow(CtrlSyncState::state_text(s)) << ": version " << snap.version << ", "
              << Core_Bookmarks::count_bookmarks(snap.tree) << " bookmarks\n";
    if (!detail.empty() && detail != L"N/A") std::cout << narrow(detail) << "\n";
    return;
  }
  std::cerr << narrow(CtrlSyncState::state_text(s)) << "\n";
  if (!detail.empty() && detail != L"N/A") std::cerr << narrow(detail) << "\n";
  if (s == WaitingForConfirmation) {
    std::wstring answers = tr(L"Ravenquill|To delete them on every computer: ${DELETE}. To put the account's bookmarks back into this folder: ${RESTORE}.");
    answers = replace_marker(answers, L"${DELETE}", L"ravenquill sync --allow-deletions");
    answers = replace_marker(answers, L"${RESTORE}", L"ravenquill sync --restore-deletions");
    std::cerr << narrow(answers) << "\n";
  }
  const std::wstring& cause = p.controller->last_failure();
  if (!cause.empty() && cause != detail) std::cerr << narrow(cause) << "\n";
}

// One sync, with a sign-in first when this computer has no cache of the account.
int run_sync(Program& p, bool allow_deletions, bool restore_deletions) {
  CtrlRavenquill& c = *p.controller;
  auto idle = [&] { return c.state() != Syncing; };
  const int before = c.answers_handled();
  c.sign_in_now();
  if (!p.pump_until(idle, 600)) return 1;
  if (c.answers_handled() == before && c.state() == SyncOk) {
    c.sign_in_now();  // that was the sign-in; now the sync itself
    if (!p.pump_until(idle, 600)) return 1;
  }
  if (c.state() == WaitingForConfirmation && (allow_deletions || restore_deletions)) {
    if (allow_deletions)
      c.allow_deletions();
    else
      c.restore_deletions();
    if (!p.pump_until(idle, 600)) return 1;
  }
  // Favourites saved while the sync ran are sent by a follow-up sync a few seconds later.
  if (c.state() == WaitingForSync) {
    const int now = c.answers_handled();
    p.pump_until([&] { return c.answers_handled() > now && c.state() != Syncing; }, 600);
  }
  print_outcome(p);
  return exit_code_for(c.state());
}

// The bookmark file (HTML) in or out of the favourites; the next sync carries an import.
int run_bookmark_file(const std::string& command, const std::string& file) {
  if (file.empty()) {
    std::cerr << "usage: ravenquill " << command << " FILE\n";
    return 2;
  }
  const std::wstring shown = Core_Common::utf8_to_wide(file);
  import_message_t m;
  int code = 0;
  if (command == "import-html") {
    Tray_IE::netscape_import_report_t report;
    const bool ok = Tray_IE::import_netscape_file(file, report);
    m = netscape_import_message(ok, report, shown);
    code = ok ? 0 : (report.failed ? 7 : 1);
  } else {
    size_t count = 0;
    std::string error;
    const bool ok = Tray_IE::export_netscape_file(file, &count, error);
    m = netscape_export_message(ok, count, shown, error);
    code = ok ? 0 : 1;
  }
  (m.warning ? std::cerr : std::cout) << narrow(m.text) << "\n";
  return code;
}

int parse_mode(const std::string& mode) {
  if (mode == "merge") return MergeLocalToServer;
  if (mode == "server") return UseServerReplaceLocal;
  if (mode == "local") return UseLocalReplaceServer;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command, name, mode = "merge", favourites, service;
  bool allow_deletions = false, restore_deletions = false;
  po::options_description opts("options");
  opts.add_options()("help,h", "this text")("mode", po::value<std::string>(&mode),
                                            "first sign-in when the folder differs: merge (default), server, local")(
      "allow-deletions", po::bool_switch(&allow_deletions), "commit a sync that deletes many bookmarks")(
      "restore-deletions", po::bool_switch(&restore_deletions),
      "instead, put the account's bookmarks back into the folder and delete nothing")(
      "favourites", po::value<std::string>(&favourites), "favourites folder (default: $RAVENQUILL_FAVORITES or ~/Favorites)")(
      "service", po::value<std::string>(&service), "service host[:port]; sign-in remembers it (default: the remembered one, else 127.0.0.1:8080; "
      "$RAVENQUILL_SERVICE_HOST overrides)");
  po::options_description hidden;
  hidden.add_options()("command", po::value<std::string>(&command))("name", po::value<std::string>(&name));
  po::options_description all;
  all.add(opts).add(hidden);
  po::positional_options_description pos;
  pos.add("command", 1).add("name", 1);
  const char* usage =
      "usage: ravenquill sign-in NAME | sync | watch | status | sign-out | import-html FILE | export-html FILE "
      "[options]\n";
  try {
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(all).positional(pos).run(), vm);
    po::notify(vm);
    if (vm.count("help") || command.empty()) {
      std::cout << usage << opts << "\n";
      return command.empty() && !vm.count("help") ? 2 : 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "ravenquill: " << e.what() << "\n" << usage;
    return 2;
  }
  const int merge_mode = parse_mode(mode);
  if (merge_mode < 0) {
    std::cerr << "ravenquill: --mode is merge, server or local\n";
    return 2;
  }
  if (allow_deletions && restore_deletions) {
    std::cerr << "ravenquill: --allow-deletions and --restore-deletions are the two answers; give one\n";
    return 2;
  }
  if (!favourites.empty()) ::setenv("RAVENQUILL_FAVORITES", favourites.c_str(), 1);

  // A crash leaves a report in the user's state folder and tells the user where it is.
  Core_Common::install_crash_handler();

  Program p;
  p.start_settings_and_language();
  // --service names the service for this run (sign-in remembers it); without it, the remembered
  // one. RAVENQUILL_SERVICE_HOST overrides both.
  use_service_address(service.empty() ? p.settings->service_address() : Core_Common::utf8_to_wide(service));
  if (command == "import-html" || command == "export-html") return run_bookmark_file(command, name);

  if (command == "sign-in") {
    const std::wstring user = Core_Common::utf8_to_wide(name);
    if (int code = CtrlSettings::check_user_name(user)) {
      std::cerr << narrow(CtrlSettings::user_name_message(code)) << "\n";
      return 2;
    }
    const std::wstring password = Core_Common::utf8_to_wide(read_password());
    if (int code = CtrlSettings::check_password(password)) {
      std::cerr << narrow(CtrlSettings::password_message(code)) << "\n";
      return 2;
    }
    p.settings->store_account(user, password);
    if (!service.empty()) p.settings->set_string(Setting::ServiceAddress, Core_Common::utf8_to_wide(service));
    p.settings->save();
    // A first sign-in may start without a favourites folder; later a missing folder is an error.
    std::error_code ec;
    const std::string folder = narrow(Tray_IE::favourites_folder());
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) std::filesystem::create_directories(folder, ec);
    p.start_core(merge_mode, false);
    return run_sync(p, allow_deletions, restore_deletions);
  }
  if (command == "sync") {
    p.start_core(merge_mode, false);
    return run_sync(p, allow_deletions, restore_deletions);
  }
  if (command == "watch") {
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);
    p.start_core(merge_mode, true);
    p.notice.enabled = true;
    CtrlRavenquill& c = *p.controller;
    c.sign_in_now();
    SyncState shown = static_cast<SyncState>(-1);
    p.pump_until(
        [&] {
          if (c.state() != shown) {
            shown = c.state();
            std::cout << narrow(CtrlSyncState::state_text(shown)) << std::endl;
          }
          return false;
        },
        365 * 24 * 3600);
    return 0;
  }
  if (command == "status") {
    std::wstring user, password;
    const bool has_account = p.settings->read_account(user, password);
    p.start_core(merge_mode, false);
    std::cout << narrow(tr(L"Ravenquill|Account")) << ": "
              << (has_account ? narrow(user) : narrow(tr(L"Ravenquill|Not signed in"))) << "\n";
    std::cout << narrow(tr(L"Ravenquill|Service")) << ": " << Core_SOAPClient::service_host() << "\n";
    if (!has_account) return 9;
    const bool cached = Core_RavenquillClient::the_client->set_user(user, password);
    std::cout << narrow(tr(L"Ravenquill|State")) << ": "
              << narrow(cached ? replace_marker(tr(L"Ravenquill|Signed in as ${USER_NAME}"), L"${USER_NAME}", user)
                               : CtrlSyncState::state_text(NotSignedIn))
              << "\n";
    if (cached) {
      const auto& snap = Core_RavenquillClient::the_client->snapshot;
      std::cout << narrow(tr(L"Ravenquill|Last sync")) << ": " << snap.date << " (version " << snap.version << ", "
                << Core_Bookmarks::count_bookmarks(snap.tree) << " bookmarks)\n";
    }
    if (p.controller->folder_out_of_step())
      std::cout << narrow(tr(L"CtrlSyncState|The favourites folder was not written completely; missing items will not be deleted.")) << "\n";
    return 0;
  }
  if (command == "sign-out") {
    p.start_core(merge_mode, false);
    std::wstring user, password;
    if (p.settings->read_account(user, password)) Core_RavenquillClient::the_client->set_user(user, password);
    p.controller->sign_out();
    p.settings->forget_account();
    std::cout << narrow(tr(L"Ravenquill|Signed out")) << "\n";
    return 0;
  }
  std::cerr << "ravenquill: unknown command '" << command << "'\n" << usage;
  return 2;
}
