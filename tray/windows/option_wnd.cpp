/*
 * Builds the program's settings dialog: a notebook with a General, an Advanced and an About page,
 * each a panel that loads, checks and stores its own part of the settings. On init-dialog every
 * page loads, and then every check box, choice and text control gets a pushed handler that enables
 * Apply. Apply and OK first check every page, then store them all and save the settings. The
 * General page also watches the sync state: it shows the state's picture (animated while syncing),
 * its texts, a wrapped message and the two answers of a held sync, and it refreshes the remaining
 * time each second. When reporting is enabled, messages, changed labels and control rectangles are
 * written to the event report.
 */
#include "tray/windows/option_wnd.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filename.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "core/soap/soap_client.h"
#include "tray/app/app_log.h"
#include "tray/app/auto_update.h"
#include "tray/app/ctrl_ravenquill.h"
#include "tray/app/language.h"
#include "tray/app/settings.h"
#include "tray/app/system_integration.h"
#include "tray/app/test_report.h"
#include "tray/app/web_pages.h"
#include "tray/windows/account_fields.h"
#include "tray/windows/apply_enabler.h"
#include "tray/windows/common_dialogs.h"
#include "tray/windows/images.h"
#include "tray/windows/shown_texts.h"
#include "tray/windows/welcome_wnd.h"

