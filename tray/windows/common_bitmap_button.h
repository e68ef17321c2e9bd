#pragma once
// A bitmap button that draws its own text next to its icon into each state's picture, so that the
// text sits in the picture (padding spaces included) and lines up with its neighbours.
#include <wx/bmpbuttn.h>

#include <vector>

namespace Tray_Windows {

class CommonBitmapButton : public wxBitmapButton {
public:
  CommonBitmapButton() = default;
  CommonBitmapButton(wxWindow* parent, wxWindowID id, const wxBitmap& label, const wxPoint& pos = wxDefaultPosition,
                     const wxSize& size = wxDefaultSize, const wxString& name = wxT("button"));

  void set_label_bitmap(const wxBitmap& b);
  void set_selected_bitmap(const wxBitmap& b);
  void set_disabled_bitmap(const wxBitmap& b);
  void set_focus_bitmap(const wxBitmap& b);
  void set_hover_bitmap(const wxBitmap& b);

  // The text drawn into the pictures (kept here: the toolkit would show a label of its own).
  void SetLabel(const wxString& text) override;
  wxString GetLabel() const override { return text_; }

  // The picture of one state: source bitmap and text composed (exposed for tests).
  wxBitmap compose(const wxBitmap& source, bool disabled_look) const;

private:
  void recompose();

  wxBitmap label_, selected_, focus_, disabled_, hover_;
  wxString text_;

  wxDECLARE_DYNAMIC_CLASS(CommonBitmapButton);
};

// Pads each text at its end with spaces so that all reach the widest one's width in the font of
// `window` (integer number of spaces).
void pad_to_equal_width(wxWindow* window, std::vector<wxString>& texts);

}  // namespace Tray_Windows
