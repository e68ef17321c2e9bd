/*
 * Runs a three-page setup dialog: an intro page, an account page with checked user and password
 * fields and an optional service field, and a start-up page. A page never switches itself. Its
 * buttons send notify events to the parent dialog, and the dialog moves between pages with
 * show_page. When a controller and sync state exist, Finish stores nothing at first: the dialog
 * signs in with page 2's account, observes the sync state and waits for state_changed. Success
 * stores every page and ends the dialog with OK; failure goes back to the account page with the
 * reason. The file also holds the shared helpers that make picture buttons with an amber focus
 * frame.
 */
#include "tray/windows/wizard_wnd.h"

#include <wx/bmpbuttn.h>
#include <wx/dcbuffer.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/soap/soap_client.h"
#include "tray/app/app_log.h"
#include "tray/app/ctrl_ravenquill.h"
#include "tray/app/language.h"
#include "tray/app/modal_count.h"
#include "tray/app/settings.h"
#include "tray/app/system_integration.h"
#include "tray/app/test_report.h"
#include "tray/app/web_pages.h"
#include "tray/windows/account_fields.h"
#include "tray/windows/images.h"

// The four event types the pages send to the dialog through send_to_parent.
wxDEFINE_EVENT(Tray_Windows::EVT_WIZARD_WND_NEXT, wxNotifyEvent);
wxDEFINE_EVENT(Tray_Windows::EVT_WIZARD_WND_CANCEL, wxNotifyEvent);
wxDEFINE_EVENT(Tray_Windows::EVT_WIZARD_WND_FINISH, wxNotifyEvent);
wxDEFINE_EVENT(Tray_Windows::EVT_WIZARD_WND_BACK, wxNotifyEvent);

namespace Tray_Windows {

using namespace Tray_App;

namespace {

// The size of the page pictures; each page sets it as its minimum, and the dialog's size follows
// from it.
const wxSize kPageSize(632, 425);
const wxPoint kNextAt(453, 355);
const wxPoint kCancelAt(538, 355);
// At the left end of the button band: the account page's link fills the room left of Next.
const wxPoint kBackAt(40, 355);
// The focus frame: the product's amber, seen on the blue buttons and on the white ones.
const wxColour kFocusColour(0xe3, 0x9a, 0x1c);

wxString tr(const wchar_t* key) { return wxString(translate(key)); }

// The four pictures of a push button: label, disabled, pressed, hover.
wxBitmapButton* push_button(wxWindow* parent, int id, const wxPoint& pos, const wxString& base) {
  // For base "next" this loads next_normal, next_disable, next_click and next_hover.
  wxBitmapButton* b = picture_button(parent, id, pos, load_localized_bitmap(base + wxT("_normal")));
  b->SetBitmapDisabled(load_localized_bitmap(base + wxT("_disable")));
  b->SetBitmapPressed(load_localized_bitmap(base + wxT("_click")));
  b->SetBitmapCurrent(load_localized_bitmap(base + wxT("_hover")));
  return b;
}

void send_to_parent(wxWindow* page, const wxEventType& type) {
  // The event carries the page's id and the page itself. It is processed at once by the parent, so
  // the page switch happens before the button's handler returns.
  wxNotifyEvent e(type, page->GetId());
  e.SetEventObject(page);
  // A page with no parent sends nothing.
  if (wxWindow* parent = page->GetParent()) parent->GetEventHandler()->ProcessEvent(e);
}

// A picture takes no input; it stays enabled, as the toolkit draws a disabled one faded.
wxStaticBitmap* background(wxWindow* page, const wxString& base) {
  return new wxStaticBitmap(page, wxID_STATIC, load_localized_bitmap(base), wxPoint(0, 0), kPageSize);
}

}  // namespace

wxBitmap focus_picture(const wxBitmap& label) {
  // An invalid bitmap comes back unchanged, without a frame.
  if (!label.IsOk()) return label;
  wxImage image = label.ConvertToImage();
  const int w = image.GetWidth(), h = image.GetHeight();
  // Two pixels wide all round, opaque.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Interior pixels are skipped. For a width of 10, only columns 0, 1, 8 and 9 are painted on
      // each row; a picture narrower or shorter than 5 pixels is painted entirely.
      if (x > 1 && y > 1 && x < w - 2 && y < h - 2) continue;
      image.SetRGB(x, y, kFocusColour.Red(), kFocusColour.Green(), kFocusColour.Blue());
      // Full alpha makes the frame show even over transparent edge pixels.
      if (image.HasAlpha()) image.SetAlpha(x, y, 255);
    }
  return wxBitmap(image);
}

