/*
 * Runs the tray icon and its menus. As an observer of g_sync_state, state_changed() chooses the
 * picture, tooltip and animation, and show_icon() pushes them both to the StatusNotifierItem (when
 * a session bus exists) and, while the panel has not taken that item, to the wxTaskBarIcon. A left
 * click waits out the double-click time and then pops the bookmarks menu, while a double click
 * opens the notes window. Right-click and panel menus are built from command_items() and the
 * favourites tree, and every command, whether from a popup or the panel, ends in on_menu(). A sync
 * held for confirmation is answered either through a modal button dialog or through a persistent
 * notification's actions. Test-report lines record what is shown.
 */
#include "tray/app/gui/taskbar_icon.h"

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/settings.h>

#include <cstdio>
#include <cstdlib>

#include "core/bookmarks/url_forms.h"
#include "core/common/text.h"
#include "tray/app/ctrl_ravenquill.h"
#include "tray/app/gui/main_wnd.h"
#include "tray/app/gui/ravenquill_app.h"
#include "tray/app/language.h"
#include "tray/app/modal_count.h"
#include "tray/app/settings.h"
#include "tray/app/system_integration.h"
#include "tray/app/test_report.h"
#include "tray/ie/favourites_store.h"
#include "tray/ie/google_import.h"
#include "tray/ie/netscape_bookmarks.h"
#include "tray/windows/common_button_dialog.h"
#include "tray/windows/common_dialogs.h"
#include "tray/windows/images.h"
#include "tray/windows/shown_texts.h"

