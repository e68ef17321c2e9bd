#pragma once
// MainWnd: the hidden dialog that carries the tray icon and runs the program's close path.
#include <wx/dialog.h>

namespace Tray_GUI {

class RavenquillTaskbarIcon;

enum : int { ID_MAIN_WND = 10000 };

class MainWnd : public wxDialog {
public:
  MainWnd();
  ~MainWnd() override;

  RavenquillTaskbarIcon* taskbar_icon() const { return icon_; }

private:
  void on_close(wxCloseEvent& e);

  RavenquillTaskbarIcon* icon_ = nullptr;
  wxDECLARE_EVENT_TABLE();
};

}  // namespace Tray_GUI