namespace Tray_Windows {

using namespace Tray_App;

namespace {

// Both General-page timers go to the same on_timer, which tells them apart by these ids, so the
// two must differ.
enum : int { ID_TIMER_ANIMATION = 10000, ID_TIMER_SECOND = 10001 };

// The window's width in every state and language: longer texts wrap instead of widening it.
constexpr int kClientWidth = 440;
// What the status group leaves of that width for a wrapped row, until it has been laid out.
constexpr int kFirstWrapWidth = kClientWidth - 80;

wxString tr(const wchar_t* key) { return wxString(translate(key)); }

// The replacement message box set through set_option_message_box. It starts empty, and while it is
// empty ask falls back to show_message_box.
message_box_fn& message_box() {
  static message_box_fn fn;
  return fn;
}

// Every message box of this window goes through here. The text is written to the report first, and
// the pressed button's code (such as wxYES) is returned.
int ask(const wxString& text, long style, wxWindow* parent) {
  const wxString title = tr(L"Ravenquill|Ravenquill for IE");
  if (report_enabled()) report_line(std::string("message-box ") + static_cast<const char*>(text.utf8_str()));
  if (message_box()) return message_box()(text, title, style, parent);
  return show_message_box(text, title, style, parent);
}

// picture_of returns indexes into this array, and the constructor loads state_icons_ in the same
// order, so the order must be the same in all three places.
const char* const kStatePictures[4] = {"STATE_ERROR_32_PNG", "STATE_OK_32_PNG", "STATE_NOLOGIN_32_PNG",
                                       "STATE_PENDING_32_PNG"};

// Returns -1 for states without a picture, Syncing among them since it animates. The caller then
// leaves the current picture in place.
int picture_of(int state) {
  switch (state) {
    case NotSignedIn: return 2;
    case WaitingForSync:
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

// Every link starts at about:blank and gets its real address from set_link_page. The context-menu
// bit is cleared from the default style.
wxHyperlinkCtrl* link(wxWindow* parent, int id, const wxString& text) {
  return new wxHyperlinkCtrl(parent, id, text, wxT("about:blank"), wxDefaultPosition, wxDefaultSize,
                             wxHL_DEFAULT_STYLE & ~wxHL_CONTEXTMENU);
}

// A status value changes: shown, and written to the event report for tests that drive the program.
void set_value(wxStaticText* label, const char* name, const wxString& text) {
  // An unchanged text returns early, so the one-second refresh writes a report line only when the
  // remaining time's text really changes.
  if (label->GetLabel() == text) return;
  label->SetLabel(text);
  if (report_enabled()) report_line(std::string("option-label ") + name + " " + static_cast<const char*>(text.utf8_str()));
}

// Chinese runs on without blanks: a line may break between any two of its characters.
bool breaks_anywhere(wxUniChar c) { return c.GetValue() >= 0x2E80; }

// The text in lines no wider than width (in the window's font): breaks at blanks, which stay at
// the end of their line, and between characters of a script written without blanks.
wxString wrapped(wxWindow* w, const wxString& text, int width) {
  // First pass: split the text into unbreakable pieces. A piece starts at each newline, which
  // stays at the piece's front, and at a non-blank that follows a blank or that borders a
  // no-blank-script character. For example, "ab cd" gives the pieces "ab " and "cd".
  std::vector<wxString> pieces;
  wxString piece;
  for (wxUniChar c : text) {
    const bool blank = c == wxT(' ');
    if (c == wxT('\n') || (!blank && !piece.empty() && (piece.Last() == wxT(' ') || breaks_anywhere(c) ||
                                                      breaks_anywhere(piece.Last())))) {
      pieces.push_back(piece);
      piece.clear();
    }
    piece += c;
  }
  if (!piece.empty()) pieces.push_back(piece);
  // Second pass: pack the pieces into lines. The width is measured with trailing blanks trimmed,
  // so a blank left at a line's end never pushes a piece onto the next line.
  wxString out, line;
  for (const wxString& p : pieces) {
    // A newline piece closes the current line without adding "\n", because the piece already
    // carries it and starts the next line.
    if (p.StartsWith(wxT("\n"))) {
      out += line;
      line = p;
      continue;
    }
    wxString tried = line + p;
    tried.Trim();
    // A line that is empty, or only "\n", always takes the next piece, so a piece wider than width
    // sits alone on its own line instead of making an empty one. Example with width 100: the line
    // "ab " and the piece "cd" are tried as "ab cd"; at 70 pixels they join, at 120 "cd" begins a
    // new line.
    if (!line.empty() && line != wxT("\n") && w->GetTextExtent(tried).GetWidth() > width) {
      out += line + wxT("\n");
      line = p;
    } else {
      line += p;
    }
  }
  return out + line;
}

// Pages without an address fall back to about:blank, so a click opens nothing.
void set_link_page(wxHyperlinkCtrl* link, int page) {
  const std::wstring address = page_address(page);
  link->SetURL(address.empty() ? wxString(wxT("about:blank")) : wxString(address));
}

}  // namespace

// Affects every later ask. Passing an empty function brings back the standard message box.
void set_option_message_box(message_box_fn fn) { message_box() = std::move(fn); }

// ---- General page -----------------------------------------------------------------------------

OptionWndGeneral::OptionWndGeneral(wxWindow* parent)
    : wxPanel(parent, ID_PAGE_GENERAL), animation_timer_(this, ID_TIMER_ANIMATION), second_timer_(this, ID_TIMER_SECOND) {
  // A missing resource gives an invalid image here, and state_changed skips invalid icons by
  // checking IsOk.
  for (const char* name : kStatePictures) state_icons_.emplace_back(load_resource_image(name));
  // The connecting animation is a strip of 32 x 32 frames laid side by side. A strip 100 pixels
  // wide gives three frames (x = 0, 32, 64), and any other height gives none, so the state picture
  // stays unanimated.
  const wxImage strip = load_resource_image(wxT("STATE_CONNECTING_32_PNG"));
  if (strip.IsOk() && strip.GetHeight() == 32) {
    for (int x = 0; x + 32 <= strip.GetWidth(); x += 32) frames_.emplace_back(strip.GetSubImage(wxRect(x, 0, 32, 32)));
  }

  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(new wxStaticText(this, wxID_ANY, tr(L"OptionWnd|Synchronizes your bookmarks across computers.")), 0,
           wxALL, 5);

  auto* status = new wxStaticBoxSizer(wxVERTICAL, this, tr(L"OptionWnd|Current Status"));
  auto* state_row = new wxBoxSizer(wxHORIZONTAL);
  // Starts with the OK picture and text. The state_changed call at the end of the constructor
  // replaces both with the real state.
  state_picture_ = new wxStaticBitmap(status->GetStaticBox(), wxID_ANY, state_icons_[1]);
  state_text_ = new wxStaticText(status->GetStaticBox(), wxID_ANY, tr(L"OptionWnd|Sync Ok"));
  state_row->Add(state_picture_, 0, wxALL, 2);
  state_row->Add(state_text_, 1, wxALL | wxALIGN_CENTER_VERTICAL, 4);
  status->Add(state_row, 0, wxEXPAND);
  auto* grid = new wxFlexGridSizer(2, 2, 8);
  grid->AddGrowableCol(1);
  // Adds a label and its value cell, which shows "N/A" until state_changed fills it, and returns
  // the value so it can be updated later.
  auto value_row = [&](const wchar_t* key) {
    grid->Add(new wxStaticText(status->GetStaticBox(), wxID_ANY, tr(key)));
    auto* value = new wxStaticText(status->GetStaticBox(), wxID_ANY, tr(L"OptionWnd|N/A"));
    grid->Add(value, 1, wxEXPAND);
    return value;
  };
  last_sync_ = value_row(L"OptionWnd|Last Synchronize:");
  changed_ = value_row(L"OptionWnd|Bookmarks Changed:");
  remain_ = value_row(L"OptionWnd|Remain Time:");
  status->Add(grid, 0, wxEXPAND | wxALL, 4);
  // What the sync had to say (a failure's cause, a held sync's question), wrapped in a row of its
  // own; shown only when there is something.
  message_ = new wxStaticText(status->GetStaticBox(), wxID_ANY, wxEmptyString);
  status->Add(message_, 0, wxEXPAND | wxALL, 4);
  // The two answers of a sync that waits for the user because it would delete many bookmarks.
  held_ = new wxBoxSizer(wxHORIZONTAL);
  put_back_ = new wxButton(status->GetStaticBox(), ID_PUT_BACK, tr(L"OptionWnd|Put the Bookmarks Back"));
  delete_everywhere_ = new wxButton(status->GetStaticBox(), ID_DELETE_EVERYWHERE, tr(L"OptionWnd|Delete Them Everywhere"));
  held_->Add(put_back_, 0, wxRIGHT, 10);
  held_->Add(delete_everywhere_, 0);
  status->Add(held_, 0, wxALL, 4);
  // Kept so state_changed can show or hide the message and held rows and read the group's width
  // for wrapping.
  status_ = status;
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  sync_now_ = new wxButton(status->GetStaticBox(), ID_SYNC_NOW, tr(L"OptionWnd|&Synchronize Now"));
  manage_ = link(status->GetStaticBox(), ID_MANAGE_LINK, tr(L"OptionWnd|Manage Bookmarks"));
  buttons->Add(sync_now_, 0, wxRIGHT, 10);
  buttons->Add(manage_, 0, wxALIGN_CENTER_VERTICAL);
  status->Add(buttons, 0, wxALL, 4);
  top->Add(status, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);

  auto* account = new wxStaticBoxSizer(wxVERTICAL, this, tr(L"OptionWnd|Account"));
  auto* fields = new wxFlexGridSizer(2, 4, 8);
  fields->AddGrowableCol(1);
  fields->Add(new wxStaticText(account->GetStaticBox(), wxID_ANY, tr(L"OptionWnd|Username:")), 0,
              wxALIGN_CENTER_VERTICAL);
  user_ = new wxTextCtrl(account->GetStaticBox(), ID_USER_NAME);
  fields->Add(user_, 1, wxEXPAND);
  fields->Add(new wxStaticText(account->GetStaticBox(), wxID_ANY, tr(L"OptionWnd|Password:")), 0,
              wxALIGN_CENTER_VERTICAL);
  password_ = new wxTextCtrl(account->GetStaticBox(), ID_PASSWORD, wxEmptyString, wxDefaultPosition,
                             wxDefaultSize, wxTE_PASSWORD);
  fields->Add(password_, 1, wxEXPAND);
  fields->Add(new wxStaticText(account->GetStaticBox(), wxID_ANY, tr(L"OptionWnd|Service:")), 0,
              wxALIGN_CENTER_VERTICAL);
  service_ = new wxTextCtrl(account->GetStaticBox(), ID_SERVICE);
  // The hint shows the default host:port while the field is empty.
  service_->SetHint(wxString::Format(wxT("%s:%u"), Core_SOAPClient::default_service_host,
                                     unsigned{Core_SOAPClient::default_service_port}));
  fields->Add(service_, 1, wxEXPAND);
  account->Add(fields, 0, wxEXPAND | wxALL, 4);
  auto* links = new wxBoxSizer(wxHORIZONTAL);
  auto_login_ = new wxCheckBox(account->GetStaticBox(), ID_AUTO_LOGIN, tr(L"OptionWnd|Sign in automatically"));
  find_password_ = link(account->GetStaticBox(), ID_FIND_PASSWORD, tr(L"OptionWnd|Find my password"));
  create_account_ = link(account->GetStaticBox(), ID_CREATE_ACCOUNT, tr(L"OptionWnd|Create Account"));
  links->Add(auto_login_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
  links->AddStretchSpacer();
  links->Add(find_password_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  links->Add(create_account_, 0, wxALIGN_CENTER_VERTICAL);
  account->Add(links, 0, wxEXPAND | wxALL, 4);
  top->Add(account, 0, wxEXPAND | wxALL, 5);
  SetSizer(top);

  Bind(wxEVT_BUTTON, &OptionWndGeneral::on_sync_now, this, ID_SYNC_NOW);
  Bind(wxEVT_BUTTON, &OptionWndGeneral::on_held_answer, this, ID_PUT_BACK);
  Bind(wxEVT_BUTTON, &OptionWndGeneral::on_held_answer, this, ID_DELETE_EVERYWHERE);
  Bind(wxEVT_TEXT, &OptionWndGeneral::on_text, this, ID_USER_NAME);
  Bind(wxEVT_TEXT, &OptionWndGeneral::on_text, this, ID_PASSWORD);
  Bind(wxEVT_TIMER, &OptionWndGeneral::on_timer, this, ID_TIMER_ANIMATION);
  Bind(wxEVT_TIMER, &OptionWndGeneral::on_timer, this, ID_TIMER_SECOND);
  // Stays disabled until load or on_text finds both a name and a password.
  sync_now_->Disable();
  // Observing starts before the first state_changed, so no change is missed between filling the
  // page and showing it.
  if (g_sync_state) g_sync_state->add_observer(this);
  // During construction the dialog has no sizer yet, so the fit_height at the end of state_changed
  // returns at once.
  state_changed();
  refresh_remaining();
  second_timer_.Start(1000, wxTIMER_CONTINUOUS);
}

// Stops observing, so the sync state never calls a destroyed page.
OptionWndGeneral::~OptionWndGeneral() {
  if (g_sync_state) g_sync_state->remove_observer(this);
  animation_timer_.Stop();
  second_timer_.Stop();
}

// Runs from the dialog's init-dialog before the Apply enablers are pushed, so the values filled in
// here do not enable Apply. The last line repeats on_text's rule for the stored account.
void OptionWndGeneral::load() {
  set_link_page(create_account_, PageRegister);
  set_link_page(find_password_, PageRetrievePassword);
  set_link_page(manage_, PageManage);
  show_stored_account(user_, password_);
  service_->ChangeValue(g_settings ? wxString(g_settings->service_address()) : wxString());
  auto_login_->SetValue(g_settings && g_settings->get_bool(Setting::EnableAutoLogin));
  sync_now_->Enable(!user_->IsEmpty() && !password_->IsEmpty());
}

// The name is checked before the password, and only the first failure is reported; focus moves to
// the field that failed.
bool OptionWndGeneral::check_account() {
  const std::wstring name = user_->GetValue().ToStdWstring();
  const std::wstring password = password_->GetValue().ToStdWstring();
  if (const int code = CtrlSettings::check_user_name(name); code != 0) {
    ask(wxString(CtrlSettings::user_name_message(code)), wxOK | wxICON_ERROR, this);
    user_->SetFocus();
    return false;
  }
  if (const int code = CtrlSettings::check_password(password); code != 0) {
    ask(wxString(CtrlSettings::password_message(code)), wxOK | wxICON_ERROR, this);
    password_->SetFocus();
    return false;
  }
  return true;
}

// Two empty fields mean signing off. This needs a confirmation only while signed in; if the user
// is not signed in there is nothing to undo.
bool OptionWndGeneral::check() {
  if (user_->IsEmpty() && password_->IsEmpty()) {
    if (g_sync_state && g_sync_state->signed_in())
      return ask(tr(L"OptionWndGeneral|Are you sure to sign off?"), wxYES_NO | wxICON_QUESTION, this) == wxYES;
    return true;
  }
  return check_account();
}

// Auto-login is always stored. A filled name or password is checked again here without a message,
// since check ran before. A failure returns false and stores no account. Two empty fields forget
// the account and sign out if signed in.
bool OptionWndGeneral::store() {
  if (g_settings == nullptr) return false;
  g_settings->set_bool(Setting::EnableAutoLogin, auto_login_->GetValue());
  const std::wstring name = user_->GetValue().ToStdWstring();
  const std::wstring password = password_->GetValue().ToStdWstring();
  if (!name.empty() || !password.empty()) {
    if (CtrlSettings::check_user_name(name) != 0 || CtrlSettings::check_password(password) != 0) return false;
    // Another service is another account: the sign-in below starts afresh there.
    const std::wstring service = service_->GetValue().Strip(wxString::both).ToStdWstring();
    if (service != g_settings->service_address()) {
      g_settings->set_string(Setting::ServiceAddress, service);
      use_service_address(service);
    }
    g_settings->store_account(name, password);
    if (g_controller) g_controller->sign_in_now();
  } else {
    g_settings->forget_account();
    if (g_sync_state && g_sync_state->signed_in() && g_controller) g_controller->sign_out();
  }
  return true;
}

// Stores and saves just this page's account at once, apart from Apply. Apply's state is left as it
// was, and store's result is not checked because check_account has just passed.
void OptionWndGeneral::on_sync_now(wxCommandEvent&) {
  if (!check_account()) return;
  store();
  if (g_settings && !g_settings->save()) log_line(L"settings could not be written");
}

// The report line is written first. The answer is dropped if the controller no longer waits for
// confirmation by the time the button is pressed.
void OptionWndGeneral::on_held_answer(wxCommandEvent& e) {
  if (report_enabled()) report_line(e.GetId() == ID_PUT_BACK ? "option-held put-back" : "option-held delete");
  if (g_controller == nullptr || g_controller->state() != WaitingForConfirmation) return;
  if (e.GetId() == ID_PUT_BACK)
    g_controller->restore_deletions();
  else
    g_controller->allow_deletions();
}

// Skip lets other handlers see the text event too.
void OptionWndGeneral::on_text(wxCommandEvent& e) {
  sync_now_->Enable(!user_->IsEmpty() && !password_->IsEmpty());
  e.Skip();
}

// frame_ keeps counting and is taken modulo the frame count. With 8 frames, frame_ 9 shows frame
// 1.
void OptionWndGeneral::on_timer(wxTimerEvent& e) {
  if (e.GetId() == ID_TIMER_ANIMATION) {
    if (!frames_.empty()) state_picture_->SetBitmap(frames_[frame_++ % frames_.size()]);
  } else {
    refresh_remaining();
  }
}

// 125 seconds fills the minute marker with 2 and the second marker with 5, and 45 seconds uses the
// seconds-only text. The second marker is replaced last for both texts. Zero or less gives "N/A".
wxString OptionWndGeneral::remaining_text(long long seconds) {
  if (seconds <= 0) return tr(L"OptionWnd|N/A");
  std::wstring text;
  if (seconds >= 60) {
    text = replace_marker(translate(L"OptionWnd|${MINUTE_DURATION} min ${SECOND_DURATION} sec"), L"${MINUTE_DURATION}",
                          std::to_wstring(seconds / 60));
  } else {
    text = translate(L"OptionWnd|${SECOND_DURATION} sec");
  }
  return wxString(replace_marker(text, L"${SECOND_DURATION}", std::to_wstring(seconds % 60)));
}

// Without a controller the time counts as 0 and shows "N/A".
void OptionWndGeneral::refresh_remaining() {
  const long long seconds = g_controller ? g_controller->seconds_to_next_sync() : 0;
  set_value(remain_, "remain", remaining_text(seconds));
}

// Called by the sync state on each change and once by the constructor. The texts come first, then
// the message and the shown rows, then the picture, and last the layout and the window's height,
// which depend on the rows.
void OptionWndGeneral::state_changed() {
  if (g_sync_state == nullptr) return;
  const SyncState state = g_sync_state->state();
  set_value(state_text_, "state", wxString(CtrlSyncState::state_text(state)));
  // The state keeps "N/A" untranslated (it is also logged); the window shows it in the user's language.
  auto shown = [](const std::wstring& text) { return text == L"N/A" ? tr(L"OptionWnd|N/A") : wxString(text); };
  set_value(last_sync_, "last-sync", shown(g_sync_state->last_sync_text()));
  const bool held = state == WaitingForConfirmation;
  set_value(changed_, "changed", shown(g_sync_state->changed_text()));
  // Failures and the held sync's question wrap in their own row (above the held sync's answers).
  const wxString message(g_sync_state->message());
  // The message is rewrapped only when it changes. The width is the status box's client width less
  // 16, so 420 gives 404. Until the box has been laid out (100 or less) kFirstWrapWidth, 360, is
  // used.
  if (message != shown_message_) {
    shown_message_ = message;
    const int box = status_->GetStaticBox()->GetClientSize().GetWidth() - 16;
    message_->SetLabelText(wrapped(message_, message, box > 100 ? box : kFirstWrapWidth));
    if (report_enabled()) report_line(std::string(held ? "option-label held " : "option-label message ") + static_cast<const char*>(message.utf8_str()));
  }
  // The last argument makes Show look in nested sizers as well. The rows are hidden, not removed,
  // so they keep their place in the group.
  status_->Show(message_, !message.empty(), true);
  status_->Show(held_, held, true);
  // Syncing restarts the animation at the first frame at once, then advances it every 50 ms. Any
  // other state stops the animation and shows its picture if it has one.
  if (state == Syncing) {
    frame_ = 0;
    if (!frames_.empty()) state_picture_->SetBitmap(frames_[frame_++]);
    animation_timer_.Start(50, wxTIMER_CONTINUOUS);
  } else {
    animation_timer_.Stop();
    const int p = picture_of(state);
    if (p >= 0 && state_icons_[p].IsOk()) state_picture_->SetBitmap(state_icons_[p]);
  }
  // The page is laid out before the dialog fits its height, so the new rows are counted.
  Layout();
  // The window follows the rows shown in height only.
  if (auto* wnd = dynamic_cast<OptionWnd*>(wxGetTopLevelParent(this))) wnd->fit_height();
}

// ---- Advanced page ----------------------------------------------------------------------------

OptionWndAdvanced::OptionWndAdvanced(wxWindow* parent) : wxPanel(parent, ID_PAGE_ADVANCED) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  // Each group is added to the page's column as it is made, so the groups appear in the order they
  // are created.
  auto group = [&](const wchar_t* key) {
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, tr(key));
    top->Add(box, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);
    return box;
  };
  auto* display = group(L"OptionWnd|Display");
  auto_start_ = new wxCheckBox(display->GetStaticBox(), ID_AUTO_START, tr(L"OptionWnd|Auto start when login Windows"));
  show_welcome_ = new wxCheckBox(display->GetStaticBox(), ID_SHOW_WELCOME,
                                 tr(L"OptionWnd|Show welcome page when Ravenquill start"));
  display->Add(auto_start_, 0, wxALL, 3);
  display->Add(show_welcome_, 0, wxALL, 3);

  auto* logging = group(L"OptionWnd|Logging");
  auto* log_row = new wxBoxSizer(wxHORIZONTAL);
  allow_log_ = new wxCheckBox(logging->GetStaticBox(), ID_ALLOW_LOG, tr(L"OptionWnd|Allow logging"));
  log_row->Add(allow_log_, 1, wxALIGN_CENTER_VERTICAL | wxALL, 3);
  log_row->Add(new wxButton(logging->GetStaticBox(), ID_SHOW_LOG, tr(L"OptionWnd|Show File")), 0, wxALL, 3);
  logging->Add(log_row, 0, wxEXPAND);

  auto* lang = group(L"OptionWnd|Language");
  auto* lang_row = new wxBoxSizer(wxHORIZONTAL);
  lang_row->Add(new wxStaticText(lang->GetStaticBox(), wxID_ANY, tr(L"OptionWnd|Language:")), 0,
                wxALIGN_CENTER_VERTICAL | wxALL, 3);
  // Created with wxID_ANY, so the report names it by its window name "language" instead of an id.
  language_ = new wxChoice(lang->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxSize(170, -1), 0, nullptr, 0,
                           wxDefaultValidator, wxT("language"));
  lang_row->Add(language_, 0, wxALL, 3);
  lang->Add(lang_row, 0, wxEXPAND);

  auto* updates = group(L"OptionWnd|Auto Updates");
  auto* update_row = new wxBoxSizer(wxHORIZONTAL);
  weekly_ = new wxCheckBox(updates->GetStaticBox(), ID_WEEKLY_UPDATE, tr(L"OptionWnd|Check for updates every week"));
  check_now_ = new wxButton(updates->GetStaticBox(), ID_CHECK_NOW, tr(L"OptionWnd|Check Now"));
  update_row->Add(weekly_, 1, wxALIGN_CENTER_VERTICAL | wxALL, 3);
  update_row->Add(check_now_, 0, wxALL, 3);
  updates->Add(update_row, 0, wxEXPAND);
  SetSizer(top);

  Bind(wxEVT_BUTTON, &OptionWndAdvanced::on_show_file, this, ID_SHOW_LOG);
  Bind(wxEVT_BUTTON, &OptionWndAdvanced::on_check_now, this, ID_CHECK_NOW);
}

// Without settings the controls keep their defaults. The choice holds "Auto" at 0 and codes_ in
// parallel from 1, so codes_.size() right after a push is that entry's position. A stored code
// that is third in the list selects 3, and an empty or unknown code leaves 0.
void OptionWndAdvanced::load() {
  if (g_settings == nullptr) return;
  auto_start_->SetValue(g_settings->get_bool(Setting::AutoStart));
  show_welcome_->SetValue(g_settings->get_bool(Setting::ShowWelcomeAtStartup));
  allow_log_->SetValue(g_settings->get_bool(Setting::EnableLog));
  weekly_->SetValue(g_settings->get_bool(Setting::ApplicationUpdateEveryWeek));
  language_->Clear();
  codes_.clear();
  language_->Append(tr(L"Language|Auto"));
  int selected = 0;
  const std::wstring current = g_settings->get_string(Setting::Language);
  if (g_language) {
    for (const language_entry_t& entry : g_language->language_list()) {
      codes_.push_back(entry.code);
      language_->Append(wxString(entry.name));
      if (!current.empty() && entry.code == current) selected = static_cast<int>(codes_.size());
    }
  }
  language_->SetSelection(selected);
}

// language_switched_ is reset first, so it tells only about this call. A failed start-up entry is
// only logged, and the page still stores.
bool OptionWndAdvanced::store() {
  language_switched_ = false;
  if (g_settings == nullptr) return false;
  g_settings->set_bool(Setting::AutoStart, auto_start_->GetValue());
  g_settings->set_bool(Setting::ShowWelcomeAtStartup, show_welcome_->GetValue());
  g_settings->set_bool(Setting::EnableLog, allow_log_->GetValue());
  g_settings->set_bool(Setting::ApplicationUpdateEveryWeek, weekly_->GetValue());
  if (!(auto_start_->GetValue() ? register_auto_start() : remove_auto_start()))
    log_line(L"the start-up entry could not be changed");
  const int selection = language_->GetSelection();
  const std::wstring current = g_settings->get_string(Setting::Language);
  // A selection from 1 to codes_.size() maps to codes_[selection - 1]. "Auto" (0) clears the
  // stored language only when one was set, and no selection (-1) changes nothing.
  if (selection > 0 && static_cast<size_t>(selection) <= codes_.size()) {
    const std::wstring& code = codes_[static_cast<size_t>(selection) - 1];
    if (code != current) {
      g_settings->set_string(Setting::Language, code);
      // The override is set or cleared only when set_language succeeds. language_switched_ is set
      // in both cases.
      if (g_language && g_language->set_language(code))
        // Chosen with Ctrl held: automatic detection picks it too, until the program ends.
        g_language->set_os_language_override(wxGetKeyState(WXK_CONTROL) ? code : std::wstring());
      language_switched_ = true;
    }
  } else if (selection == 0 && !current.empty()) {
    g_settings->set_string(Setting::Language, std::wstring());
    if (g_language) g_language->set_language(std::wstring());
    language_switched_ = true;
  }
  return true;
}

// Does nothing when there is no log path or the file does not exist. no_viewer is handed to
// open_document_checked and is also run when that call returns false.
void OptionWndAdvanced::on_show_file(wxCommandEvent&) {
  const std::wstring path = activity_log_path();
  if (path.empty() || !wxFileName::FileExists(wxString(path))) return;
  // Without a program for it the user would see nothing happen: say so.
  auto no_viewer = [] {
    log_line(L"the log file could not be opened");
    ask(tr(L"OptionWnd|No program was found to show the log file."), wxOK | wxICON_WARNING | wxCENTRE, nullptr);
  };
  if (!open_document_checked(path, no_viewer)) no_viewer();
}

// Does nothing when there is no updater.
void OptionWndAdvanced::on_check_now(wxCommandEvent&) {
  if (g_auto_update) g_auto_update->check_for_update(true);
}

// ---- About page -------------------------------------------------------------------------------

OptionWndAbout::OptionWndAbout(wxWindow* parent) : wxPanel(parent, ID_PAGE_ABOUT) {
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  // The logo image is loaded each time a page is built.
  top->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(load_resource_image(wxT("LOGO_32_PNG")))), 0, wxALL, 10);
  auto* right = new wxBoxSizer(wxVERTICAL);
  auto* title = new wxStaticText(this, 10028, wxEmptyString);
  title->SetFont(title->GetFont().Bold().Larger());
  title->SetLabel(tr(L"Ravenquill|Ravenquill for IE") + wxT(" ") + kProgramVersion);
  // The minimum size is set after the bold, larger font and the full label, so the sizer does not
  // cut the title.
  title->SetMinSize(title->GetTextExtent(title->GetLabel()) + wxSize(4, 2));  // measured in the bold font
  right->Add(title, 0, wxTOP | wxBOTTOM, 10);
  auto* grid = new wxFlexGridSizer(2, 4, 8);
  grid->Add(new wxStaticText(this, wxID_ANY, tr(L"OptionsWndAbout|HomePage:")));
  // The link shows the site's address as its text, and set_link_page then gives it the home page
  // address.
  auto* home = link(this, 10024, wxT("https://") + wxString::FromUTF8(site_host().c_str()) + wxT("/"));
  set_link_page(home, PageHome);
  grid->Add(home);
  grid->Add(new wxStaticText(this, wxID_ANY, tr(L"OptionsWndAbout|Help:")));
  auto* help = link(this, 10025, tr(L"OptionsWndAbout|Visit Online Help"));
  set_link_page(help, PageHelp);
  grid->Add(help);
  grid->Add(new wxStaticText(this, wxID_ANY, tr(L"OptionsWndAbout|Copyright:")));
  grid->Add(new wxStaticText(this, 10027, wxT("\u00a9 ") + tr(L"OptionsWndAbout|2026 The Ravenquill developers")));
  right->Add(grid, 0, wxEXPAND);
  right->Add(new wxStaticLine(this), 0, wxEXPAND | wxTOP | wxBOTTOM, 10);
  right->Add(new wxStaticText(this, wxID_ANY, tr(L"OptionsWndAbout|If you installed Firefox, please use")));
  auto* firefox = link(this, 10026, tr(L"OptionsWndAbout|Ravenquill for Firefox"));
  set_link_page(firefox, PageDownload);
  right->Add(firefox, 0, wxTOP, 4);
  top->Add(right, 1, wxEXPAND | wxRIGHT, 10);
  SetSizer(top);
}

// ---- The window -------------------------------------------------------------------------------

OptionWnd::OptionWnd(wxWindow* parent)
    : wxDialog(parent, ID_OPTION_WND, tr(L"OptionWnd|Ravenquill for IE Settings"), wxDefaultPosition, wxSize(400, 300),
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL) {
  // Keeps the pages' command events from travelling past the dialog to its parent.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  auto* top = new wxBoxSizer(wxVERTICAL);
  notebook_ = new wxNotebook(this, ID_NOTEBOOK, wxDefaultPosition, wxDefaultSize, 0, wxT("notebook"));
  top->Add(notebook_, 1, wxEXPAND | wxALL, 5);
  auto* buttons = new wxStdDialogButtonSizer;
  auto* ok = new wxButton(this, wxID_OK, tr(L"Common|OK"));
  ok->SetDefault();
  buttons->AddButton(ok);
  buttons->AddButton(new wxButton(this, wxID_CANCEL, tr(L"Common|Cancel")));
  apply_ = new wxButton(this, wxID_APPLY, tr(L"Common|Apply"));
  // Enabled only by the pushed enablers once the user changes a control.
  apply_->Disable();
  buttons->AddButton(apply_);
  buttons->Realize();
  top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 2);
  top->Add(5, 2);

