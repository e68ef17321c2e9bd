/*
 * Builds the welcome dialog as one fixed picture with four picture buttons placed over it at fixed
 * pixel positions. Every button click goes to on_button. on_button calls the optional callbacks,
 * or falls back to the modal wizard and the desktop's page opener, and flips the
 * ShowWelcomeAtStartup setting. show_switch redraws the switch from the stored value whenever it
 * may have changed. Escape and the close box both lead to on_close, which calls on_closed once and
 * then destroys the window.
 */
#include "tray/windows/welcome_wnd.h"

#include <wx/bmpbuttn.h>
#include <wx/statbmp.h>

#include "tray/app/language.h"
#include "tray/app/settings.h"
#include "tray/app/web_pages.h"
#include "tray/windows/images.h"
#include "tray/windows/wizard_wnd.h"

namespace Tray_Windows {

using namespace Tray_App;

namespace {

// Label, hover and pressed pictures.
wxBitmapButton* tab_button(wxWindow* parent, int id, const wxPoint& pos, const wxString& base) {
  // For base "wizard" this loads wizard_normal as the label, wizard_blur as the hover picture and
  // wizard_click as the pressed picture.
  wxBitmapButton* b = picture_button(parent, id, pos, load_localized_bitmap(base + wxT("_normal")));
  b->SetBitmapCurrent(load_localized_bitmap(base + wxT("_blur")));
  b->SetBitmapPressed(load_localized_bitmap(base + wxT("_click")));
  return b;
}

// False when there is no settings object, so the switch then shows unchecked and clicking it
// changes nothing.
bool show_at_startup() { return g_settings && g_settings->get_bool(Setting::ShowWelcomeAtStartup); }

}  // namespace

WelcomeWnd::WelcomeWnd(wxWindow* parent)
    : wxDialog(parent, ID_WELCOME_WND, wxString(translate(L"WelcomeWnd|Welcome to Ravenquill for IE")),
               wxDefaultPosition, wxSize(600, 400), wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL) {
  // Blocks the buttons' command events from travelling on to the parent window.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  checked_ = load_localized_bitmap(wxT("show_checked"));
  unchecked_ = load_localized_bitmap(wxT("show_unchecked"));
  picture_ = new wxStaticBitmap(this, wxID_STATIC, load_localized_bitmap(wxT("welcome")), wxPoint(0, 0),
                                wxSize(632, 425));
  // Not disabled: the toolkit draws a disabled picture faded, and a picture takes no input anyway.
  wizard_ = tab_button(this, ID_WELCOME_WIZARD, wxPoint(54, 85), wxT("wizard"));
  settings_ = tab_button(this, ID_WELCOME_SETTINGS, wxPoint(54, 133), wxT("settings"));
  help_ = tab_button(this, ID_WELCOME_HELP, wxPoint(54, 181), wxT("help"));
  show_ = picture_button(this, ID_WELCOME_SHOW_AT_STARTUP, wxPoint(45, 238), show_at_startup() ? checked_ : unchecked_);
  for (wxWindow* b : {static_cast<wxWindow*>(wizard_), static_cast<wxWindow*>(settings_),
                      static_cast<wxWindow*>(help_), static_cast<wxWindow*>(show_)})
    b->Show();
  set_product_icons(this);
  // The client area takes the picture's size, 632 by 425, in place of the 600 by 400 given to the
  // constructor.
  SetClientSize(picture_->GetSize());
  Centre();

  Bind(wxEVT_BUTTON, &WelcomeWnd::on_button, this);
  Bind(wxEVT_CHAR_HOOK, &WelcomeWnd::on_char_hook, this);
  Bind(wxEVT_CLOSE_WINDOW, &WelcomeWnd::on_close, this);
}

void WelcomeWnd::show_switch() {
  set_button_picture(show_, show_at_startup() ? checked_ : unchecked_);
}

void WelcomeWnd::on_button(wxCommandEvent& e) {
  switch (e.GetId()) {
    case ID_WELCOME_WIZARD: {
      // Hidden while the modal wizard runs, then shown and raised so it comes back in front.
      Hide();
      if (run_wizard) run_wizard();
      else run_wizard_modal(nullptr);
      // The wizard may have changed what the switch shows elsewhere; this window shows again.
      show_switch();
      Show();
      Raise();
      return;
    }
    case ID_WELCOME_SETTINGS:
      if (on_settings) on_settings();
      return;
    case ID_WELCOME_HELP:
      if (open_page) open_page(PageHelp);
      else open_web_page(PageHelp);
      return;
    case ID_WELCOME_SHOW_AT_STARTUP:
      // The new value is the opposite of the stored one, not of the picture on screen, so the two
      // cannot drift apart.
      if (g_settings) g_settings->set_bool(Setting::ShowWelcomeAtStartup, !show_at_startup());
      show_switch();
      return;
    // Other ids are skipped so that further handlers can still see them.
    default: e.Skip();
  }
}

void WelcomeWnd::on_char_hook(wxKeyEvent& e) {
  if (e.GetKeyCode() == WXK_ESCAPE) {
    // Close raises the close event, so Escape takes the same path as the close box.
    Close();
    return;
  }
  e.Skip();
}

void WelcomeWnd::on_close(wxCloseEvent&) {
  // A second close event that arrives while the window is being destroyed does nothing, so
  // on_closed runs only once.
  if (closing_) return;
  closing_ = true;
  if (on_closed) on_closed();
  // No Skip: the dialog's default close handling is replaced, and the window destroys itself.
  Destroy();
}

}  // namespace Tray_Windows
