/*
 * The tray program's application object. OnInit starts the core and the controllers, runs the
 * one-shot command-line actions, ensures a single running instance that answers later starts over
 * a local socket, creates the hidden main window and a 10 ms timer that pumps the core's queues,
 * and then opens the first window. The option, welcome and notes windows are held through raw
 * pointers that their close callbacks clear. tear_down releases the controllers in roughly the
 * reverse order of creation. The conflict dialog and the error balloon implement the engine's
 * front-end interfaces.
 */
#include "tray/app/gui/ravenquill_app.h"

#include "core/common/crash.h"

#include <wx/image.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

#include <vector>

#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "core/core_modules.h"
#include "platform/config_folder.h"
#include "tray/app/app_log.h"
#include "tray/app/gui/main_wnd.h"
#include "tray/app/gui/taskbar_icon.h"
#include "tray/app/modal_count.h"
#include "tray/app/system_integration.h"
#include "tray/ie/favourites_store.h"
#include "tray/windows/dialog_conflict_reminder.h"
#include "tray/windows/note_wnd.h"
#include "tray/windows/option_wnd.h"
#include "tray/windows/shown_texts.h"
#include "tray/windows/welcome_wnd.h"
#include "tray/windows/wizard_wnd.h"

// wxGetApp is defined here, casting the instance that main installs.
wxIMPLEMENT_WX_THEME_SUPPORT
Tray_GUI::RavenquillApp& wxGetApp() { return *static_cast<Tray_GUI::RavenquillApp*>(wxApp::GetInstance()); }