  general_ = new OptionWndGeneral(notebook_);
  advanced_ = new OptionWndAdvanced(notebook_);
  about_ = new OptionWndAbout(notebook_);
  notebook_->AddPage(general_, tr(L"OptionWnd|General"));
  notebook_->AddPage(advanced_, tr(L"OptionWnd|Advanced"));
  notebook_->AddPage(about_, tr(L"OptionWnd|About"));
  // With this minimum Fit never makes the dialog narrower than kClientWidth, and fit_height then
  // keeps that width.
  top->SetMinSize(wxSize(kClientWidth, -1));
  SetSizerAndFit(top);
  Centre();
  set_product_icons(this);

  Bind(wxEVT_INIT_DIALOG, &OptionWnd::on_init, this);
  Bind(wxEVT_BUTTON, &OptionWnd::on_ok, this, wxID_OK);
  Bind(wxEVT_BUTTON, &OptionWnd::on_apply, this, wxID_APPLY);
  Bind(wxEVT_BUTTON, &OptionWnd::on_cancel, this, wxID_CANCEL);
  Bind(wxEVT_CLOSE_WINDOW, &OptionWnd::on_close, this);
  Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &OptionWnd::on_page_changed, this, ID_NOTEBOOK);
  // The timer has no owner window, so its events are bound on the timer itself.
  report_timer_.Bind(wxEVT_TIMER, &OptionWnd::on_report_timer, this);
}

