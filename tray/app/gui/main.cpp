// Ravenquill_Tray: the tray program.
#include <wx/app.h>

#include <cstring>
#include <iostream>

#include "tray/app/command_line.h"
#include "tray/app/gui/ravenquill_app.h"

int main(int argc, char** argv) {
  // Answered before the toolkit starts, so it needs no display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << "usage: Ravenquill_Tray [--tray | --exit | --reg | --unreg]\n"
                << Tray_App::command_line_help() << "  -h [ --help ]         this text\n";
      return 0;
    }
  }
  wxApp::SetInstance(new Tray_GUI::RavenquillApp);
  return wxEntry(argc, argv);
}