namespace Tray_GUI {

using namespace Tray_App;

namespace {

enum : int { ID_PUMP_TIMER = 1001 };

// The shown note on one report line (only written when the tests name a report file).
void report_notes_text(Tray_Windows::NoteWnd* content) {
  // Nothing is reported when there is no window or no text control.
  wxTextCtrl* text = content ? content->text() : nullptr;
  if (text == nullptr) return;
  wxString shown = text->GetValue();
  // Newlines are escaped so the whole note fits on one report line.
  shown.Replace(wxT("\n"), wxT("\\n"));
  report(wxString::Format(wxT("notes-window text %zu "), content->entries().size()) + shown);
}
// The name that the single-instance checker locks, in the config folder.
const wchar_t* const kInstanceName = L"72D0FAD4-7599-4e4d-B171-EB6A6E3A6A19";

}  // namespace

int ConflictQuestionDialog::ask_merge_mode(const std::wstring& title) {
  Tray_Windows::DialogConflictReminder dialog{wxString(title)};
  Tray_Windows::report_shown_texts(&dialog, "DialogConflictReminder");
  report(wxT("dialog conflict"));
  {
    // The scope ends as soon as ShowModal returns, before the answer is reported.
    ModalDialogScope scope;
    dialog.ShowModal();
  }
  report(wxString::Format(wxT("conflict-answer %d"), dialog.result));
  return dialog.result;
}

void ErrorNoticeBalloon::show_error(const std::wstring& title, const std::wstring& text) {
  RavenquillApp* app = RavenquillApp::get();
  MainWnd* main = app ? app->main_window() : nullptr;
  // Without an app, a main window or an icon, the notice is dropped.
  if (main && main->taskbar_icon()) main->taskbar_icon()->show_balloon(wxString(title), wxString(text), NoticeError);
}

void ErrorNoticeBalloon::show_held(const std::wstring& title, const std::wstring& text) {
  RavenquillApp* app = RavenquillApp::get();
  MainWnd* main = app ? app->main_window() : nullptr;
  if (main && main->taskbar_icon()) main->taskbar_icon()->show_held_notice(wxString(title), wxString(text));
}

// Null when the running wx app is not a RavenquillApp.
RavenquillApp* RavenquillApp::get() { return dynamic_cast<RavenquillApp*>(wxTheApp); }

void RavenquillApp::start_core_and_controllers() {
  // Runs once; core_started_ also tells tear_down whether the core must be stopped.
  if (core_started_) return;
  core_started_ = true;
  Core_Common::register_core(Core_Common::host_kind::tray);
  Core_Common::start_all();
  settings_ = std::make_unique<CtrlSettings>();
  // The keyring item is named by the service, so the address comes first.
  use_service_address(settings_->service_address());
  settings_->move_password_to_keyring();
  language_ = std::make_unique<CtrlLanguage>();
  sync_state_ = std::make_unique<CtrlSyncState>();
  // The predicate reads g_settings when it is called, so it follows the EnableLog setting at that
  // moment.
  store_log_ = std::make_unique<Core_Common::ActivityLog>(
      activity_log_path(), [] { return g_settings && g_settings->get_bool(Setting::EnableLog); });
  Tray_IE::set_favourites_log(store_log_.get());
  monitor_ = std::make_unique<Tray_IE::CtrlIEFavMonitor>();
  // Set before the controller is built, because its constructor hooks the monitor through this
  // global.
  Tray_IE::the_fav_monitor = monitor_.get();
  controller_ = std::make_unique<CtrlRavenquill>(&question_, &notice_);
  auto_update_ = std::make_unique<CtrlAutoUpdate>(&update_dialog_, &browser_);
  modal_count_ = std::make_unique<int>(0);
  // The counter is shared through a global pointer, which tear_down clears first.
  modal_dialog_count = modal_count_.get();
  language_->set_language(settings_->get_string(Setting::Language));
  // The monitor starts last, once the controller is hooked to it.
  monitor_->start();
}

void RavenquillApp::tear_down() {
  modal_dialog_count = nullptr;
  modal_count_.reset();
  // Stopped first so it posts no further changes while the objects it feeds are released.
  if (monitor_) monitor_->stop();
  update_dialog_.destroy();
  auto_update_.reset();
  controller_.reset();  // unhooks itself from the monitor
  // Cleared only after the controller's reset, because its destructor unhooks through this global.
  Tray_IE::the_fav_monitor = nullptr;
  monitor_.reset();
  Tray_IE::set_favourites_log(nullptr);
  store_log_.reset();
  sync_state_.reset();
  language_.reset();
  settings_.reset();
  // The core is stopped only if it was started, so a repeated call skips this part.
  if (core_started_) {
    Core_Common::stop_all();
    Core_Common::release_all();
    core_started_ = false;
  }
  instance_server_.close();
  instance_checker_.reset();
}

bool RavenquillApp::OnInit() {
  // No locale is set (catalogues are read directly); no toolkit message box may block a start.
  wxLog::SetLogLevel(wxLOG_Warning);
  // A crash leaves its report in the user's state folder and starts the reporter beside us.
  Core_Common::install_crash_handler();
  // Started before the command line is read, so every path below can end in tear_down.
  start_core_and_controllers();

  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(argv[i].ToStdWstring());
  command_line_ = parse_command_line(args);
  report(wxString::Format(wxT("start reg=%d unreg=%d tray=%d exit=%d ignored=%d"), command_line_.reg,
                          command_line_.unreg, command_line_.tray, command_line_.exit, command_line_.ignored));

  const std::string socket_path = instance_socket_path();
  // One-shot actions run and then return false, which ends the program without a main window.
  if (command_line_.reg || command_line_.unreg || command_line_.exit) {
    if (command_line_.reg) report(register_menu_item() ? wxT("reg ok") : wxT("reg failed"));
    if (command_line_.unreg) report(remove_menu_item() ? wxT("unreg ok") : wxT("unreg failed"));
    if (command_line_.exit) report(send_instance_request(socket_path, "close") ? wxT("exit sent") : wxT("exit none"));
    tear_down();
    return false;
  }

  const std::wstring folder = Platform::ensure_config_folder();
  instance_checker_ = std::make_unique<wxSingleInstanceChecker>();
  // A failed lock or another running instance hands over to that instance: a start from the
  // browser asks it for the options window, any other start for the already-running notice.
  if (!instance_checker_->Create(wxString(kInstanceName), wxString(folder)) || instance_checker_->IsAnotherRunning()) {
    const std::string request = started_by_browser() ? "where 2" : "where 1";
    report(send_instance_request(socket_path, request) ? wxT("second-instance answered")
                                                       : wxT("second-instance unanswered"));
    tear_down();
    return false;
  }
  // A failed listen is only reported; this instance still runs.
  if (!instance_server_.listen(socket_path)) report(wxT("instance-socket failed"));

  wxImage::AddHandler(new wxXPMHandler);
  wxImage::AddHandler(new wxPNGHandler);
  wxImage::AddHandler(new wxJPEGHandler);
  wxImage::AddHandler(new wxGIFHandler);

  auto* main = new MainWnd;
  SetTopWindow(main);

  // The core's queues run from here on: the wizard's Finish waits for the service's answer.
  pump_timer_.SetOwner(this, ID_PUMP_TIMER);
  Bind(wxEVT_TIMER, &RavenquillApp::on_pump, this, ID_PUMP_TIMER);
  // Every 10 ms, on the UI thread, the core's queues are pumped and the instance socket is polled.
  pump_timer_.Start(10, wxTIMER_CONTINUOUS);

  // --tray skips both first windows: a first run without it shows the wizard and then the welcome
  // window, while a start with --tray shows only the running-in-tray notice.
  if (!command_line_.tray && settings_->get_bool(Setting::ShowWizardFirstTime)) {
    report(wxT("first-window wizard"));
    run_wizard();
    settings_->set_bool(Setting::ShowWizardFirstTime, false);  // the file is written on exit
    open_welcome_window();
  } else if (!command_line_.tray && settings_->get_bool(Setting::ShowWelcomeAtStartup)) {
    report(wxT("first-window welcome"));
    open_welcome_window();
  } else {
    report(wxT("first-window notice"));
    show_notice(NoticeRunningInTray);
  }

  // Called after the first window, so a sign-in already made by the modal wizard is found and not
  // repeated.
  controller_->start();
  auto_update_->weekly_check();
  report(wxT("started"));
  return true;
}

int RavenquillApp::OnExit() {
  close_notes_window();
  // Windows go before wxApp::OnExit, and the pump stops so no queued work runs during tear_down.
  if (option_wnd_) option_wnd_->Destroy();
  option_wnd_ = nullptr;
  if (welcome_wnd_) welcome_wnd_->Destroy();
  welcome_wnd_ = nullptr;
  pump_timer_.Stop();
  const int rc = wxApp::OnExit();
  tear_down();
  report(wxT("exited"));
  return rc;
}

void RavenquillApp::on_pump(wxTimerEvent&) {
  Core_Common::pump();
  instance_server_.poll([this](const std::string& request) { handle_instance_request(request); });
}

void RavenquillApp::handle_instance_request(const std::string& request) {
  report(wxT("request ") + wxString::FromUTF8(request.c_str()));
  // Unknown requests are only reported.
  if (request == "where 1") show_notice(NoticeAlreadyRunning);
  else if (request == "where 2") open_option_window(10003);
  else if (request == "close") end_program();
}

void RavenquillApp::open_option_window(int page) {
  if (option_wnd_ == nullptr) {
    option_wnd_ = new Tray_Windows::OptionWnd(nullptr);
    // on_closed clears the pointer so the next call builds a new window.
    option_wnd_->on_closed = [this] {
      option_wnd_ = nullptr;
      report(wxT("option-window closed"));
    };
    option_wnd_->on_applied = [this] {
      report(wxT("option-window applied"));
      // Without a language switch there is nothing to rebuild.
      if (!option_wnd_->language_switched()) return;
      // A language switch shows at once in the main window and the icon's tooltip.
      if (MainWnd* main = main_window()) {
        main->SetTitle(wxString(translate(L"MainWnd|Ravenquill")));
        if (main->taskbar_icon()) main->taskbar_icon()->state_changed();
      }
      if (note_frame_ && note_frame_->content()) note_frame_->content()->retranslate();
      // After Apply the window stays open: it is built again in the new language, on the same
      // page (everything is stored, so nothing typed is lost). After OK it is closed by then.
      Tray_Windows::OptionWnd* applied = option_wnd_;
      // Deferred so the window is not destroyed inside its own Apply handler; if it was closed or
      // replaced meanwhile, nothing happens.
      CallAfter([this, applied] {
        if (option_wnd_ != applied) return;
        wxWindow* page = option_wnd_->notebook()->GetCurrentPage();
        // With no current page, the general page is reopened.
        const int page_id = page ? page->GetId() : Tray_Windows::ID_PAGE_GENERAL;
        // Cleared so destroying the window neither runs the close callback nor reports a close.
        option_wnd_->on_closed = nullptr;
        option_wnd_->Destroy();
        option_wnd_ = nullptr;
        report(wxT("option-window retranslated"));
        open_option_window(page_id);
      });
    };
  }
  option_wnd_->select_page(page);
  if (option_wnd_->IsShown()) {
    option_wnd_->Raise();
  } else {
    option_wnd_->Show();
    // InitDialog runs each time the window is shown from hidden, not when it is only raised.
    option_wnd_->InitDialog();
  }
  report(wxString::Format(wxT("option-window %d"), page));
}

void RavenquillApp::open_welcome_window() {
  if (welcome_wnd_ == nullptr) {
    welcome_wnd_ = new Tray_Windows::WelcomeWnd(nullptr);
    welcome_wnd_->on_closed = [this] { welcome_window_closed(); };
    welcome_wnd_->on_settings = [this] { open_option_window(10003); };
    welcome_wnd_->open_page = [](int page) { RavenquillTaskbarIcon::open_address(page_address(page)); };
    welcome_wnd_->run_wizard = [this] { return run_wizard(); };
  }
  if (welcome_wnd_->IsShown()) {
    welcome_wnd_->Raise();
  } else {
    welcome_wnd_->Show();
  }
  report(wxT("welcome-window shown"));
}

void RavenquillApp::welcome_window_closed() {
  welcome_wnd_ = nullptr;  // the window destroys itself
  report(wxT("welcome-window closed"));
  show_notice(NoticeRunningInTray);
}

int RavenquillApp::run_wizard() {
  const int code = Tray_Windows::run_wizard_modal(
      nullptr, [](int page) { RavenquillTaskbarIcon::open_address(page_address(page)); },
      [](int index) { report(wxString::Format(wxT("wizard-page %d"), index + 1)); });
  report(wxString::Format(wxT("wizard-ended %d"), code));
  return code;
}

void RavenquillApp::open_notes_window() {
  // Notes open only while the published sync state says signed in.
  if (!g_sync_state || !g_sync_state->signed_in()) return;
  if (note_frame_ == nullptr) {
    note_frame_ = new Tray_Windows::NoteFrame(wxString(translate(L"NoteWnd|Ravenquill Notes")), wxSize(300, 240));
    note_frame_->on_close = [this] { close_notes_window(); };
    Tray_Windows::NoteWnd* content = note_frame_->content();
    // The callback captures content, the frame's own child, which lives as long as the frame.
    content->on_event = [content](const wxString& what) {
      report(wxT("notes-window ") + what);
      if (what == wxT("refreshed")) report_notes_text(content);
    };
  }
  if (note_frame_->IsShown()) {
    note_frame_->Raise();
  } else {
    note_frame_->Show();
    note_frame_->InitDialog();
  }
  const wxRect r = note_frame_->GetRect();
  report(wxString::Format(wxT("notes-window open %d,%d,%d,%d"), r.x, r.y, r.width, r.height));
  report_notes_text(note_frame_->content());
}

void RavenquillApp::close_notes_window() {
  // Returns at once when no notes window is open, so repeated calls do nothing.
  if (note_frame_ == nullptr) return;
  Tray_Windows::NoteFrame* frame = note_frame_;
  // Cleared before the window goes, so anything reached from here sees no open notes window.
  note_frame_ = nullptr;
  // Text typed but not saved is the user's: it is kept when the program ends or the window is
  // closed from outside (while signed in; the close button has stored it already).
  if (frame->content()) frame->content()->store_notes();
  const wxRect r = frame->GetRect();
  // The window's rectangle is stored in the settings before it is destroyed.
  if (g_settings) g_settings->set_note_window_position(note_position_t{r.x, r.y, r.width, r.height});
  // Dropped so Destroy cannot call back into close_notes_window.
  frame->on_close = nullptr;
  frame->Destroy();
  report(wxString::Format(wxT("notes-window closed %d,%d,%d,%d"), r.x, r.y, r.width, r.height));
}

bool RavenquillApp::notes_window_shown() const { return note_frame_ != nullptr && note_frame_->IsShown(); }

void RavenquillApp::show_notice(int kind) {
  MainWnd* main = main_window();
  if (main == nullptr || main->taskbar_icon() == nullptr) return;
  const wchar_t* key = nullptr;
  if (kind == NoticeRunningInTray) key = L"Message|Ravenquill is running in system tray.";
  else if (kind == NoticeAlreadyRunning) key = L"Message|Ravenquill is already running.";
  // Any other kind shows nothing.
  if (key == nullptr) return;
  main->taskbar_icon()->show_balloon(wxString(translate(L"Ravenquill|Ravenquill for IE")), wxString(translate(key)),
                                     NoticeInformation);
}

void RavenquillApp::end_program() {
  MainWnd* main = main_window();
  if (main == nullptr) return;
  // A synthetic close event runs the same path as closing the main window by hand,
  // MainWnd::on_close.
  wxCloseEvent close(wxEVT_CLOSE_WINDOW, main->GetId());
  close.SetEventObject(main);
  main->GetEventHandler()->ProcessEvent(close);
}

// Null before the main window exists or when the top window is something else.
MainWnd* RavenquillApp::main_window() const { return dynamic_cast<MainWnd*>(GetTopWindow()); }

}  // namespace Tray_GUI