// The pushed handlers are popped and deleted while their controls still exist.
OptionWnd::~OptionWnd() {
  report_timer_.Stop();
  pop_enablers();
}

// Fit recomputes the whole size, and the old width is then restored, so only the height follows
// the rows shown. Before SetSizerAndFit there is no sizer, and nothing happens.
void OptionWnd::fit_height() {
  if (GetSizer() == nullptr) return;  // still being built
  const int width = GetSize().GetWidth();
  Fit();
  if (GetSize().GetWidth() != width) SetSize(width, -1);
}

// Pages are found by their window ids (ID_PAGE_GENERAL and so on). If no page matches, the
// selection stays as it was.
void OptionWnd::select_page(int page_id) {
  for (size_t i = 0; i < notebook_->GetPageCount(); ++i)
    if (notebook_->GetPage(i)->GetId() == page_id) notebook_->SetSelection(i);
}

// Recurses because the controls are children of the static boxes, not of the pages. Each pushed
// handler is recorded in pushed_ so it can be popped later.
void OptionWnd::push_enablers(wxWindow* page) {
  for (wxWindow* child : page->GetChildren()) {
    if (dynamic_cast<wxCheckBox*>(child) || dynamic_cast<wxChoice*>(child) || dynamic_cast<wxTextCtrl*>(child)) {
      child->PushEventHandler(new EvtHandlerEnableApplyButton);
      pushed_.push_back(child);
    }
    push_enablers(child);
  }
}

