#pragma once
// The settings window: General (sync status and account), Advanced (start-up, logging, language,
// update check) and About pages with OK, Cancel and Apply.
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/bookctrl.h>
#include <wx/timer.h>

#include <functional>
#include <vector>

#include "tray/app/sync_state.h"

class wxBitmap;
class wxButton;
class wxCheckBox;
class wxChoice;
class wxHyperlinkCtrl;
class wxStaticBoxSizer;
class wxNotebook;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;

namespace Tray_Windows {

enum OptionWndIds : int {
  ID_OPTION_WND = 10001,
  ID_NOTEBOOK = 10002,
  ID_PAGE_GENERAL = 10003,
  ID_PAGE_ADVANCED = 10004,
  ID_SYNC_NOW = 10005,
  ID_MANAGE_LINK = 10006,
  ID_USER_NAME = 10007,
  ID_PASSWORD = 10008,
  ID_AUTO_LOGIN = 10009,
  ID_FIND_PASSWORD = 10010,
  ID_CREATE_ACCOUNT = 10011,
  ID_AUTO_START = 10012,
  ID_ALLOW_LOG = 10013,
  ID_SHOW_LOG = 10014,
  ID_PAGE_ABOUT = 10023,
  ID_SHOW_WELCOME = 10033,
  ID_WEEKLY_UPDATE = 10034,
  ID_CHECK_NOW = 10039,
  ID_DELETE_EVERYWHERE = 10040,
  ID_PUT_BACK = 10041,
  ID_SERVICE = 10043,
};

// Message boxes of the window go through this (tests replace it): wxMessageBox's arguments and
// answer.
using message_box_fn = std::function<int(const wxString& text, const wxString& title, long style, wxWindow* parent)>;
void set_option_message_box(message_box_fn fn);

class OptionPage {
public:
  virtual ~OptionPage() = default;
  virtual void load() = 0;
  virtual bool check() = 0;
  virtual bool store() = 0;
};

class OptionWndGeneral : public wxPanel, public OptionPage, public Tray_App::CtrlSyncState_CallbBack {
public:
  explicit OptionWndGeneral(wxWindow* parent);
  ~OptionWndGeneral() override;

  void load() override;
  bool check() override;
  bool store() override;
  void state_changed() override;

  // The remaining-time text for a number of seconds ("N/A" when not above 0).
  static wxString remaining_text(long long seconds);

  wxTextCtrl* user_name() const { return user_; }
  wxTextCtrl* password() const { return password_; }
  // The service address ("host[:port]"; empty: the default service).
  wxTextCtrl* service() const { return service_; }
  wxButton* sync_now_button() const { return sync_now_; }
  wxStaticText* state_label() const { return state_text_; }
  wxStaticText* last_sync_label() const { return last_sync_; }
  wxStaticText* changed_label() const { return changed_; }
  wxStaticText* remain_label() const { return remain_; }
  // What the sync had to say (a failure's cause, a held sync's question), in its own row.
  wxStaticText* message_label() const { return message_; }
  // A sync held by the deletion guard: what it would delete (the message row) and the two answers.
  wxStaticText* held_label() const { return message_; }
  wxButton* delete_everywhere_button() const { return delete_everywhere_; }
  wxButton* put_back_button() const { return put_back_; }
  bool animating() const { return animation_timer_.IsRunning(); }

private:
  // The account rules with their message boxes; empty fields pass.
  bool check_account();
  void refresh_remaining();
  void on_sync_now(wxCommandEvent& e);
  void on_held_answer(wxCommandEvent& e);
  void on_text(wxCommandEvent& e);
  void on_timer(wxTimerEvent& e);