void set_button_picture(wxBitmapButton* button, const wxBitmap& label) {
  // The focus picture is made again from the new label, so a focused button never shows the old
  // picture.
  button->SetBitmapLabel(label);
  button->SetBitmapFocus(focus_picture(label));
  button->Refresh();
}

wxBitmapButton* picture_button(wxWindow* parent, int id, const wxPoint& pos, const wxBitmap& label) {
  auto* b = new wxBitmapButton(parent, id, label, pos, wxDefaultSize, wxBORDER_NONE);
  if (label.IsOk()) b->SetBitmapFocus(focus_picture(label));
  // An empty erase handler, so the toolkit does not clear the button's background before the
  // picture is drawn.
  b->Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent&) {});
  // The picture is the whole button: no room for the toolkit's padding.
  if (label.IsOk()) {
    // Both sizes are set, so a sizer cannot stretch the button past its picture.
    b->SetMinSize(label.GetSize());
    b->SetSize(label.GetSize());
  }
  return b;
}

void open_web_page(int page) {
  const std::wstring address = page_address(page);
  // An empty address opens nothing and logs nothing; only a failed open is logged.
  if (!address.empty() && !open_document(address)) log_line(L"a web page could not be opened");
}

// ---- Page 1 ------------------------------------------------------------------------------------

WizardWndPage1::WizardWndPage1(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxPoint(0, 0), kPageSize, wxTAB_TRAVERSAL | wxBORDER_NONE, wxT("panel")) {
  SetMinSize(kPageSize);
  // The page paints its whole area itself in on_paint, through a buffered paint context.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  background_ = load_localized_bitmap(wxT("wizard_page1"));
  next_ = push_button(this, ID_PAGE1_NEXT, kNextAt, wxT("next"));
  cancel_ = push_button(this, ID_PAGE1_CANCEL, kCancelAt, wxT("cancel"));
  Bind(wxEVT_PAINT, &WizardWndPage1::on_paint, this);
  Bind(wxEVT_INIT_DIALOG, &WizardWndPage1::on_init, this);
  next_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { send_to_parent(this, EVT_WIZARD_WND_NEXT); });
  cancel_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { send_to_parent(this, EVT_WIZARD_WND_CANCEL); });
}

void WizardWndPage1::on_paint(wxPaintEvent&) {
  wxBufferedPaintDC dc(this);
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  dc.Clear();
  // Drawn with its mask, over the cleared background colour.
  if (background_.IsOk()) dc.DrawBitmap(background_, 0, 0, true);
}

// show_page sends the init event every time the page is shown, so Next takes the focus on every
// visit.
void WizardWndPage1::on_init(wxInitDialogEvent&) { next_->SetFocus(); }

// ---- Page 2 ------------------------------------------------------------------------------------