// Pops and deletes every handler pushed; pushed_ is cleared, so a second call does nothing.
void OptionWnd::pop_enablers() {
  for (wxWindow* w : pushed_) w->PopEventHandler(true);
  pushed_.clear();
}

// Loading comes before pushing, so the loaded values do not enable Apply. Old handlers are popped
// first, so a repeated init-dialog does not stack two handlers on one control.
void OptionWnd::on_init(wxInitDialogEvent&) {
  general_->load();
  advanced_->load();
  about_->load();
  pop_enablers();
  for (size_t i = 0; i < notebook_->GetPageCount(); ++i) push_enablers(notebook_->GetPage(i));
  apply_->Disable();
  texts_reported_ = false;
  if (report_enabled()) report_timer_.Start(50, wxTIMER_CONTINUOUS);
}

// Reports a newly selected page only while the dialog is shown. Before that, on_init starts the
// timer.
void OptionWnd::on_page_changed(wxBookCtrlEvent& e) {
  if (report_enabled() && IsShown()) report_timer_.Start(50, wxTIMER_CONTINUOUS);
  e.Skip();
}

// For tests that drive the program from outside: once the page is on the screen, where its
// controls are (by id, or by name for those without one) and, at the first showing, every text.
void OptionWnd::on_report_timer(wxTimerEvent&) {
  wxWindow* page = notebook_->GetCurrentPage();
  if (!IsShownOnScreen() || page == nullptr || !page->IsShownOnScreen()) return;
  // Just after a page switch the page can count as shown before its controls do: wait for them.
  bool controls_shown = false;
  // One child shown on screen is enough to treat the page's controls as shown.
  for (wxWindow* child : page->GetChildren()) controls_shown = controls_shown || child->IsShownOnScreen();
  // A page with no children is reported at once.
  if (!controls_shown && !page->GetChildren().empty()) return;
  report_timer_.Stop();
  if (!texts_reported_) {
    report_shown_texts(this, "OptionWnd");
    texts_reported_ = true;
  }
  // Walks every shown window, but writes rectangles only for controls. Each is keyed by its id
  // when positive, else by its window name.
  std::function<void(wxWindow*)> rects = [&](wxWindow* w) {
    for (wxWindow* child : w->GetChildren()) {
      if (!child->IsShownOnScreen()) continue;
      const wxRect r = child->GetScreenRect();
      const std::string key = child->GetId() > 0 ? std::to_string(child->GetId())
                                                 : std::string(child->GetName().utf8_str());
      if (dynamic_cast<wxControl*>(child))
        report_line("rect " + key + " " + std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) +
                    " " + std::to_string(r.height));
      rects(child);
    }
  };
  rects(this);
  report_line("option-page " + std::to_string(page->GetId()));  // last: the places are all written
}

