#pragma once
// The setup wizard: three pages on full-size pictures (welcome, account, start-up). Nothing is
// stored unless it ends through Finish; Cancel and Escape end it with wxID_CANCEL (5101), Finish
// with wxID_OK (5100). With a sync controller, Finish signs in with the account and waits for the
// service's answer: only a sign-in that succeeds ends the wizard; a refusal (a wrong password, no
// service) shows on the account page with its reason and the wizard stays.
#include <wx/bitmap.h>
#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/panel.h>

#include <functional>
#include <vector>

#include "tray/app/sync_state.h"
#include "tray/windows/tool_tip.h"

class wxBitmapButton;
class wxStaticBitmap;
class wxHyperlinkCtrl;
class wxStaticText;
class wxTextCtrl;

namespace Tray_Windows {

enum WizardWndIds : int {
  ID_WIZARD_WND = 10030,
  ID_PAGE1_NEXT = 10031,
  ID_PAGE1_CANCEL = 5101,
  ID_PAGE2_USER = 10035,
  ID_PAGE2_NEXT = 10036,
  ID_PAGE2_CANCEL = 10037,
  ID_PAGE2_AUTO_LOGIN = 10038,
  ID_PAGE2_PASSWORD = 10041,
  ID_PAGE2_FORGOT_PASSWORD = 10042,
  ID_PAGE2_CREATE_ACCOUNT = 10043,
  ID_PAGE2_ADVANCED = 10044,
  ID_PAGE2_SERVICE = 10045,
  ID_PAGE3_AUTO_RUN = 10041,
  ID_PAGE3_FINISH = 10042,
  ID_PAGE_BACK = 10044,
};

// A page asks the wizard to go on, to cancel or to finish.
wxDECLARE_EVENT(EVT_WIZARD_WND_NEXT, wxNotifyEvent);
wxDECLARE_EVENT(EVT_WIZARD_WND_CANCEL, wxNotifyEvent);
wxDECLARE_EVENT(EVT_WIZARD_WND_FINISH, wxNotifyEvent);
wxDECLARE_EVENT(EVT_WIZARD_WND_BACK, wxNotifyEvent);

// Opens one of the program's web pages by number (the caller decides how).
using page_opener_fn = std::function<void(int page)>;

class WizardWndPage1 : public wxPanel {
public:
  explicit WizardWndPage1(wxWindow* parent);
  wxBitmapButton* next_button() const { return next_; }
  wxBitmapButton* cancel_button() const { return cancel_; }

private:
  void on_paint(wxPaintEvent& e);
  void on_init(wxInitDialogEvent& e);

  wxBitmapButton* next_ = nullptr;
  wxBitmapButton* cancel_ = nullptr;
  wxBitmap background_;
};

class WizardWndPage2 : public wxPanel {
public:
  WizardWndPage2(wxWindow* parent, page_opener_fn open_page);
  ~WizardWndPage2() override;

  // Reads the stored account and the auto sign-in switch; Next follows the check.
  bool TransferDataToWindow() override;
  // Stores the account and EnableAutoLogin when both rules pass; otherwise nothing.
  bool TransferDataFromWindow() override;
  // Both rules, with the marks and their tips; the result enables Next on every text change.
  bool Validate() override;

  wxTextCtrl* user_name() const { return user_; }
  wxTextCtrl* password() const { return password_; }
  wxBitmapButton* next_button() const { return next_; }
  wxBitmapButton* cancel_button() const { return cancel_; }
  wxBitmapButton* back_button() const { return back_; }
  wxBitmapButton* auto_login_button() const { return auto_login_; }
  wxBitmapButton* forgot_password_button() const { return forgot_; }
  wxBitmapButton* create_account_button() const { return create_; }
  wxStaticBitmap* user_mark() const { return user_mark_; }
  wxStaticBitmap* password_mark() const { return password_mark_; }
  bool auto_login() const { return auto_login_value_; }
  CToolTipBinder<CSimpleToolTipWnd>& user_tip() { return user_tip_; }
  CToolTipBinder<CSimpleToolTipWnd>& password_tip() { return password_tip_; }
  // Whether a mark shows the OK picture (for tests).
  bool user_mark_ok() const { return user_ok_; }
  bool password_mark_ok() const { return password_ok_; }
  // A field's mark shows only once the field was typed in or left (or held a stored value).
  bool user_touched() const { return user_touched_; }
  bool password_touched() const { return password_touched_; }
  // Why the last sign-in failed, below the fields; an empty text hides it.
  void show_failure(const wxString& text);
  wxStaticText* failure_text() const { return failure_; }
  // "Advanced" reveals the service field (shown at once when a service is stored).
  wxHyperlinkCtrl* advanced_link() const { return advanced_; }
  wxTextCtrl* service() const { return service_; }
  std::wstring service_address() const;

private:
  void on_text(wxCommandEvent& e);
  void on_leave_field(wxFocusEvent& e);
  void on_button(wxCommandEvent& e);
  void on_init(wxInitDialogEvent& e);
  void show_auto_login();
  void reveal_service();
  bool check_field(int code, const std::wstring& message, wxStaticBitmap* mark, CToolTipBinder<CSimpleToolTipWnd>& tip,
                   bool touched, bool& ok_shown);