WizardWndPage2::WizardWndPage2(wxWindow* parent, page_opener_fn open_page)
    : wxPanel(parent, wxID_ANY, wxPoint(0, 0), kPageSize, wxTAB_TRAVERSAL, wxT("panel")),
      open_page_(std::move(open_page)) {
  SetMinSize(kPageSize);
  checked_ = load_localized_bitmap(wxT("auto_login_checked"));
  unchecked_ = load_localized_bitmap(wxT("auto_login_unchecked"));
  // The marks are loaded as resource images rather than localized bitmaps.
  mark_ok_ = wxBitmap(load_resource_image(wxT("USER_PASS_OK_PNG")));
  mark_error_ = wxBitmap(load_resource_image(wxT("USER_PASS_ERROR_PNG")));
  // Without a settings object, auto login starts off.
  auto_login_value_ = g_settings && g_settings->get_bool(Setting::EnableAutoLogin);

  background_ = background(this, wxT("wizard_page2"));
  user_ = new wxTextCtrl(this, ID_PAGE2_USER, wxEmptyString, wxPoint(248, 147), wxSize(147, 18), wxBORDER_NONE);
  password_ = new wxTextCtrl(this, ID_PAGE2_PASSWORD, wxEmptyString, wxPoint(248, 182), wxSize(147, 18),
                             wxBORDER_NONE | wxTE_PASSWORD);
  next_ = push_button(this, ID_PAGE2_NEXT, kNextAt, wxT("next"));
  cancel_ = push_button(this, ID_PAGE2_CANCEL, kCancelAt, wxT("cancel"));
  back_ = push_button(this, ID_PAGE_BACK, kBackAt, wxT("back"));
  auto_login_ = picture_button(this, ID_PAGE2_AUTO_LOGIN, wxPoint(244, 214), auto_login_value_ ? checked_ : unchecked_);
  forgot_ = picture_button(this, ID_PAGE2_FORGOT_PASSWORD, wxPoint(480, 253), load_localized_bitmap(wxT("forgot_password")));
  forgot_->SetCursor(wxCursor(wxCURSOR_HAND));
  create_ = picture_button(this, ID_PAGE2_CREATE_ACCOUNT, wxPoint(298, 358), load_localized_bitmap(wxT("create_account")));
  create_->SetCursor(wxCursor(wxCURSOR_HAND));
  // Both marks start with the error picture; check_field sets their picture and whether they show.
  user_mark_ = new wxStaticBitmap(this, wxID_STATIC, mark_error_, wxPoint(410, 147), wxSize(13, 13));
  password_mark_ = new wxStaticBitmap(this, wxID_STATIC, mark_error_, wxPoint(410, 182), wxSize(13, 13));
  // Room between the fields and the lower band of the picture.
  failure_ = new wxStaticText(this, wxID_ANY, wxEmptyString, wxPoint(40, 282), wxSize(552, 50), wxST_NO_AUTORESIZE);
  failure_->SetForegroundColour(wxColour(0xB0, 0x00, 0x20));
  // Hidden until show_failure receives a non-empty text.
  failure_->Hide();
  // Most users keep the default service; those who run their own name it here.
  advanced_ = new wxHyperlinkCtrl(this, ID_PAGE2_ADVANCED, tr(L"WizardWnd|Advanced"), wxEmptyString, wxPoint(40, 253));
  service_label_ = new wxStaticText(this, wxID_ANY, tr(L"WizardWnd|Service:"), wxPoint(40, 254), wxSize(196, 18),
                                    wxALIGN_RIGHT | wxST_NO_AUTORESIZE);
  // The picture has no box here: the field draws its own border.
  service_ = new wxTextCtrl(this, ID_PAGE2_SERVICE, wxEmptyString, wxPoint(245, 250), wxSize(156, 24), wxBORDER_SIMPLE);
  // The hint shows the default host and port only while the field is empty.
  service_->SetHint(wxString::Format(wxT("%s:%u"), Core_SOAPClient::default_service_host,
                                     unsigned{Core_SOAPClient::default_service_port}));
  service_label_->Hide();
  service_->Hide();
  advanced_->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) {
    reveal_service();
    service_->SetFocus();
  });

  // Each mark shows its error tip after 500 ms, but only while the mouse is inside the mark.
  user_tip_.bind(user_mark_, 500, false);
  password_tip_.bind(password_mark_, 500, false);

  Bind(wxEVT_TEXT, &WizardWndPage2::on_text, this, ID_PAGE2_USER);
  Bind(wxEVT_TEXT, &WizardWndPage2::on_text, this, ID_PAGE2_PASSWORD);
  user_->Bind(wxEVT_KILL_FOCUS, &WizardWndPage2::on_leave_field, this);
  password_->Bind(wxEVT_KILL_FOCUS, &WizardWndPage2::on_leave_field, this);
  Bind(wxEVT_BUTTON, &WizardWndPage2::on_button, this);
  Bind(wxEVT_INIT_DIALOG, &WizardWndPage2::on_init, this);
}

WizardWndPage2::~WizardWndPage2() {
  // Both binders leave the shared timer's list here, so no tick reaches them while the page is
  // being torn down.
  user_tip_.unbind();
  password_tip_.unbind();
}

