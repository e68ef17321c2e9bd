#pragma once
// The icon in the notification area: the sync state as picture and tooltip, notices, the command
// menu (right click) and the bookmarks menu (left click).
#include <wx/icon.h>
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include <memory>
#include <vector>

#include "tray/app/gui/status_notifier_item.h"
#include "tray/app/import_messages.h"
#include "tray/app/sync_state.h"
#include "tray/app/tray_menu_model.h"

namespace Tray_GUI {

enum NoticeFlags : int { NoticeInformation = 1, NoticeError = 3 };

// A menu built from descriptors; for the bookmarks menu it keeps the list the ids point into.
class RavenquillTaskbarIconMenu : public wxMenu {
public:
  explicit RavenquillTaskbarIconMenu(const std::vector<Tray_App::menu_item_t>& items);
  Tray_App::bookmarks_menu_t bookmarks;

  static void append_items(wxMenu* menu, const std::vector<Tray_App::menu_item_t>& items);
};

// Frames of a picture strip and the frame counter.
struct animation_t {
  std::vector<wxIcon> frames;
  unsigned counter = 0;
  bool exists() const { return !frames.empty(); }
  wxIcon next() { return frames[counter++ % frames.size()]; }
};

class RavenquillTaskbarIcon : public wxTaskBarIcon, public Tray_App::CtrlSyncState_CallbBack {
public:
  RavenquillTaskbarIcon();
  ~RavenquillTaskbarIcon() override;

  // The picture and tooltip of the published state.
  void state_changed() override;
  // A notice (libnotify): title at most 63 characters, text at most 255; flags 1 information,
  // 3 error. Skipped without a notification service or while the icon is not shown.
  void show_balloon(const wxString& title, const wxString& text, int flags);
  // The notice of a sync the deletion guard holds, with its two answers as actions.
  void show_held_notice(const wxString& title, const wxString& text);

  // What the icon shows now (also written to the test report).
  const wxString& tooltip() const { return tooltip_; }
  wxString picture_name() const { return picture_; }

  // Opens a page or a bookmark address with the default browser.
  static void open_address(const std::wstring& address);
  static void open_page(int page);

  // The bookmarks menu as the left click pops it up (null when it has no item).
  RavenquillTaskbarIconMenu* build_bookmarks_menu();
  void pop_up(wxMenu* menu);

  // The bus name of the StatusNotifierItem while a panel's watcher lists it; empty otherwise.
  std::string panel_item_name() const { return on_panel_ && sni_ ? sni_->bus_name() : std::string(); }

protected:
  wxMenu* CreatePopupMenu() override;

private:
  void set_picture(const wxIcon& icon, const wxString& name, const wxString& state_part);
  // The picture and tooltip_ to the panel item (when there is one) and to the XEmbed icon unless
  // the panel item shows them.
  void show_icon(const wxIcon& icon);
  bool icon_shown() { return on_panel_ || IsIconInstalled(); }
  void start_panel_item();
  void panel_item_shown(bool shown);
  std::vector<Tray_App::menu_item_t> command_items();
  std::vector<Tray_App::menu_item_t> panel_items();
  void run_command(int id, bool checked);
  void on_left_down(wxTaskBarIconEvent& e);
  void on_left_dclick(wxTaskBarIconEvent& e);
  void on_timer(wxTimerEvent& e);
  void on_menu(wxCommandEvent& e);
  void sync_now();
  void import_google();
  void import_file();
  void export_file();
  // An import's or export's outcome as a message box, then its page (if any) in the browser.
  void tell(const Tray_App::import_message_t& message);
  // The held sync's question from the menu: delete them everywhere, put them back, or not now.
  void answer_held_sync();
  void on_held_action(wxCommandEvent& e);
  void close_held_notice();
  void open_bookmarks(int id);

  wxTimer balloon_timer_, animation_timer_, click_timer_, tooltip_timer_;
  animation_t animation_;
  wxIcon state_icons_[4];  // error, OK, no-login, pending
  wxString tooltip_;
  wxString picture_;
  bool double_click_ = false;
  bool popping_ = false;
  Tray_App::bookmarks_menu_t open_bookmarks_;  // of the bookmarks menu shown last
  std::unique_ptr<wxNotificationMessage> held_notice_;  // lives while its actions can be clicked
  std::unique_ptr<StatusNotifierItem> sni_;  // null without a session bus
  bool on_panel_ = false;                    // the watcher has the item: no XEmbed icon
  wxIcon shown_icon_;
  Tray_App::bookmarks_menu_t panel_bookmarks_;  // of the panel menu read last

  wxDECLARE_EVENT_TABLE();
};

// The command-menu and state report for tests: RAVENQUILL_TRAY_REPORT names a file that gets one
// line per event ("menu ...", "tooltip ...", "picture ...", "notice ...").
void report(const wxString& line);
void report_menu(const char* which, const std::vector<Tray_App::menu_item_t>& items);

}  // namespace Tray_GUI
