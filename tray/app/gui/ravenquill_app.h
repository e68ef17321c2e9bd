#pragma once
// RavenquillApp: the tray program's start-up and shut-down, the command line, the single-instance
// rule and the pump that runs the core's queues on the GUI thread.
#include <wx/app.h>
#include <wx/snglinst.h>
#include <wx/timer.h>

#include <memory>

#include "core/common/log.h"
#include "tray/app/auto_update.h"
#include "tray/app/command_line.h"
#include "tray/app/ctrl_ravenquill.h"
#include "tray/app/instance_channel.h"
#include "tray/app/language.h"
#include "tray/app/settings.h"
#include "tray/app/sync_state.h"
#include "tray/app/gui/update_dialog.h"
#include "tray/ie/fav_monitor.h"

namespace Tray_Windows {
class NoteFrame;
class OptionWnd;
class WelcomeWnd;
}

namespace Tray_GUI {

class MainWnd;

enum NoticeKind : int { NoticeRunningInTray = 0, NoticeAlreadyRunning = 1 };

// The conflict question asked with the dialog, counted as a modal dialog.
class ConflictQuestionDialog : public Tray_App::InterfaceConflictQuestion {
public:
  int ask_merge_mode(const std::wstring& title) override;
};

// Controller errors shown as notices on the tray icon.
class ErrorNoticeBalloon : public Tray_App::InterfaceErrorNotice {
public:
  void show_error(const std::wstring& title, const std::wstring& text) override;
  void show_held(const std::wstring& title, const std::wstring& text) override;
};

class RavenquillApp : public wxApp {
public:
  bool OnInit() override;
  int OnExit() override;

  static RavenquillApp* get();

  // Creates the option window when there is none, selects the page (window id) and shows it.
  void open_option_window(int page);
  // Creates the welcome window when there is none, then raises or shows it.
  void open_welcome_window();
  // The welcome window closed: the pointer is cleared and the "running in system tray" notice shown.
  void welcome_window_closed();
  // Runs the setup wizard modally (counted as a modal dialog); its end code.
  int run_wizard();
  // Only while signed in: creates the notes window when there is none, then raises or shows it.
  void open_notes_window();
  // Stores the window's rectangle as NoteWndLastPosition and destroys it.
  void close_notes_window();
  bool notes_window_shown() const;
  Tray_Windows::NoteFrame* notes_window() const { return note_frame_; }

  // 0 "running in system tray", 1 "already running"; nothing without the main window or its icon.
  void show_notice(int kind);
  // Runs the main window's close handler.
  void end_program();
  MainWnd* main_window() const;
  Tray_Windows::OptionWnd* option_window() const { return option_wnd_; }
  Tray_Windows::WelcomeWnd* welcome_window() const { return welcome_wnd_; }

  // A request from another instance ("where <n>", "close").
  void handle_instance_request(const std::string& request);

  const Tray_App::command_line_t& command_line() const { return command_line_; }

private:
  void start_core_and_controllers();
  void tear_down();
  void on_pump(wxTimerEvent& e);

  bool core_started_ = false;
  wxTimer pump_timer_;
  Tray_App::command_line_t command_line_;
  std::unique_ptr<wxSingleInstanceChecker> instance_checker_;
  Tray_App::InstanceServer instance_server_;

  std::unique_ptr<Tray_App::CtrlSettings> settings_;
  std::unique_ptr<Tray_App::CtrlLanguage> language_;
  std::unique_ptr<Tray_App::CtrlSyncState> sync_state_;
  std::unique_ptr<Core_Common::ActivityLog> store_log_;
  std::unique_ptr<Tray_IE::CtrlIEFavMonitor> monitor_;
  std::unique_ptr<Tray_App::CtrlRavenquill> controller_;
  std::unique_ptr<int> modal_count_;
  UpdateDialog update_dialog_;
  DefaultBrowser browser_;
  std::unique_ptr<Tray_App::CtrlAutoUpdate> auto_update_;
  ConflictQuestionDialog question_;
  ErrorNoticeBalloon notice_;
  Tray_Windows::OptionWnd* option_wnd_ = nullptr;
  Tray_Windows::WelcomeWnd* welcome_wnd_ = nullptr;
  Tray_Windows::NoteFrame* note_frame_ = nullptr;
};

}  // namespace Tray_GUI

wxDECLARE_APP(Tray_GUI::RavenquillApp);