void WizardWndPage2::reveal_service() {
  advanced_->Hide();
  service_label_->Show();
  service_->Show();
}

// Trimmed at both ends: "  host:80 " becomes "host:80".
std::wstring WizardWndPage2::service_address() const {
  return service_->GetValue().Strip(wxString::both).ToStdWstring();
}

bool WizardWndPage2::TransferDataToWindow() {
  // While set, text events raised as the stored account fills the fields do not count as typing.
  loading_ = true;
  show_stored_account(user_, password_);
  service_->ChangeValue(g_settings ? wxString(g_settings->service_address()) : wxString());
  // A stored service address makes the service field show at once.
  if (!service_->IsEmpty()) reveal_service();
  loading_ = false;
  // A stored value was typed once: its mark shows at once.
  user_touched_ = !user_->GetValue().empty();
  password_touched_ = !password_->GetValue().empty();
  show_auto_login();
  // Next is enabled only when both fields pass their checks.
  next_->Enable(Validate());
  return true;
}

bool WizardWndPage2::check_field(int code, const std::wstring& message, wxStaticBitmap* mark,
                                 CToolTipBinder<CSimpleToolTipWnd>& tip, bool touched, bool& ok_shown) {
  // A code of 0 means the field is valid.
  ok_shown = code == 0;
  mark->SetBitmap(ok_shown ? mark_ok_ : mark_error_);
  // Nothing is wrong yet with a field the user has not come to.
  mark->Show(touched);
  if (ok_shown) {
    // Disabled so that the binder does not show a tip for a valid field.
    tip.enable(false);
    tip.tip().hide();
    return true;
  }
  // A tip showing an earlier message goes; the next rest on the mark shows this one.
  if (tip.tip().text != message) tip.tip().hide();
  tip.tip().title = translate(L"WizardWnd|Error");
  tip.tip().text = message;
  tip.enable(true);
  return false;
}

bool WizardWndPage2::Validate() {
  // Each call checks both fields again and updates both marks and tips as it goes.
  const int user_code = CtrlSettings::check_user_name(user_->GetValue().ToStdWstring());
  const int password_code = CtrlSettings::check_password(password_->GetValue().ToStdWstring());
  const bool user_ok = check_field(user_code, CtrlSettings::user_name_message(user_code), user_mark_, user_tip_,
                                   user_touched_, user_ok_);
  const bool password_ok = check_field(password_code, CtrlSettings::password_message(password_code), password_mark_,
                                       password_tip_, password_touched_, password_ok_);
  return user_ok && password_ok;
}

bool WizardWndPage2::TransferDataFromWindow() {
  const std::wstring name = user_->GetValue().ToStdWstring();
  const std::wstring password = password_->GetValue().ToStdWstring();
  // Both fields are checked again here, apart from the state of Next; when either fails, or there
  // is no settings object, nothing is stored.
  if (g_settings == nullptr || CtrlSettings::check_user_name(name) != 0 || CtrlSettings::check_password(password) != 0)
    return false;
  g_settings->store_account(name, password);
  g_settings->set_string(Setting::ServiceAddress, service_address());
  g_settings->set_bool(Setting::EnableAutoLogin, auto_login_value_);
  return true;
}

void WizardWndPage2::on_leave_field(wxFocusEvent& e) {
  // Leaving a field empty is touching it too.
  if (e.GetEventObject() == user_) user_touched_ = true;
  else password_touched_ = true;
  next_->Enable(Validate());
  e.Skip();
}

void WizardWndPage2::show_auto_login() { set_button_picture(auto_login_, auto_login_value_ ? checked_ : unchecked_); }

void WizardWndPage2::show_failure(const wxString& text) {
  failure_->SetLabel(text);
  // Wraps to the box's 552-pixel width, so a long reason breaks into lines.
  failure_->Wrap(failure_->GetSize().GetWidth());
  failure_->Show(!text.empty());
  // Only a non-empty failure is reported.
  if (!text.empty() && report_enabled()) report_line(std::string("wizard-failure ") + static_cast<const char*>(text.utf8_str()));
}

