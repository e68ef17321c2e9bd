/*
 * Binds checkbox, radio, choice, text and spin changes to one handler, which finds the window with
 * id wxID_APPLY in the control's top-level window and enables it.
 */
#include "tray/windows/apply_enabler.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>
#include <wx/window.h>

namespace Tray_Windows {

wxIMPLEMENT_DYNAMIC_CLASS(EvtHandlerEnableApplyButton, wxEvtHandler);

EvtHandlerEnableApplyButton::EvtHandlerEnableApplyButton() {
  Bind(wxEVT_CHECKBOX, &EvtHandlerEnableApplyButton::on_change, this);
  Bind(wxEVT_RADIOBUTTON, &EvtHandlerEnableApplyButton::on_change, this);
  Bind(wxEVT_CHOICE, &EvtHandlerEnableApplyButton::on_change, this);
  Bind(wxEVT_TEXT, &EvtHandlerEnableApplyButton::on_change, this);
  Bind(wxEVT_SPINCTRL, [this](wxSpinEvent& e) { on_change(e); });
}

void EvtHandlerEnableApplyButton::on_change(wxCommandEvent& e) {
  // An event object that is not a window enables nothing.
  auto* control = dynamic_cast<wxWindow*>(e.GetEventObject());
  if (control != nullptr) {
    if (wxWindow* top = wxGetTopLevelParent(control)) {
      if (wxWindow* apply = top->FindWindow(wxID_APPLY)) apply->Enable();
    }
  }
  // Skipped so that the control and its other handlers still get the change.
  e.Skip();
}

}  // namespace Tray_Windows