  page_opener_fn open_page_;
  wxStaticBitmap* background_ = nullptr;
  wxTextCtrl* user_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  wxBitmapButton* next_ = nullptr;
  wxBitmapButton* cancel_ = nullptr;
  wxBitmapButton* back_ = nullptr;
  wxBitmapButton* auto_login_ = nullptr;
  wxBitmapButton* forgot_ = nullptr;
  wxBitmapButton* create_ = nullptr;
  wxStaticBitmap* user_mark_ = nullptr;
  wxStaticBitmap* password_mark_ = nullptr;
  wxStaticText* failure_ = nullptr;
  wxHyperlinkCtrl* advanced_ = nullptr;
  wxStaticText* service_label_ = nullptr;
  wxTextCtrl* service_ = nullptr;
  bool auto_login_value_ = false;
  bool user_ok_ = false;
  bool password_ok_ = false;
  bool user_touched_ = false;
  bool password_touched_ = false;
  bool loading_ = false;
  wxBitmap checked_, unchecked_, mark_ok_, mark_error_;
  CToolTipBinder<CSimpleToolTipWnd> user_tip_;
  CToolTipBinder<CSimpleToolTipWnd> password_tip_;
};

class WizardWndPage3 : public wxPanel {
public:
  explicit WizardWndPage3(wxWindow* parent);

  bool TransferDataToWindow() override { return true; }
  // Sets AutoStart and adds or removes the autostart entry to match.
  bool TransferDataFromWindow() override;

  wxBitmapButton* auto_run_button() const { return auto_run_; }
  wxBitmapButton* finish_button() const { return finish_; }
  wxBitmapButton* back_button() const { return back_; }
  bool auto_run() const { return auto_run_value_; }

private:
  void on_button(wxCommandEvent& e);
  void on_init(wxInitDialogEvent& e);
  void show_auto_run();

  wxStaticBitmap* background_ = nullptr;
  wxBitmapButton* auto_run_ = nullptr;
  wxBitmapButton* finish_ = nullptr;
  wxBitmapButton* back_ = nullptr;
  bool auto_run_value_ = false;
  wxBitmap checked_, unchecked_;
};

class WizardWnd : public wxDialog, public Tray_App::CtrlSyncState_CallbBack {
public:
  WizardWnd(wxWindow* parent, const wxString& title, page_opener_fn open_page = page_opener_fn());
  ~WizardWnd() override;

  // Shows the page of that index (nothing when it is shown already; -1 shown when out of range).
  void show_page(int index);
  int shown_page() const { return shown_; }

  WizardWndPage1* page1() const { return page1_; }
  WizardWndPage2* page2() const { return page2_; }
  WizardWndPage3* page3() const { return page3_; }

  // Told the index of every page the wizard shows.
  std::function<void(int index)> on_page_shown;

  // Finish was pressed and the service's answer is awaited.
  bool signing_in() const { return signing_in_; }

private:
  // The answer of the sign-in that Finish started.
  void state_changed() override;
  void stop_waiting();
  void store_and_end();
  void cancel();
  void on_next(wxNotifyEvent& e);
  void on_cancel(wxNotifyEvent& e);
  void on_finish(wxNotifyEvent& e);
  void on_back(wxNotifyEvent& e);
  void on_char_hook(wxKeyEvent& e);
  // Enter: the page's way on (Next, or Finish on the last page) when it is enabled.
  bool press_default();

  int shown_ = -1;
  bool signing_in_ = false;
  WizardWndPage1* page1_ = nullptr;
  WizardWndPage2* page2_ = nullptr;
  WizardWndPage3* page3_ = nullptr;
  std::vector<wxWindow*> pages_;
};

// A bitmap button that only draws its pictures: no border, background erasing suppressed. With
// the keyboard focus it shows its label picture with a focus frame drawn on its edge.
wxBitmapButton* picture_button(wxWindow* parent, int id, const wxPoint& pos, const wxBitmap& label);
// Changes a picture button's label picture, and its focus picture with it.
void set_button_picture(wxBitmapButton* button, const wxBitmap& label);
// The label picture with the focus frame.
wxBitmap focus_picture(const wxBitmap& label);

// Runs the wizard modally with the translated title "WizardWnd|Settings Wizard", counted in
// modal_dialog_count, and destroys it; its end code (wxID_OK after Finish, else wxID_CANCEL).
int run_wizard_modal(wxWindow* parent, page_opener_fn open_page = page_opener_fn(),
                     std::function<void(int index)> on_page_shown = nullptr);

// The program's default: opens the page's address with the desktop's opener.
void open_web_page(int page);

}  // namespace Tray_Windows