void WizardWndPage2::on_text(wxCommandEvent& e) {
  if (!loading_) {
    if (e.GetId() == ID_PAGE2_USER) user_touched_ = true;
    else password_touched_ = true;
  }
  // What is typed now was not refused yet.
  if (failure_->IsShown()) show_failure(wxEmptyString);
  next_->Enable(Validate());
}

void WizardWndPage2::on_button(wxCommandEvent& e) {
  switch (e.GetId()) {
    // Each of these buttons only tells the dialog, which decides the move.
    case ID_PAGE2_NEXT: send_to_parent(this, EVT_WIZARD_WND_NEXT); return;
    case ID_PAGE2_CANCEL: send_to_parent(this, EVT_WIZARD_WND_CANCEL); return;
    case ID_PAGE_BACK: send_to_parent(this, EVT_WIZARD_WND_BACK); return;
    case ID_PAGE2_AUTO_LOGIN:
      auto_login_value_ = !auto_login_value_;
      show_auto_login();
      return;
    case ID_PAGE2_FORGOT_PASSWORD:
      if (open_page_) open_page_(PageRetrievePassword);
      return;
    case ID_PAGE2_CREATE_ACCOUNT:
      if (open_page_) open_page_(PageRegister);
      return;
    default: e.Skip();
  }
}

void WizardWndPage2::on_init(wxInitDialogEvent&) {
  // When Next is disabled, the page takes the focus instead.
  if (next_->IsEnabled()) next_->SetFocus();
  else SetFocus();
}

// ---- Page 3 ------------------------------------------------------------------------------------

WizardWndPage3::WizardWndPage3(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxPoint(0, 0), kPageSize, wxTAB_TRAVERSAL, wxT("panel")) {
  SetMinSize(kPageSize);
  checked_ = load_localized_bitmap(wxT("auto_run_check"));
  unchecked_ = load_localized_bitmap(wxT("auto_run_uncheck"));
  auto_run_value_ = g_settings && g_settings->get_bool(Setting::AutoStart);
  background_ = background(this, wxT("wizard_page3"));
  auto_run_ = picture_button(this, ID_PAGE3_AUTO_RUN, wxPoint(160, 179), auto_run_value_ ? checked_ : unchecked_);
  // Page 3 has no Cancel button; Finish takes its place and is forced to 73 by 22.
  finish_ = push_button(this, ID_PAGE3_FINISH, kCancelAt, wxT("finish"));
  finish_->SetSize(73, 22);
  back_ = push_button(this, ID_PAGE_BACK, kBackAt, wxT("back"));
  Bind(wxEVT_BUTTON, &WizardWndPage3::on_button, this);
  Bind(wxEVT_INIT_DIALOG, &WizardWndPage3::on_init, this);
}

bool WizardWndPage3::TransferDataFromWindow() {
  // Without a settings object, nothing changes and the page reports failure.
  if (g_settings == nullptr) return false;
  g_settings->set_bool(Setting::AutoStart, auto_run_value_);
  // The setting is stored first. The start-up entry is then registered or removed to match it, and
  // a failure to change it is logged and returned as false.
  if (!(auto_run_value_ ? register_auto_start() : remove_auto_start())) {
    log_line(L"the start-up entry could not be changed");
    return false;
  }
  return true;
}

void WizardWndPage3::show_auto_run() { set_button_picture(auto_run_, auto_run_value_ ? checked_ : unchecked_); }

void WizardWndPage3::on_button(wxCommandEvent& e) {
  if (e.GetId() == ID_PAGE3_AUTO_RUN) {
    auto_run_value_ = !auto_run_value_;
    show_auto_run();
  } else if (e.GetId() == ID_PAGE3_FINISH) {
    send_to_parent(this, EVT_WIZARD_WND_FINISH);
  } else if (e.GetId() == ID_PAGE_BACK) {
    send_to_parent(this, EVT_WIZARD_WND_BACK);
  } else {
    e.Skip();
  }
}

void WizardWndPage3::on_init(wxInitDialogEvent&) { finish_->SetFocus(); }

// ---- The wizard --------------------------------------------------------------------------------

