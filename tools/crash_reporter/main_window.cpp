// The crash reporter on the desktop: a message box whose Yes opens the report folder. Without a
// display it falls back to the terminal.
#include <cstdlib>
#include <string>

#include <wx/app.h>
#include <wx/msgdlg.h>

#include "core/common/crash.h"
#include "tools/crash_reporter/crash_reporter.h"

namespace Ravenquill_CrashReporter {
namespace {

std::string g_program_file, g_folder;

class ReporterApp : public wxApp {
public:
  bool OnInit() override {
    wxMessageDialog dialog(nullptr, wxString::FromUTF8(report_message(g_program_file, g_folder)), "Ravenquill",
                           wxYES_NO | wxNO_DEFAULT | wxICON_ERROR);
    dialog.SetYesNoLabels("Open folder", "Close");
    if (dialog.ShowModal() == wxID_YES && !open_folder(g_folder))
      wxMessageBox("The folder could not be opened.", "Ravenquill", wxOK | wxICON_WARNING);
    shown = true;
    return false;  // nothing more to run
  }
  bool shown = false;
};

}  // namespace
}  // namespace Ravenquill_CrashReporter

wxIMPLEMENT_APP_NO_MAIN(Ravenquill_CrashReporter::ReporterApp);

int main(int argc, char** argv) {
  using namespace Ravenquill_CrashReporter;
  g_program_file = program_argument(argc, argv);
  g_folder = Core_Common::crash_folder();
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display && display[0]) || (wayland && wayland[0])) {
    wxApp::SetInstance(new ReporterApp);
    int wx_argc = 1;
    char* wx_argv[] = {argv[0], nullptr};
    wxEntry(wx_argc, wx_argv);
    auto* app = static_cast<ReporterApp*>(wxApp::GetInstance());
    if (app && app->shown) return 0;
  }
  return run_console(g_program_file, g_folder);
}
