#pragma once
// A dialog that asks with a picture, a heading, a message and a column of large buttons; the
// return code is the id of the button clicked (15001, 15002, ...) or 5101 (Escape).
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <utility>
#include <vector>

#include "tray/windows/common_bitmap_button.h"

namespace Tray_Windows {

enum : int { ID_COMMON_BUTTON_DIALOG = 10061, ID_COMMON_BUTTON_FIRST = 15001 };

class CommonButtonDialog : public wxDialog {
public:
  CommonButtonDialog() = default;
  CommonButtonDialog(wxWindow* parent, const wxString& title, const wxSize& size);

  // Replaces the texts, the picture and the buttons (each: text and bitmap), then fits.
  void show_choices(const wxString& title, const wxBitmap& bitmap, const wxString& heading,
                    const wxString& message, const std::vector<std::pair<wxString, wxBitmap>>& buttons);
  // The text of the button last clicked without the padding; empty when there is none.
  wxString clicked_text() const;
  const std::vector<CommonBitmapButton*>& buttons() const { return buttons_; }

private:
  void on_button(wxCommandEvent& e);
  void on_char_hook(wxKeyEvent& e);

  wxStaticBitmap* bitmap_ = nullptr;
  wxStaticText* heading_ = nullptr;
  wxStaticText* message_ = nullptr;
  wxBoxSizer* button_column_ = nullptr;
  CommonBitmapButton* last_clicked_ = nullptr;
  std::vector<CommonBitmapButton*> buttons_;

  wxDECLARE_DYNAMIC_CLASS(CommonButtonDialog);
};

}  // namespace Tray_Windows
