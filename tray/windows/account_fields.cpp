/*
 * Fills the two shared account fields from the program's settings.
 */
#include "tray/windows/account_fields.h"

#include <wx/textctrl.h>

#include <string>

#include "tray/app/settings.h"

namespace Tray_Windows {

void show_stored_account(wxTextCtrl* user, wxTextCtrl* password) {
  std::wstring name, secret;
  // No settings object or no stored account clears both fields; ChangeValue raises no text event,
  // so the Apply enabler is not triggered.
  if (Tray_App::g_settings && Tray_App::g_settings->read_account(name, secret)) {
    user->ChangeValue(wxString(name));
    password->ChangeValue(wxString(secret));
  } else {
    user->ChangeValue(wxEmptyString);
    password->ChangeValue(wxEmptyString);
  }
}

}  // namespace Tray_Windows