namespace Tray_GUI {

using namespace Tray_App;

namespace {

// Timer ids, so the single on_timer handler can tell the four timers apart.
enum : int { TIMER_BALLOON = 1000, TIMER_ANIMATION = 1001, TIMER_CLICK = 1002, TIMER_TOOLTIP = 1003 };
// Action ids for the held-sync notification, checked in on_held_action().
enum : int { ID_HELD_PUT_BACK = 1101, ID_HELD_DELETE = 1102 };  // the held sync notice's actions

// The order must match the indices picture_of() returns.
const char* const kStatePictures[4] = {"STATE_ERROR_16_PNG", "STATE_OK_16_PNG", "STATE_NOLOGIN_16_PNG",
                                       "STATE_PENDING_16_PNG"};

// Looks up the translated text for a key and returns it as a wxString.
wxString tr(const wchar_t* key) { return wxString(translate(key)); }

// An invalid image yields an invalid icon, which set_picture() then does not show.
wxIcon icon_of(const wxImage& image) {
  wxIcon icon;
  if (image.IsOk()) icon.CopyFromBitmap(wxBitmap(image));
  return icon;
}

// Index into the state pictures: 0 error, 1 OK, 2 no-login, 3 pending; -1 none.
int picture_of(int state) {
  // Syncing falls to default (-1) because state_changed() handles it before calling this. A held
  // sync shares the pending picture with a waiting one.
  switch (state) {
    case NotSignedIn: return 2;
    case WaitingForSync: return 3;
    case WaitingForConfirmation: return 3;
    case SyncOk: return 1;
    case ServerError:
    case IncorrectPassword:
    case ClientOutOfDate:
    case ConnectionFailed:
    case BookmarkWritingFailed:
    case BookmarkReadingFailed: return 0;
    default: return -1;
  }
}

// Writes one line per item, indented two spaces per level, and recurses into submenus; a disabled,
// checked item at depth 1 gives "menu-item   Name [disabled] [checked]".
void write_menu_lines(FILE* f, const std::vector<menu_item_t>& items, int depth) {
  for (const auto& item : items) {
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    if (item.kind == menu_item_t::Separator) {
      line += "----";
    } else {
      line += Core_Common::wide_to_utf8(item.label);
      if (!item.enabled) line += " [disabled]";
      if (item.kind == menu_item_t::Check) line += item.checked ? " [checked]" : " [unchecked]";
    }
    std::fprintf(f, "menu-item %s\n", line.c_str());
    write_menu_lines(f, item.children, depth + 1);
  }
}

}  // namespace

// Nothing is written unless test reporting is switched on.
void report(const wxString& line) {
  if (Tray_App::report_enabled()) Tray_App::report_line(static_cast<const char*>(line.utf8_str()));
}

// Appends a whole menu between begin and end lines to the file named by RAVENQUILL_TRAY_REPORT;
// when that variable is unset or empty, nothing is written.
void report_menu(const char* which, const std::vector<menu_item_t>& items) {
  const char* file = ::getenv("RAVENQUILL_TRAY_REPORT");
  if (file == nullptr || file[0] == '\0') return;
  if (FILE* f = std::fopen(file, "a")) {
    std::fprintf(f, "menu-begin %s\n", which);
    write_menu_lines(f, items, 0);
    std::fprintf(f, "menu-end %s\n", which);
    std::fclose(f);
  }
}

// ---- menu ----

RavenquillTaskbarIconMenu::RavenquillTaskbarIconMenu(const std::vector<menu_item_t>& items) {
  // Builds the popup from the menu model.
  append_items(this, items);
}

// Recurses for submenus: an item with children becomes a submenu under its label, and its own id,
// kind and state are not used.
void RavenquillTaskbarIconMenu::append_items(wxMenu* menu, const std::vector<menu_item_t>& items) {
  for (const auto& item : items) {
    if (item.kind == menu_item_t::Separator) {
      menu->AppendSeparator();
      continue;
    }
    // A bookmark's "&" is a character of its name, not an accelerator; the commands keep theirs.
    wxString label(item.label);
    // Items with id 0 are escaped like bookmarks, so "Q&A" is shown as "Q&A" and not as "QA" with
    // an underlined A.
    if ((item.id >= ID_FIRST_BOOKMARK && item.id <= ID_LAST_BOOKMARK) || item.id == 0) label.Replace(wxT("&"), wxT("&&"));
    if (!item.children.empty()) {
      auto* sub = new wxMenu;
      append_items(sub, item.children);
      menu->AppendSubMenu(sub, label);
      continue;
    }
    // Check items get the model's checked state; every item gets its enabled state.
    wxMenuItem* added = item.kind == menu_item_t::Check ? menu->AppendCheckItem(item.id, label)
                                                        : menu->Append(item.id, label);
    if (item.kind == menu_item_t::Check) added->Check(item.checked);
    added->Enable(item.enabled);
  }
}

// ---- icon ----

wxBEGIN_EVENT_TABLE(RavenquillTaskbarIcon, wxTaskBarIcon)
  EVT_TASKBAR_LEFT_DOWN(RavenquillTaskbarIcon::on_left_down)
  EVT_TASKBAR_LEFT_DCLICK(RavenquillTaskbarIcon::on_left_dclick)
  EVT_TIMER(wxID_ANY, RavenquillTaskbarIcon::on_timer)
  EVT_MENU(wxID_ANY, RavenquillTaskbarIcon::on_menu)
wxEND_EVENT_TABLE()

RavenquillTaskbarIcon::RavenquillTaskbarIcon()
    : balloon_timer_(this, TIMER_BALLOON),
      animation_timer_(this, TIMER_ANIMATION),
      click_timer_(this, TIMER_CLICK),
      tooltip_timer_(this, TIMER_TOOLTIP) {
  // Missing resources give invalid icons, which set_picture() skips.
  for (int i = 0; i < 4; ++i) state_icons_[i] = icon_of(Tray_Windows::load_resource_image(kStatePictures[i]));
  // The connecting animation is a horizontal strip of 16x16 frames: a 64-pixel-wide strip yields 4
  // frames at x 0, 16, 32 and 48, and a trailing partial frame is dropped. A strip of any other
  // height gives no animation.
  const wxImage strip = Tray_Windows::load_resource_image(wxT("STATE_CONNECTING_16_PNG"));
  if (strip.IsOk() && strip.GetHeight() == 16) {
    for (int x = 0; x + 16 <= strip.GetWidth(); x += 16)
      animation_.frames.push_back(icon_of(strip.GetSubImage(wxRect(x, 0, 16, 16))));
  }
  // From here on, state_changed() is called on each sync-state change; the destructor removes the
  // observer.
  if (g_sync_state) g_sync_state->add_observer(this);
  start_panel_item();
}

void RavenquillTaskbarIcon::start_panel_item() {
  StatusNotifierItem::handlers_t h;
  // D-Bus calls are answered before these run: each may open a menu or a dialog of its own.
  h.activate = [this] {
    CallAfter([this] {
      report(wxT("panel-activate"));
      // Null when there are no favourites: then the click shows nothing.
      if (RavenquillTaskbarIconMenu* menu = build_bookmarks_menu()) {
        pop_up(menu);
        delete menu;
      }
    });
  };
  h.secondary_activate = [this] {
    CallAfter([] {
      if (auto* app = RavenquillApp::get()) app->open_notes_window();
    });
  };
  h.context_menu = [this] {
    CallAfter([this] {
      if (wxMenu* menu = CreatePopupMenu()) {
        pop_up(menu);
        delete menu;
      }
    });
  };
  h.shown_changed = [this](bool shown) { panel_item_shown(shown); };
  // The menu source is called each time the panel asks for the menu; clicks on it are deferred as
  // well and go to run_command().
  sni_ = StatusNotifierItem::start(
      "Ravenquill_Tray", [this] { return panel_items(); },
      [this](int id, bool checked) { CallAfter([this, id, checked] { run_command(id, checked); }); }, h);
  // Without a session bus, on_panel_ stays false and only the wxTaskBarIcon is used.
  if (!sni_) return;
  // With a watcher there the panel takes the item: no XEmbed icon meanwhile, unless it refuses.
  on_panel_ = sni_->watcher_at_start();
}

// Keeps exactly one icon visible: the panel item when the watcher has it, otherwise the
// wxTaskBarIcon with the last picture and tooltip.
void RavenquillTaskbarIcon::panel_item_shown(bool shown) {
  if (shown) report(wxT("panel-item ") + wxString::FromUTF8(sni_->bus_name().c_str()));
  if (shown == on_panel_) return;
  on_panel_ = shown;
  if (shown) {
    RemoveIcon();
    return;
  }
  report(wxT("panel-item-gone"));
  // The icon last passed to show_icon(); before any picture was shown there is nothing to restore.
  if (shown_icon_.IsOk()) SetIcon(shown_icon_, tooltip_);
}

// The icon is stored first so panel_item_shown(false) can bring it back later.
void RavenquillTaskbarIcon::show_icon(const wxIcon& icon) {
  shown_icon_ = icon;
  if (sni_) {
    // Uses the same fallback as state_changed() when no sync state exists.
    const int state = g_sync_state ? g_sync_state->state() : NotSignedIn;
    sni_->set_title(static_cast<const char*>(tr(L"Ravenquill|Ravenquill for IE").utf8_str()));  // the language may change
    sni_->set_icon(wxBitmap(icon).ConvertToImage());
    sni_->set_tooltip(static_cast<const char*>(tooltip_.utf8_str()));
    // An error or a held sync asks for the user; panels may hide items that do not.
    sni_->set_status(picture_of(state) == 0 || state == WaitingForConfirmation ? "NeedsAttention" : "Active");
  }
  // While the panel shows the item, the wxTaskBarIcon stays removed.
  if (!on_panel_) SetIcon(icon, tooltip_);
}

// The timers stop before the members they use go away, and the panel item is withdrawn before the
// wxTaskBarIcon is removed.
RavenquillTaskbarIcon::~RavenquillTaskbarIcon() {
  if (g_sync_state) g_sync_state->remove_observer(this);
  close_held_notice();  // its actions would reach a program that is gone
  balloon_timer_.Stop();
  animation_timer_.Stop();
  click_timer_.Stop();
  tooltip_timer_.Stop();
  sni_.reset();
  RemoveIcon();
}

// The "picture" report line appears only when the picture name changes, while the tooltip line
// appears on every call. An invalid icon updates the tooltip text but shows nothing.
void RavenquillTaskbarIcon::set_picture(const wxIcon& icon, const wxString& name, const wxString& state_part) {
  tooltip_ = tr(L"Ravenquill|Ravenquill for IE") + wxT(" - ") + state_part;
  if (name != picture_) {
    picture_ = name;
    report(wxT("picture ") + name);
  }
  report(wxT("tooltip ") + tooltip_);
  if (icon.IsOk()) show_icon(icon);
}

void RavenquillTaskbarIcon::state_changed() {
  const int state = g_sync_state ? g_sync_state->state() : NotSignedIn;
  // The panel re-reads the menu, so enabled items follow the new state.
  if (sni_) sni_->menu_changed();  // what is enabled follows the state
  // The held sync's notice goes once it is answered, whichever way.
  if (held_notice_ && state != WaitingForConfirmation) close_held_notice();
  // Restarts the animation from frame 0 and steps it every 100 ms. With no frames, the previous
  // picture stays.
  if (state == Syncing) {
    tooltip_timer_.Stop();
    if (animation_.exists()) {
      animation_.counter = 0;
      set_picture(animation_.next(), wxT("STATE_CONNECTING_16_PNG"), tr(L"CtrlSyncState|Syncing"));
      animation_timer_.Start(100, wxTIMER_CONTINUOUS);
    }
    return;
  }
  // The tooltip shows the time since the last sync, so it is refreshed each second. A running
  // timer is left alone, so repeated SyncOk changes do not restart it.
  if (state == SyncOk) {
    animation_timer_.Stop();
    set_picture(state_icons_[1], kStatePictures[1], wxString(g_sync_state->elapsed_text()));
    if (!tooltip_timer_.IsRunning()) tooltip_timer_.Start(1000, wxTIMER_CONTINUOUS);
    return;
  }
  // Every other state shows a still picture and its state text; for an unmapped state the icon
  // stays, and only the tooltip changes.
  animation_timer_.Stop();
  tooltip_timer_.Stop();
  const int p = picture_of(state);
  set_picture(p >= 0 ? state_icons_[p] : wxIcon(), p >= 0 ? wxString(kStatePictures[p]) : wxString(),
              wxString(CtrlSyncState::state_text(state)));
}

// Shown only while an icon is visible. The title is cut to 63 and the text to 255 characters, and
// the notice is asked to close after 3 seconds.
void RavenquillTaskbarIcon::show_balloon(const wxString& title, const wxString& text, int flags) {
  if (!icon_shown()) return;
  const wxString t = title.Left(63), m = text.Left(255);
  wxNotificationMessage notice(t, m);
  notice.SetFlags(flags == NoticeError ? wxICON_ERROR : wxICON_INFORMATION);
  if (notice.Show(3)) report(wxT("notice ") + t + wxT(" | ") + m);
  balloon_timer_.StartOnce(3000);
}

void RavenquillTaskbarIcon::on_timer(wxTimerEvent& e) {
  switch (e.GetId()) {
    case TIMER_ANIMATION:
      // Each tick shows the next frame; the frame sequence is kept in animation_.
      if (animation_.exists()) show_icon(animation_.next());
      break;
    case TIMER_TOOLTIP:
      // Guarded again because the state can change between ticks before state_changed() stops the
      // timer.
      if (g_sync_state && g_sync_state->state() == SyncOk) {
        tooltip_ = tr(L"Ravenquill|Ravenquill for IE") + wxT(" - ") + wxString(g_sync_state->elapsed_text());
        show_icon(state_icons_[1]);
      }
      break;
    case TIMER_CLICK:
      // The single click was not followed by a second one within the double-click time, so it pops
      // the bookmarks menu.
      if (RavenquillTaskbarIconMenu* menu = build_bookmarks_menu()) {
        pop_up(menu);
        delete menu;
      }
      break;
    default:
      break;  // TIMER_BALLOON: the notice expires by itself
  }
}

void RavenquillTaskbarIcon::on_left_down(wxTaskBarIconEvent&) {
  // The toolkit reports each click of a double click as its own click: a second one within the
  // double-click time counts as the double click.
  if (click_timer_.IsRunning()) {
    // The pending single click is cancelled, so the bookmarks menu does not pop after the notes
    // window opens.
    click_timer_.Stop();
    double_click_ = true;
    report(wxT("double-click"));
    if (auto* app = RavenquillApp::get()) app->open_notes_window();
    return;
  }
  double_click_ = false;
  // The metric is the system double-click time in milliseconds. When it is unknown (not positive),
  // 400 is used instead.
  int dclick = wxSystemSettings::GetMetric(wxSYS_DCLICK_MSEC);
  if (dclick <= 0) dclick = 400;
  // One millisecond past the double-click time: with 500 ms, the menu appears 501 ms after the
  // click unless a second click stops the timer first.
  click_timer_.StartOnce(dclick + 1);
}

// For toolkits that do report a real double click: the pending single click is dropped here too.
void RavenquillTaskbarIcon::on_left_dclick(wxTaskBarIconEvent&) {
  double_click_ = true;
  click_timer_.Stop();
  if (auto* app = RavenquillApp::get()) app->open_notes_window();
}

// The right-click menu. Returning null while a modal dialog runs means no menu, so no command can
// start underneath the wizard or a question.
wxMenu* RavenquillTaskbarIcon::CreatePopupMenu() {
  if (modal_dialog_running()) {
    report(wxT("menu-none command"));
    return nullptr;
  }
  const auto items = command_items();
  report_menu("command", items);
  return new RavenquillTaskbarIconMenu(items);
}

std::vector<menu_item_t> RavenquillTaskbarIcon::command_items() {
  const bool signed_in = g_sync_state && g_sync_state->signed_in();
  const bool confirm = g_sync_state && g_sync_state->state() == WaitingForConfirmation;
  RavenquillApp* app = RavenquillApp::get();
  // A stored account enables menu entries even while signed out.
  const bool account_stored = g_settings && !g_settings->get_string(Setting::UsernameAndPassword).empty();
  return command_menu(signed_in, app && app->notes_window_shown(), confirm, account_stored);
}

namespace {
void disable_all(std::vector<menu_item_t>& items) {
  for (auto& item : items) {
    item.enabled = false;
    disable_all(item.children);
  }
}
}  // namespace

// Rebuilt each time the panel asks. The bookmark model is kept in panel_bookmarks_ so later click
// ids resolve against the tree the panel actually showed.
std::vector<menu_item_t> RavenquillTaskbarIcon::panel_items() {
  Core_Bookmarks::BookmarkNode tree;
  Tray_IE::read_favourites(tree);
  panel_bookmarks_ = Tray_App::build_bookmarks_menu(tree);
  auto items = panel_menu(command_items(), panel_bookmarks_);
  // While the wizard or a question runs the right click shows no menu; the panel's stays inert.
  if (modal_dialog_running()) disable_all(items);
  return items;
}

// Panel clicks go through the same on_menu() as popups; the checked flag travels in the event's
// int, which IsChecked() reads for the notes toggle.
void RavenquillTaskbarIcon::run_command(int id, bool checked) {
  if (modal_dialog_running()) return;
  report(wxString::Format(wxT("panel-command %d"), id));
  // Bookmark ids are looked up in open_bookmarks_, so the panel's model replaces the one from the
  // last popup.
  open_bookmarks_ = panel_bookmarks_;
  wxCommandEvent e(wxEVT_MENU, id);
  e.SetInt(checked ? 1 : 0);
  on_menu(e);
}

// The caller owns and deletes the returned menu. Null when there are no favourites.
RavenquillTaskbarIconMenu* RavenquillTaskbarIcon::build_bookmarks_menu() {
  Core_Bookmarks::BookmarkNode tree;
  Tray_IE::read_favourites(tree);
  bookmarks_menu_t model = Tray_App::build_bookmarks_menu(tree);
  report_menu("bookmarks", model.items);
  if (model.items.empty()) return nullptr;
  auto* menu = new RavenquillTaskbarIconMenu(model.items);
  menu->bookmarks = std::move(model);
  return menu;
}

// PopupMenu blocks until the menu closes; popping_ drops a second request made meanwhile, and a
// null menu is ignored.
void RavenquillTaskbarIcon::pop_up(wxMenu* menu) {
  if (popping_ || menu == nullptr) return;
  popping_ = true;
  // Bookmark menus carry their model, so ids chosen from this popup resolve against it.
  if (auto* m = dynamic_cast<RavenquillTaskbarIconMenu*>(menu)) open_bookmarks_ = m->bookmarks;
  PopupMenu(menu);
  popping_ = false;
}

void RavenquillTaskbarIcon::on_menu(wxCommandEvent& e) {
  const int id = e.GetId();
  report(wxString::Format(wxT("command %d"), id));
  switch (id) {
    case ID_WELCOME_PAGE:
      if (auto* app = RavenquillApp::get()) app->open_welcome_window();
      return;
    case ID_SYNC_NOW: sync_now(); return;
    case ID_NOTES:
      if (auto* app = RavenquillApp::get()) {
        if (e.IsChecked()) app->open_notes_window();
        else app->close_notes_window();
      }
      return;
    case ID_ALLOW_DELETIONS: answer_held_sync(); return;
    case ID_MANAGE_BOOKMARKS: open_page(0); return;
    case ID_IMPORT_GOOGLE: import_google(); return;
    case ID_IMPORT_FILE: import_file(); return;
    case ID_EXPORT_FILE: export_file(); return;
    case ID_SETTINGS:
      if (auto* app = RavenquillApp::get()) app->open_option_window(10003);
      return;
    case ID_ABOUT:
      if (auto* app = RavenquillApp::get()) app->open_option_window(10023);
      return;
    case ID_EXIT:
      if (auto* app = RavenquillApp::get()) app->end_program();
      return;
    default: break;
  }
  // Any id in the bookmark range opens the addresses for that id, including ids not otherwise
  // handled.
  if (id >= ID_FIRST_BOOKMARK && id <= ID_LAST_BOOKMARK) open_bookmarks(id);
}

void RavenquillTaskbarIcon::open_bookmarks(int id) {
  // Opens each address addresses_of() returns for the id, in order.
  for (const auto& address : addresses_of(open_bookmarks_, id)) open_address(address);
}

void RavenquillTaskbarIcon::open_address(const std::wstring& address) {
  // Handed over in the stored (escaped) form; never as something an opener could take for an option.
  const std::string stored = Core_Bookmarks::stored_url(address);
  // An empty result or one starting with '-' is dropped without a report.
  if (stored.empty() || stored[0] == '-') return;
  report(wxT("open ") + wxString::FromUTF8(stored.c_str()));
  open_document(Core_Common::utf8_to_wide(stored));
}

void RavenquillTaskbarIcon::tell(const import_message_t& message) {
  report(wxT("import-message ") + wxString(message.text));
  {
    // The scope counts the message box as a modal dialog, so menus stay closed until it ends.
    ModalDialogScope scope;
    Tray_Windows::show_message_box(wxString(message.text), tr(L"Ravenquill|Ravenquill for IE"),
                                   wxOK | (message.warning ? wxICON_WARNING : wxICON_INFORMATION));
  }
  // The follow-up address opens only after the user has closed the message.
  if (!message.open_url.empty()) open_address(message.open_url);
}

void RavenquillTaskbarIcon::import_google() {
  // The import needs a signed-in account; otherwise the command does nothing.
  if (!g_sync_state || !g_sync_state->signed_in()) return;
  wxBusyCursor busy;
  tell(google_import_message(Tray_IE::import_google_bookmarks()));
}

void RavenquillTaskbarIcon::import_file() {
  wxString path;
  {
    // The file chooser counts as a modal dialog too.
    ModalDialogScope scope;
    path = Tray_Windows::choose_file(nullptr, wxString(import_file_menu_label()), wxEmptyString,
                                     wxT("HTML (*.html;*.htm)|*.html;*.htm|*|*"), wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  }
  // An empty path means the chooser was cancelled.
  if (path.empty()) return;
  Tray_IE::netscape_import_report_t result;
  // Paths go to the importers as UTF-8; the message gets the wide form.
  const bool ok = Tray_IE::import_netscape_file(path.ToStdString(wxConvUTF8), result);
  tell(netscape_import_message(ok, result, path.ToStdWstring()));
}

void RavenquillTaskbarIcon::export_file() {
  wxString path;
  {
    ModalDialogScope scope;
    // Suggests bookmarks.html, and the chooser asks before overwriting an existing file.
    path = Tray_Windows::choose_file(nullptr, wxString(export_file_menu_label()), wxT("bookmarks.html"),
                                     wxT("HTML (*.html;*.htm)|*.html;*.htm"), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
  }
  if (path.empty()) return;
  size_t count = 0;
  std::string error;
  const bool ok = Tray_IE::export_netscape_file(path.ToStdString(wxConvUTF8), &count, error);
  tell(netscape_export_message(ok, count, path.ToStdWstring(), error));
}

void RavenquillTaskbarIcon::open_page(int page) { open_address(page_address(page)); }

void RavenquillTaskbarIcon::sync_now() {
  std::wstring user, password;
  // Signs in at once when an account can be read from the settings.
  if (g_settings && g_settings->read_account(user, password)) {
    if (g_controller) g_controller->sign_in_now();
    return;
  }
  // No account that could sign in: the General page is where one is entered.
  if (auto* app = RavenquillApp::get()) app->open_option_window(10003);
}

void RavenquillTaskbarIcon::answer_held_sync() {
  // Only a sync held for confirmation has anything to answer.
  if (g_controller == nullptr || g_controller->state() != WaitingForConfirmation) return;
  RavenquillApp* app = RavenquillApp::get();
  MainWnd* main = app ? app->main_window() : nullptr;
  if (main == nullptr) return;
  // ${COUNT} and ${TOTAL} are replaced by the held deletions and the account's total; with 40 of
  // 500, the text reads "deletes 40 of the 500 bookmarks".
  wxString text = tr(L"RavenquillTaskbarIconMenu|The next sync deletes ${COUNT} of the ${TOTAL} bookmarks of the account. Delete them?");
  text.Replace(wxT("${COUNT}"), wxString::Format(wxT("%zu"), g_controller->held_deletions()));
  text.Replace(wxT("${TOTAL}"), wxString::Format(wxT("%zu"), g_controller->held_total()));
  // Uses the theme's icon when there is one, otherwise the 16-pixel logo.
  auto picture = [](const wxArtID& id) {
    wxBitmap b = wxArtProvider::GetBitmap(id, wxART_BUTTON, wxSize(16, 16));
    return b.IsOk() ? b : wxBitmap(Tray_Windows::load_resource_image(wxT("LOGO_16_PNG")));
  };
  // The safe answer first: nothing is lost by putting the bookmarks back.
  const std::vector<std::pair<wxString, wxBitmap>> buttons = {
      {tr(L"RavenquillTaskbarIconMenu|Put the account's bookmarks back"), picture(wxART_UNDO)},
      {tr(L"RavenquillTaskbarIconMenu|Delete them on every computer"), picture(wxART_DELETE)},
      {tr(L"RavenquillTaskbarIconMenu|Not now"), picture(wxART_CROSS_MARK)},
  };
  // Parented to the main window, and destroyed right after the modal loop ends.
  auto* dialog = new Tray_Windows::CommonButtonDialog(main, wxT("CommonButtonDialog"), wxSize(400, 300));
  dialog->show_choices(tr(L"Ravenquill|Ravenquill for IE"), wxBitmap(Tray_Windows::load_resource_image(wxT("LOGO_32_PNG"))),
                       tr(L"RavenquillTaskbarIconMenu|Many bookmarks would be deleted"), text, buttons);
  Tray_Windows::report_shown_texts(dialog, "CommonButtonDialog");
  report(wxT("held-dialog ") + text);
  int code;
  {
    ModalDialogScope scope;
    code = dialog->ShowModal();
  }
  dialog->Destroy();
  // Logs the answer as a button index: 0 put back, 1 delete, 2 not now. Closing the dialog gives
  // whatever code ShowModal returns for that.
  report(wxString::Format(wxT("held-answer %d"), code - Tray_Windows::ID_COMMON_BUTTON_FIRST));
  // Checked again because the sync may have been answered (for example from the notice) or may
  // have ended while the dialog was open.
  if (g_controller == nullptr || g_controller->state() != WaitingForConfirmation) return;
  // Only the first two buttons act; "Not now" and closing leave the sync held.
  if (code == Tray_Windows::ID_COMMON_BUTTON_FIRST) g_controller->restore_deletions();
  if (code == Tray_Windows::ID_COMMON_BUTTON_FIRST + 1) g_controller->allow_deletions();
}

// The notification's two actions mirror the dialog's first two buttons, and the same ids are
// handled in on_held_action().
void RavenquillTaskbarIcon::show_held_notice(const wxString& title, const wxString& text) {
  if (!icon_shown()) return;
  // Title and text are cut to the same 63 and 255 characters as show_balloon().
  held_notice_ = std::make_unique<wxNotificationMessage>(title.Left(63), text.Left(255));
  held_notice_->SetFlags(wxICON_WARNING);
  held_notice_->AddAction(ID_HELD_PUT_BACK, tr(L"RavenquillTaskbarIconMenu|Put the account's bookmarks back"));
  held_notice_->AddAction(ID_HELD_DELETE, tr(L"RavenquillTaskbarIconMenu|Delete them on every computer"));
  held_notice_->Bind(wxEVT_NOTIFICATION_MESSAGE_ACTION, &RavenquillTaskbarIcon::on_held_action, this);
  // Stays until the user answers or closes it: the sync waits as long.
  if (held_notice_->Show(wxNotificationMessage::Timeout_Never)) report(wxT("notice-held ") + title.Left(63) + wxT(" | ") + text.Left(255));
}

// Closes the notification on screen before dropping it.
void RavenquillTaskbarIcon::close_held_notice() {
  if (!held_notice_) return;
  held_notice_->Close();
  held_notice_.reset();
}

void RavenquillTaskbarIcon::on_held_action(wxCommandEvent& e) {
  report(wxString::Format(wxT("notice-held-action %d"), e.GetId()));
  // An action on a notice whose sync is no longer held does nothing.
  if (g_controller == nullptr || g_controller->state() != WaitingForConfirmation) return;
  if (e.GetId() == ID_HELD_PUT_BACK) g_controller->restore_deletions();
  if (e.GetId() == ID_HELD_DELETE) g_controller->allow_deletions();
}

}  // namespace Tray_GUI
