#pragma once
// The welcome window: a picture with four picture buttons: run the setup wizard again, open the
// settings, open the help page, and the switch for showing this window at start-up.
#include <wx/bitmap.h>
#include <wx/dialog.h>

#include <functional>

class wxBitmapButton;
class wxStaticBitmap;

namespace Tray_Windows {

enum WelcomeWndIds : int {
  ID_WELCOME_WND = 10016,
  ID_WELCOME_WIZARD = 10020,
  ID_WELCOME_SETTINGS = 10021,
  ID_WELCOME_HELP = 10022,
  ID_WELCOME_SHOW_AT_STARTUP = 10029,
};

class WelcomeWnd : public wxDialog {
public:
  explicit WelcomeWnd(wxWindow* parent);

  // Called when the window closes (close box or Escape); the window destroys itself afterwards.
  std::function<void()> on_closed;
  // Opens the settings (the program opens the option window on its General page).
  std::function<void()> on_settings;
  // Opens a web page by number; the desktop's opener unless set.
  std::function<void(int page)> open_page;
  // Runs the setup wizard modally and returns its end code; run_wizard_modal unless set.
  std::function<int()> run_wizard;

  wxBitmapButton* wizard_button() const { return wizard_; }
  wxBitmapButton* settings_button() const { return settings_; }
  wxBitmapButton* help_button() const { return help_; }
  wxBitmapButton* show_button() const { return show_; }
  wxStaticBitmap* picture() const { return picture_; }

  // Shows ShowWelcomeAtStartup as it is stored now (the settings window may have changed it).
  void show_switch();

private:
  void on_button(wxCommandEvent& e);
  void on_char_hook(wxKeyEvent& e);
  void on_close(wxCloseEvent& e);

  wxStaticBitmap* picture_ = nullptr;
  wxBitmapButton* wizard_ = nullptr;
  wxBitmapButton* settings_ = nullptr;
  wxBitmapButton* help_ = nullptr;
  wxBitmapButton* show_ = nullptr;
  wxBitmap checked_, unchecked_;
  bool closing_ = false;
};

}  // namespace Tray_Windows
