/*
 * The hidden main dialog owns the taskbar icon for its lifetime. On close it runs the program's
 * shutdown: it removes the icon, closes the notes window, saves the settings, destroys itself and
 * ends the main loop.
 */
#include "tray/app/gui/main_wnd.h"

#include <wx/sizer.h>

#include "tray/app/gui/ravenquill_app.h"
#include "tray/app/gui/taskbar_icon.h"
#include "tray/app/language.h"
#include "tray/windows/images.h"

namespace Tray_GUI {

wxBEGIN_EVENT_TABLE(MainWnd, wxDialog)
  EVT_CLOSE(MainWnd::on_close)
wxEND_EVENT_TABLE()

MainWnd::MainWnd()
    : wxDialog(nullptr, ID_MAIN_WND, wxString(Tray_App::translate(L"MainWnd|Ravenquill")), wxDefaultPosition,
               wxSize(400, 300), wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL) {
  SetSizer(new wxBoxSizer(wxVERTICAL));
  Tray_Windows::set_product_icons(this);
  icon_ = new RavenquillTaskbarIcon;
  icon_->state_changed();
}

MainWnd::~MainWnd() { delete icon_; }

void MainWnd::on_close(wxCloseEvent&) {
  // Nulled after deletion so the destructor's delete does nothing more.
  delete icon_;
  icon_ = nullptr;
  RavenquillApp* app = RavenquillApp::get();
  if (app) app->close_notes_window();
  if (Tray_App::g_settings && !Tray_App::g_settings->save()) report(wxT("settings-save-failed"));
  else report(wxT("settings-saved"));
  Destroy();
  // Ending the main loop leads to the app's OnExit and its tear-down.
  if (app) app->ExitMainLoop();
}

}  // namespace Tray_GUI
