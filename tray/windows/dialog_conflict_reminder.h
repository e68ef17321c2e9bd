#pragma once
// The question at a first sign-in whose favourites differ from the account: three choices and
// Abort. The dialog only reports the choice (`result`); the sync controller acts on it.
#include <wx/dialog.h>
#include <wx/statbmp.h>

#include "tray/windows/common_bitmap_button.h"

namespace Tray_Windows {

enum : int { ID_CONFLICT_MERGE = 10017, ID_CONFLICT_SERVER = 10018, ID_CONFLICT_LOCAL = 10019 };

class DialogConflictReminder : public wxDialog {
public:
  DialogConflictReminder() = default;
  explicit DialogConflictReminder(const wxString& title);

  // 0 merge, 1 use server, 2 use local, 3 abort (also Escape and the close box).
  int result = 0;
  CommonBitmapButton* button(int i) const { return buttons_[i]; }

private:
  void create_controls();
  void on_choice(wxCommandEvent& e);
  void on_abort(wxCommandEvent& e);

  wxStaticBitmap* static_bitmap_ = nullptr;
  CommonBitmapButton* buttons_[3] = {nullptr, nullptr, nullptr};

  wxDECLARE_DYNAMIC_CLASS(DialogConflictReminder);
  wxDECLARE_EVENT_TABLE();
};

}  // namespace Tray_Windows
