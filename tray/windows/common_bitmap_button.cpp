/*
 * Builds each state's picture of a bitmap button by drawing the button's text beside that state's
 * source bitmap. The constructor and the setters keep the source bitmaps, and SetLabel redraws
 * every kept state through recompose, so a text change reaches all pictures. Until a text is set,
 * compose returns the source unchanged. pad_to_equal_width prepares the texts for a column of such
 * buttons.
 */
#include "tray/windows/common_bitmap_button.h"

#include <wx/dcmemory.h>
#include <wx/settings.h>

#include <algorithm>

namespace Tray_Windows {

wxIMPLEMENT_DYNAMIC_CLASS(CommonBitmapButton, wxBitmapButton);

CommonBitmapButton::CommonBitmapButton(wxWindow* parent, wxWindowID id, const wxBitmap& label, const wxPoint& pos,
                                       const wxSize& size, const wxString& name)
    : wxBitmapButton(parent, id, label, pos, size, wxBU_AUTODRAW, wxDefaultValidator, name) {
  label_ = label;
  if (label.IsOk()) {
    // The disabled source is a greyscale copy of the label; text_ is still empty here, so the
    // disabled picture is that copy unchanged.
    disabled_ = wxBitmap(label.ConvertToImage().ConvertToGreyscale(0.299, 0.587, 0.114));
    SetBitmapDisabled(compose(disabled_, true));
  }
}

wxBitmap CommonBitmapButton::compose(const wxBitmap& source, bool disabled_look) const {
  if (text_.empty()) return source;
  wxString text = text_;
  int accel = -1;
  // Only the first '&' is removed, and its index becomes the underlined character: "&Open" draws
  // "Open" with index 0 underlined.
  const size_t amp = text.find(wxT('&'));
  if (amp != wxString::npos) {
    text.erase(amp, 1);
    accel = static_cast<int>(amp);
  }
  wxMemoryDC measure;
  measure.SetFont(GetFont());
  wxCoord w = 0, h = 0;
  measure.GetTextExtent(text, &w, &h);
  int width = w, height = h;
  // With a bitmap, 4 pixels of gap and 5 of height are added: a 16x16 icon and text measuring
  // 40x13 give a 60x21 picture.
  if (source.IsOk()) {
    width = source.GetWidth() + w + 4;
    height = std::max<int>(h, source.GetHeight()) + 5;
  }
  // At least 1x1, so an empty measurement without a bitmap still makes a bitmap of valid size.
  wxBitmap out(std::max(width, 1), std::max(height, 1), 24);
  {
    wxMemoryDC dc(out);
    const wxColour background = GetBackgroundColour();
    dc.SetBackground(wxBrush(background));
    dc.Clear();
    dc.SetFont(GetFont());
    dc.SetTextForeground(disabled_look ? wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT) : GetForegroundColour());
    dc.DrawLabel(text, source.IsOk() ? source : wxNullBitmap, wxRect(0, 0, width, height),
                 wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL, accel);
  }
  wxImage image = out.ConvertToImage();
  const wxColour background = GetBackgroundColour();
  // Pixels in the background colour become transparent, and InitAlpha turns that mask into an
  // alpha channel.
  image.SetMaskColour(background.Red(), background.Green(), background.Blue());
  image.InitAlpha();
  return wxBitmap(image);
}

// Each setter keeps its source bitmap so that recompose can redraw it when the text changes later.
void CommonBitmapButton::set_label_bitmap(const wxBitmap& b) {
  label_ = b;
  SetBitmapLabel(compose(b, false));
}
void CommonBitmapButton::set_selected_bitmap(const wxBitmap& b) {
  selected_ = b;
  SetBitmapPressed(compose(b, false));
}
void CommonBitmapButton::set_disabled_bitmap(const wxBitmap& b) {
  disabled_ = b;
  SetBitmapDisabled(compose(b, true));
}
void CommonBitmapButton::set_focus_bitmap(const wxBitmap& b) {
  focus_ = b;
  SetBitmapFocus(compose(b, false));
}
void CommonBitmapButton::set_hover_bitmap(const wxBitmap& b) {
  hover_ = b;
  SetBitmapCurrent(compose(b, false));
}

void CommonBitmapButton::SetLabel(const wxString& text) {
  // An unchanged text skips redrawing every state's picture.
  if (text == text_) return;
  text_ = text;
  recompose();
  Refresh();
}

void CommonBitmapButton::recompose() {
  // A state without a source bitmap still shows the text when the label has none either.
  if (label_.IsOk() || !text_.empty()) SetBitmapLabel(compose(label_, false));
  if (selected_.IsOk()) SetBitmapPressed(compose(selected_, false));
  if (hover_.IsOk()) SetBitmapCurrent(compose(hover_, false));
  if (focus_.IsOk()) SetBitmapFocus(compose(focus_, false));
  if (disabled_.IsOk()) SetBitmapDisabled(compose(disabled_, true));
  InvalidateBestSize();
}

void pad_to_equal_width(wxWindow* window, std::vector<wxString>& texts) {
  wxCoord space = 0, h = 0;
  window->GetTextExtent(wxT(" "), &space, &h);
  // Without a measurable space width the texts stay unpadded; the division below needs it.
  if (space <= 0) return;
  std::vector<wxCoord> widths;
  wxCoord target = 0;
  for (const auto& t : texts) {
    wxCoord w = 0;
    window->GetTextExtent(t, &w, &h);
    widths.push_back(w);
    target = std::max(target, w);
  }
  // Integer division rounds down: with a 4-pixel space and widths 40 and 30, the shorter text gets
  // 2 spaces (8 pixels) and the widest gets none.
  for (size_t i = 0; i < texts.size(); ++i) texts[i].Append(wxT(' '), static_cast<size_t>((target - widths[i]) / space));
}

}  // namespace Tray_Windows