// Checks every page before storing any. The first page that fails is selected and nothing is
// stored. The welcome windows and on_applied are told even when a store or the save failed.
bool OptionWnd::apply() {
  language_switched_ = false;
  OptionPage* pages[] = {general_, advanced_, about_};
  // i is also the notebook index, since the pages were added in this order.
  for (size_t i = 0; i < 3; ++i) {
    if (!pages[i]->check()) {
      notebook_->SetSelection(i);
      return false;
    }
  }
  bool ok = true;
  // store() comes first in the expression, so every page stores even after one has failed.
  for (OptionPage* page : pages) ok = page->store() && ok;
  language_switched_ = advanced_->language_switched();
  if (g_settings && !g_settings->save()) {
    log_line(L"settings could not be written");
    ok = false;
  }
  // An open welcome window shows the start-up switch as just stored.
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* welcome = dynamic_cast<WelcomeWnd*>(w)) welcome->show_switch();
  if (on_applied) on_applied();
  return ok;
}

// A failed apply keeps the dialog open with the failing page selected.
void OptionWnd::on_ok(wxCommandEvent&) {
  if (apply()) Close();
}

// Apply is disabled after every attempt, whatever apply returned.
void OptionWnd::on_apply(wxCommandEvent&) {
  apply();
  apply_->Disable();
}

void OptionWnd::on_cancel(wxCommandEvent&) { Close(); }

// Close can come from OK, Cancel or the window frame. closing_ makes on_closed and Destroy run
// only once.
void OptionWnd::on_close(wxCloseEvent&) {
  if (closing_) return;
  closing_ = true;
  if (on_closed) on_closed();
  Destroy();
}

}  // namespace Tray_Windows