WizardWnd::WizardWnd(wxWindow* parent, const wxString& title, page_opener_fn open_page)
    : wxDialog(parent, ID_WIZARD_WND, title, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL) {
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  page1_ = new WizardWndPage1(this);
  // open_web_page is the opener when none is given.
  page2_ = new WizardWndPage2(this, open_page ? std::move(open_page) : page_opener_fn(open_web_page));
  page3_ = new WizardWndPage3(this);
  pages_ = {page1_, page2_, page3_};
  // All pages share one sizer. Hidden pages take no room in a sizer, so the shown page fills the
  // dialog.
  for (wxWindow* page : pages_) sizer->Add(page, 1, wxEXPAND | wxALL, 0);
  page2_->Hide();
  page3_->Hide();
  set_product_icons(this);
  // Each page loads its stored values once, here, before any page is shown.
  for (wxWindow* page : pages_) page->TransferDataToWindow();
  // Every page is shown by show_page (the first as well, for its focus and the title).
  page1_->Hide();
  show_page(0);
  SetSizer(sizer);
  // Sizes the dialog to fit the sizer, whose pages have a minimum of 632 by 425.
  sizer->SetSizeHints(this);
  Centre();

  Bind(EVT_WIZARD_WND_NEXT, &WizardWnd::on_next, this);
  Bind(EVT_WIZARD_WND_CANCEL, &WizardWnd::on_cancel, this);
  Bind(EVT_WIZARD_WND_FINISH, &WizardWnd::on_finish, this);
  Bind(EVT_WIZARD_WND_BACK, &WizardWnd::on_back, this);
  Bind(wxEVT_CHAR_HOOK, &WizardWnd::on_char_hook, this);
}

void WizardWnd::show_page(int index) {
  // Asking for the page already shown does nothing, and no init event is sent.
  if (index == shown_) return;
  if (shown_ >= 0 && shown_ < static_cast<int>(pages_.size())) pages_[static_cast<size_t>(shown_)]->Hide();
  // An index out of range hides the current page and leaves no page shown, with shown_ at -1.
  if (index < 0 || index >= static_cast<int>(pages_.size())) {
    shown_ = -1;
    return;
  }
  wxWindow* page = pages_[static_cast<size_t>(index)];
  page->Show();
  // Layout runs before the init event, so the shown page has its size when it sets the focus.
  Layout();
  page->InitDialog();
  shown_ = index;
  // For index 1 of three pages the title ends in " - 2/3".
  SetTitle(tr(L"WizardWnd|Settings Wizard") +
           wxString::Format(wxT(" - %d/%d"), index + 1, static_cast<int>(pages_.size())));
  if (on_page_shown) on_page_shown(index);
}

void WizardWnd::on_next(wxNotifyEvent&) { show_page(shown_ + 1); }

void WizardWnd::on_cancel(wxNotifyEvent&) { cancel(); }

void WizardWnd::on_back(wxNotifyEvent&) {
  // Not while Finish waits for the service: the answer shows on the account page anyway.
  if (!signing_in_ && shown_ > 0) show_page(shown_ - 1);
}

void WizardWnd::cancel() {
  // A sign-in still on its way stops: cancelling signs in nobody.
  if (signing_in_) {
    stop_waiting();
    // Signs out whatever sign-in was started, so no account stays signed in.
    if (g_controller) g_controller->sign_out();
  }
  // Ends the dialog only when it is modal; otherwise cancel just stops the wait.
  if (IsModal()) EndModal(wxID_CANCEL);
}

WizardWnd::~WizardWnd() {
  stop_waiting();
  // A service tried but not stored (cancelled, refused) is not kept.
  if (g_settings) use_service_address(g_settings->service_address());
}

void WizardWnd::store_and_end() {
  // The pages store in order and their results are not checked; the dialog ends with OK either
  // way.
  page1_->TransferDataFromWindow();
  page2_->TransferDataFromWindow();
  page3_->TransferDataFromWindow();
  if (IsModal()) EndModal(wxID_OK);
}

