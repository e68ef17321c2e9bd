#pragma once
// The user-name and password fields that the option window and the setup wizard share.
class wxTextCtrl;

namespace Tray_Windows {

// Puts the stored account into the two fields without raising text events; empty fields when
// none is stored.
void show_stored_account(wxTextCtrl* user, wxTextCtrl* password);

}  // namespace Tray_Windows
