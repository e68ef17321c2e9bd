// Ravenquill_Tray: the tray program.
#include <wx/app.h>

#include "tray/app/gui/ravenquill_app.h"

int main(int argc, char** argv) {
  wxApp::SetInstance(new Tray_GUI::RavenquillApp);
  return wxEntry(argc, argv);
}
