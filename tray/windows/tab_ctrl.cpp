/*
 * Provides a tab control whose pages fill the area above a row of shaped tab buttons along the
 * bottom. The constructor builds the tab bitmap once from three resource pieces: left, stretched
 * centre and right. The non-black pixels of that bitmap give both its mask and tab_shape_, which
 * shape() combines with the page area. select_tab shows one page, hides the previous one and lays
 * the tabs out. A double click on a label opens an inline editor, and end_edit writes its text
 * back on Enter or on focus loss.
 */
#include "tray/windows/tab_ctrl.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/textctrl.h>

#include <algorithm>

#include "tray/windows/images.h"

namespace Tray_Windows {

namespace {

// The step is smaller than the width, so neighbouring tabs overlap by 15 px; tabs start at x 40,
// 225, 410 and so on.
constexpr int kTabWidth = 200;
constexpr int kFirstTabX = 40;
constexpr int kTabStep = 185;

// A piece with its alpha turned into transparency at threshold 128 (drawn as black, which the
// shape leaves out).
wxImage tab_piece(const char* name) {
  // A failed load returns the invalid image unchanged, and callers check IsOk.
  wxImage image = load_resource_image(wxString::FromAscii(name), wxT("NOTE_WND"));
  if (!image.IsOk()) return image;
  if (image.HasAlpha()) {
    // Pixels with alpha below 128 become black, which the mask and outside() later treat as
    // transparent; the alpha channel is then dropped.
    for (int y = 0; y < image.GetHeight(); ++y)
      for (int x = 0; x < image.GetWidth(); ++x)
        if (image.GetAlpha(x, y) < 128) image.SetRGB(x, y, 0, 0, 0);
    image.ClearAlpha();
  }
  return image;
}

// Rows stop at the smaller of the two heights and columns outside the target are skipped, so a
// taller or wider piece is cut off.
void paste_rgb(wxImage& into, const wxImage& piece, int at_x) {
  for (int y = 0; y < std::min(into.GetHeight(), piece.GetHeight()); ++y)
    for (int x = 0; x < piece.GetWidth(); ++x)
      if (at_x + x >= 0 && at_x + x < into.GetWidth())
        into.SetRGB(at_x + x, y, piece.GetRed(x, y), piece.GetGreen(x, y), piece.GetBlue(x, y));
}

// Black within tolerance 128 lies outside.
bool outside(const wxImage& image, int x, int y) {
  // All three channels at or below 128 count as outside, so dark greys such as (100,100,100) fall
  // out of the shape too.
  return image.GetRed(x, y) <= 128 && image.GetGreen(x, y) <= 128 && image.GetBlue(x, y) <= 128;
}

}  // namespace

// One tab: the tab background drawn through its shape, with the label text in the label rectangle.
class TabCtrl::TabButton : public wxWindow {
public:
  // Each tab takes the size of the composed background, so all tabs share the same outline.
  TabButton(TabCtrl* owner, wxWindow* page, const wxString& text)
      : wxWindow(owner, wxID_ANY, wxDefaultPosition, owner->background_.GetSize(), wxBORDER_NONE, wxT("button")),
        owner_(owner),
        page_(page),
        text_(text) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &TabButton::on_paint, this);
    Bind(wxEVT_LEFT_DCLICK, &TabButton::on_dclick, this);
    Bind(wxEVT_LEFT_DOWN, &TabButton::on_down, this);
  }
  const wxString& text() const { return text_; }
  void set_text(const wxString& text) {
    text_ = text;
    Refresh();
  }
  void show_label(bool on) {
    label_shown_ = on;
    Refresh();
  }

