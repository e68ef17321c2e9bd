#pragma once
// Pushed onto the controls of a settings page: any change enables the Apply button (wxID_APPLY)
// of the control's top-level window; the event goes on to the control.
#include <wx/event.h>

namespace Tray_Windows {

class EvtHandlerEnableApplyButton : public wxEvtHandler {
public:
  EvtHandlerEnableApplyButton();

private:
  void on_change(wxCommandEvent& e);
  wxDECLARE_DYNAMIC_CLASS(EvtHandlerEnableApplyButton);
};

}  // namespace Tray_Windows