void WizardWnd::on_finish(wxNotifyEvent&) {
  // Finish is also disabled while waiting; this return also stops a second Finish that arrives in
  // some other way.
  if (signing_in_) return;
  if (g_controller == nullptr || g_sync_state == nullptr) {
    // With no controller or sync state, the account is stored without checking it.
    store_and_end();
    return;
  }
  // The account is checked with the service before anything is stored: a refused one is not kept.
  signing_in_ = true;
  page3_->finish_button()->Disable();
  g_sync_state->add_observer(this);
  if (report_enabled()) report_line("wizard-signing-in");
  // Page 2's address goes to use_service_address before sign_in_with is called.
  use_service_address(page2_->service_address());
  g_controller->sign_in_with(page2_->user_name()->GetValue().ToStdWstring(),
                             page2_->password()->GetValue().ToStdWstring());
  // Signed in with this account already: no new answer comes.
  if (signing_in_ && g_controller->signed_in()) state_changed();
}

void WizardWnd::stop_waiting() {
  signing_in_ = false;
  // The dialog stops observing the sync state, and Finish can be pressed again.
  if (g_sync_state) g_sync_state->remove_observer(this);
  page3_->finish_button()->Enable();
}

void WizardWnd::state_changed() {
  // Notifications that arrive while no sign-in is awaited are ignored.
  if (!signing_in_ || g_controller == nullptr || g_sync_state == nullptr) return;
  if (g_controller->signed_in()) {
    stop_waiting();
    if (report_enabled()) report_line("wizard-signed-in");
    store_and_end();
    return;
  }
  const SyncState state = g_sync_state->state();
  // Syncing and WaitingForSync keep the dialog waiting; any other state counts as a refusal.
  if (state == Syncing || state == WaitingForSync) return;  // still on its way
  stop_waiting();
  wxString reason(CtrlSyncState::state_text(state));
  const std::wstring& detail = g_sync_state->detail_text();
  // The detail goes on a second line unless it is empty or "N/A".
  if (!detail.empty() && detail != L"N/A") reason += wxT("\n") + wxString(detail);
  // The dialog goes back from page 3 to the account page, where the reason shows.
  show_page(1);
  page2_->show_failure(reason);
}

bool WizardWnd::press_default() {
  wxBitmapButton* button = nullptr;
  // The default button for each page: Next on pages 1 and 2, Finish on page 3.
  if (shown_ == 0) button = page1_->next_button();
  else if (shown_ == 1) button = page2_->next_button();
  else if (shown_ == 2) button = page3_->finish_button();
  // Returns false without a click when there is no page or its button is disabled, as on page 2
  // with a field that fails its check.
  if (button == nullptr || !button->IsEnabled()) return false;
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  // The click goes through the button's own handlers and then up to its page, so each page handles
  // it just as it handles a real click.
  button->GetEventHandler()->ProcessEvent(click);
  return true;
}

void WizardWnd::on_char_hook(wxKeyEvent& e) {
  if (e.GetKeyCode() == WXK_ESCAPE) {
    cancel();
    return;
  }
  // Only plain Enter; Enter with a modifier is passed on.
  if ((e.GetKeyCode() == WXK_RETURN || e.GetKeyCode() == WXK_NUMPAD_ENTER) && e.GetModifiers() == wxMOD_NONE) {
    // A focused button takes Enter itself (it is pressed); anywhere else Enter moves on.
    if (dynamic_cast<wxBitmapButton*>(FindFocus()) == nullptr) {
      press_default();
      return;
    }
  }
  // Every other key, and Enter on a focused picture button, goes on to normal handling.
  e.Skip();
}

int run_wizard_modal(wxWindow* parent, page_opener_fn open_page, std::function<void(int index)> on_page_shown) {
  WizardWnd wizard(parent, tr(L"WizardWnd|Settings Wizard"), std::move(open_page));
  wizard.on_page_shown = std::move(on_page_shown);
  // show_page(0) ran in the constructor before this callback was set, so page 0 is reported here
  // by hand.
  if (wizard.on_page_shown) wizard.on_page_shown(wizard.shown_page());
  int code = wxID_CANCEL;
  {
    // The scope is held only while ShowModal runs.
    ModalDialogScope scope;
    code = wizard.ShowModal();
  }
  // The code EndModal was given: wxID_OK after Finish stores, and wxID_CANCEL after cancel.
  return code;
}

}  // namespace Tray_Windows