private:
  void on_paint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    // The owner's hook paints first, so the masked-out corners of the tab show the owner's
    // drawing.
    if (owner_->paint_background) owner_->paint_background(dc, this);
    const wxBitmap& bg = owner_->background_;
    if (bg.IsOk()) dc.DrawBitmap(bg, 0, 0, true);
    // While the label is being edited, it is hidden so that only the editor shows there.
    if (!label_shown_) return;
    dc.SetFont(GetFont());
    dc.SetTextForeground(wxColour(0x1f, 0x2a, 0x44));
    dc.SetClippingRegion(label_rect());
    dc.DrawLabel(text_, label_rect(), wxALIGN_CENTER);
  }
  void on_dclick(wxMouseEvent& e) {
    // Only a double click inside the label rectangle starts editing; elsewhere on the tab it does
    // nothing extra.
    if (label_rect().Contains(e.GetPosition())) owner_->begin_edit(page_);
  }
  void on_down(wxMouseEvent& e) {
    owner_->select_tab(page_);
    // Skip lets the default mouse handling continue after selecting.
    e.Skip();
  }

  TabCtrl* owner_;
  wxWindow* page_;
  wxString text_;
  bool label_shown_ = true;
};

TabCtrl::TabCtrl(wxWindow* parent, const wxString& name)
    : wxWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE, name) {
  // Command events from the tabs and the editor stop here and do not travel up to the parent.
  SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  const wxImage left = tab_piece("NOTES_LABEL_BG_LEFT");
  const wxImage center = tab_piece("NOTES_LABEL_BG_CENTER");
  const wxImage right = tab_piece("NOTES_LABEL_BG_RIGHT");
  if (left.IsOk()) {
    // The tab starts all black, so any column not covered by a piece stays outside the shape.
    wxImage tab(kTabWidth, left.GetHeight());
    tab.SetRGB(wxRect(0, 0, kTabWidth, left.GetHeight()), 0, 0, 0);
    const int right_width = right.IsOk() ? right.GetWidth() : 0;
    if (center.IsOk()) {
      // The centre is stretched to fill the space between the pieces, but never below 1 px; with
      // left and right each 20 px wide it becomes 160 px at x 20. Its pixel (1,1) becomes the
      // editor's background colour.
      const int gap = std::max(1, kTabWidth - left.GetWidth() - right_width);
      paste_rgb(tab, center.Scale(gap, left.GetHeight()), left.GetWidth());
      label_colour_ = wxColour(center.GetRed(1, 1), center.GetGreen(1, 1), center.GetBlue(1, 1));
    }
    // Left and right are pasted after the centre, so they win wherever the pieces overlap.
    paste_rgb(tab, left, 0);
    if (right.IsOk()) paste_rgb(tab, right, kTabWidth - right_width);
    // The shape: the rows of pixels that are not black.
    for (int y = 0; y < tab.GetHeight(); ++y) {
      int x = 0;
      while (x < tab.GetWidth()) {
        while (x < tab.GetWidth() && outside(tab, x, y)) ++x;
        const int start = x;
        while (x < tab.GetWidth() && !outside(tab, x, y)) ++x;
        if (x > start) tab_shape_.Union(start, y, x - start, 1);
      }
    }
    // Black is the mask colour, so DrawBitmap with a mask leaves exactly the outside pixels
    // undrawn.
    tab.SetMaskColour(0, 0, 0);
    background_ = wxBitmap(tab);
  }
  editor_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                           wxBORDER_NONE | wxTE_CENTRE | wxTE_PROCESS_ENTER);
  editor_->Hide();
  // Losing focus commits the edit just as Enter does; Skip keeps the normal focus handling.
  editor_->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
    end_edit();
    e.Skip();
  });
  editor_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { end_edit(); });
  Bind(wxEVT_SIZE, &TabCtrl::on_size, this);
  Bind(wxEVT_PAINT, &TabCtrl::on_paint, this);
}

wxWindow* TabCtrl::tab_window(wxWindow* page) const {
  for (const auto& [p, tab] : tabs_)
    if (p == page) return tab;
  return nullptr;
}

void TabCtrl::add_tab(wxWindow* page, const wxString& text) {
  // A null page or a page that already has a tab is ignored, so each page appears at most once in
  // tabs_.
  if (page == nullptr || tab_window(page) != nullptr) return;
  if (page->GetParent() != this) page->Reparent(this);
  auto* tab = new TabButton(this, page, text);
  tab->SetFont(GetFont());
  tabs_.emplace_back(page, tab);
  // The page is hidden and then passed to select_tab, so each newly added page becomes the
  // selected one and the previous page is hidden.
  page->Hide();
  select_tab(page);
  layout_tabs();
}

