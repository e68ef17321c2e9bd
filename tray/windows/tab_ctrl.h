#pragma once
// A page window with shaped tabs along its bottom edge: the selected page fills the area above the
// tabs; a double click on a tab's label edits the label in place.
//
// Child windows cannot take a shape of their own here, so what lies outside the pages and the
// tabs is painted by `paint_background` (the owner's skin); the owner may bind the control's own
// mouse events, which arrive only from there.
#include <wx/bitmap.h>
#include <wx/region.h>
#include <wx/window.h>

#include <functional>
#include <utility>
#include <vector>

class wxTextCtrl;

namespace Tray_Windows {

class TabCtrl : public wxWindow {
public:
  explicit TabCtrl(wxWindow* parent, const wxString& name = wxT("panel"));

  // Ignored when the page has a tab already; otherwise the page moves into the control, gets a
  // tab labelled `text` and is selected.
  void add_tab(wxWindow* page, const wxString& text);
  void select_tab(wxWindow* page);
  // The label of the page's tab; empty when the page has none.
  wxString tab_text(wxWindow* page) const;
  void set_tab_text(wxWindow* page, const wxString& text);
  // The label editor in place of the page's tab label (what a double click on the label does).
  void begin_edit(wxWindow* page);

  wxWindow* selected() const { return selected_; }
  wxWindow* tab_window(wxWindow* page) const;
  size_t tab_count() const { return tabs_.size(); }
  int tab_height() const { return background_.GetHeight(); }
  wxTextCtrl* editor() const { return editor_; }
  const wxBitmap& tab_background() const { return background_; }
  // The label rectangle inside a tab.
  static wxRect label_rect() { return wxRect(20, 0, 160, 19); }
  // The shape of the tabs at their place (control coordinates) united with the page's rectangle.
  wxRegion shape() const;

  // Paints what lies behind window `w` (this control or one of its tabs) into its device context.
  std::function<void(wxDC& dc, wxWindow* w)> paint_background;

  void layout_tabs();

private:
  class TabButton;
  void on_size(wxSizeEvent& e);
  void on_paint(wxPaintEvent& e);
  void end_edit();

  std::vector<std::pair<wxWindow*, TabButton*>> tabs_;  // in the order they were added
  wxBitmap background_;
  wxColour label_colour_;
  wxRegion tab_shape_;  // of one tab, at (0, 0)
  wxWindow* selected_ = nullptr;
  wxTextCtrl* editor_ = nullptr;
  wxWindow* editing_ = nullptr;  // the page whose label is being edited
};

}  // namespace Tray_Windows