  wxStaticBitmap* state_picture_ = nullptr;
  wxStaticText* state_text_ = nullptr;
  wxStaticText* last_sync_ = nullptr;
  wxStaticText* changed_ = nullptr;
  wxStaticText* remain_ = nullptr;
  wxButton* sync_now_ = nullptr;
  wxHyperlinkCtrl* manage_ = nullptr;
  wxStaticBoxSizer* status_ = nullptr;
  wxBoxSizer* held_ = nullptr;
  wxStaticText* message_ = nullptr;
  wxString shown_message_;  // before wrapping
  wxButton* delete_everywhere_ = nullptr;
  wxButton* put_back_ = nullptr;
  wxTextCtrl* user_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  wxTextCtrl* service_ = nullptr;
  wxCheckBox* auto_login_ = nullptr;
  wxHyperlinkCtrl* find_password_ = nullptr;
  wxHyperlinkCtrl* create_account_ = nullptr;
  wxTimer animation_timer_, second_timer_;
  std::vector<wxBitmap> frames_;
  unsigned frame_ = 0;
  std::vector<wxBitmap> state_icons_;  // error, OK, no-login, pending
};

class OptionWndAdvanced : public wxPanel, public OptionPage {
public:
  explicit OptionWndAdvanced(wxWindow* parent);
  void load() override;
  bool check() override { return true; }
  bool store() override;

  wxCheckBox* auto_start() const { return auto_start_; }
  wxCheckBox* show_welcome() const { return show_welcome_; }
  wxCheckBox* allow_log() const { return allow_log_; }
  wxCheckBox* weekly_update() const { return weekly_; }
  wxChoice* language() const { return language_; }
  wxButton* check_now() const { return check_now_; }
  // The last store switched the catalogue to another language.
  bool language_switched() const { return language_switched_; }

private:
  void on_show_file(wxCommandEvent& e);
  void on_check_now(wxCommandEvent& e);

  wxCheckBox* auto_start_ = nullptr;
  wxCheckBox* show_welcome_ = nullptr;
  wxCheckBox* allow_log_ = nullptr;
  wxCheckBox* weekly_ = nullptr;
  wxChoice* language_ = nullptr;
  wxButton* check_now_ = nullptr;
  std::vector<std::wstring> codes_;  // of the choice's entries after "Auto"
  bool language_switched_ = false;
};

class OptionWndAbout : public wxPanel, public OptionPage {
public:
  explicit OptionWndAbout(wxWindow* parent);
  void load() override {}
  bool check() override { return true; }
  bool store() override { return true; }
};

class OptionWnd : public wxDialog {
public:
  explicit OptionWnd(wxWindow* parent);
  ~OptionWnd() override;

  // Called when the window closes (the program forgets its pointer).
  std::function<void()> on_closed;
  // Called after a successful apply (the welcome window refreshes, the main window retranslates).
  std::function<void()> on_applied;

  void select_page(int page_id);
  // Refits the height to the rows shown; the width stays.
  void fit_height();
  // Checks and stores every page; false when a check or a store failed.
  bool apply();

  wxNotebook* notebook() const { return notebook_; }
  OptionWndGeneral* general() const { return general_; }
  OptionWndAdvanced* advanced() const { return advanced_; }
  wxButton* apply_button() const { return apply_; }
  // The last apply switched the language (texts already shown are still in the old one).
  bool language_switched() const { return language_switched_; }

private:
  void on_init(wxInitDialogEvent& e);
  void on_ok(wxCommandEvent& e);
  void on_apply(wxCommandEvent& e);
  void on_cancel(wxCommandEvent& e);
  void on_close(wxCloseEvent& e);
  void on_page_changed(wxBookCtrlEvent& e);
  void on_report_timer(wxTimerEvent& e);
  void push_enablers(wxWindow* page);
  void pop_enablers();

  wxNotebook* notebook_ = nullptr;
  OptionWndGeneral* general_ = nullptr;
  OptionWndAdvanced* advanced_ = nullptr;
  OptionWndAbout* about_ = nullptr;
  wxButton* apply_ = nullptr;
  std::vector<wxWindow*> pushed_;
  bool closing_ = false;
  bool language_switched_ = false;
  wxTimer report_timer_;
  bool texts_reported_ = false;
};

}  // namespace Tray_Windows