void TabCtrl::select_tab(wxWindow* page) {
  // Selecting the page already shown, or a page without a tab, changes nothing.
  if (page == nullptr || page == selected_) return;
  wxWindow* tab = tab_window(page);
  if (tab == nullptr) return;
  page->Show();
  if (selected_) selected_->Hide();
  selected_ = page;
  // The page goes below its siblings and the tab above them, so the selected tab is drawn over the
  // neighbours it overlaps.
  page->Lower();
  tab->Raise();
  layout_tabs();
}

wxString TabCtrl::tab_text(wxWindow* page) const {
  for (const auto& [p, tab] : tabs_)
    if (p == page) return tab->text();
  return wxString();
}

void TabCtrl::set_tab_text(wxWindow* page, const wxString& text) {
  for (const auto& [p, tab] : tabs_)
    if (p == page) tab->set_text(text);
}

// The page is selected first, so the editor sits over a tab that is laid out and on top.
void TabCtrl::begin_edit(wxWindow* page) {
  TabButton* tab = nullptr;
  for (const auto& [p, t] : tabs_)
    if (p == page) tab = t;
  if (tab == nullptr) return;
  select_tab(page);
  editing_ = page;
  wxRect r = label_rect();
  // label_rect is relative to a tab, so it is moved by the tab's position into this window's
  // coordinates.
  r.Offset(tab->GetPosition());
  editor_->SetSize(r);
  editor_->SetValue(tab->text());
  editor_->SetBackgroundColour(label_colour_);
  tab->show_label(false);
  editor_->Show();
  editor_->Raise();
  editor_->SetFocus();
  editor_->SelectAll();
}

// editing_ is cleared before the editor is hidden, so a focus loss caused by hiding calls end_edit
// again and it returns at once.
void TabCtrl::end_edit() {
  if (editing_ == nullptr) return;
  wxWindow* page = editing_;
  editing_ = nullptr;
  editor_->Hide();
  for (const auto& [p, t] : tabs_)
    if (p == page) {
      // The edited text is taken as it stands, and an empty text is accepted.
      t->set_text(editor_->GetValue());
      t->show_label(true);
    }
}

void TabCtrl::layout_tabs() {
  const wxSize client = GetClientSize();
  const int h = tab_height();
  // The selected page fills the client area above the tab row, never going below zero height; with
  // a 400x300 client and tabs 30 px high, the page is 400x270 and the tabs sit at y 269.
  if (selected_) selected_->SetSize(0, 0, client.x, std::max(0, client.y - h));
  int x = kFirstTabX;
  for (const auto& [page, tab] : tabs_) {
    tab->SetSize(x, client.y - h - 1, kTabWidth, h);
    x += kTabStep;
  }
  Refresh(false);
}

// The shape must use the same tab positions as layout_tabs, or the outline and the drawn tabs
// would drift apart.
wxRegion TabCtrl::shape() const {
  const wxSize client = GetClientSize();
  // With no page selected, the whole client rectangle is returned.
  if (selected_ == nullptr) return wxRegion(0, 0, client.x, client.y);
  const int h = tab_height();
  wxRegion region(0, 0, client.x, std::max(0, client.y - h));
  for (size_t i = 0; i < tabs_.size(); ++i) {
    wxRegion one = tab_shape_;
    one.Offset(kFirstTabX + kTabStep * static_cast<int>(i), client.y - h - 1);
    region.Union(one);
  }
  return region;
}

void TabCtrl::on_size(wxSizeEvent& e) {
  layout_tabs();
  e.Skip();
}

// Only the background is painted here; the pages and tabs paint themselves.
void TabCtrl::on_paint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  if (paint_background) {
    paint_background(dc, this);
  } else {
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
  }
}

}  // namespace Tray_Windows
