/*
 * Lays out a bitmap, a bold heading and a message above an empty button column, and show_choices
 * fills them and rebuilds the buttons. A button click ends the modal loop with that button's id
 * and remembers the button; clicked_text reads it back with the padding trimmed. Escape ends the
 * loop with wxID_CANCEL.
 */
#include "tray/windows/common_button_dialog.h"

namespace Tray_Windows {

wxIMPLEMENT_DYNAMIC_CLASS(CommonButtonDialog, wxDialog);

CommonButtonDialog::CommonButtonDialog(wxWindow* parent, const wxString& title, const wxSize& size) {
  // Keeps command events from the buttons in the dialog instead of letting them propagate to the
  // parent.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  Create(parent, ID_COMMON_BUTTON_DIALOG, title, wxDefaultPosition, size,
         wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL | wxWANTS_CHARS);
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  column->Add(row, 0, wxEXPAND | wxALL, 10);
  bitmap_ = new wxStaticBitmap(this, wxID_STATIC, wxNullBitmap);
  row->Add(bitmap_, 0, wxALIGN_TOP | wxRIGHT, 10);
  auto* texts = new wxBoxSizer(wxVERTICAL);
  row->Add(texts, 1, wxEXPAND);
  heading_ = new wxStaticText(this, wxID_STATIC, wxT("Static text"));
  wxFont bold = GetFont();
  bold.SetWeight(wxFONTWEIGHT_BOLD);
  bold.SetPointSize(bold.GetPointSize() + 2);
  heading_->SetFont(bold);
  heading_->SetForegroundColour(wxColour(86, 100, 148));
  texts->Add(heading_, 0, wxBOTTOM, 5);
  message_ = new wxStaticText(this, wxID_STATIC, wxT("Static text"));
  texts->Add(message_, 0);
  button_column_ = new wxBoxSizer(wxVERTICAL);
  column->Add(button_column_, 0, wxEXPAND);
  SetSizer(column);
  column->SetSizeHints(this);
  Centre(wxBOTH);
  // Binds ids 15000 to 16000; buttons are numbered from 15001, so the range holds up to 1000 of
  // them.
  Bind(wxEVT_BUTTON, &CommonButtonDialog::on_button, this, ID_COMMON_BUTTON_FIRST - 1, 16000);
  Bind(wxEVT_CHAR_HOOK, &CommonButtonDialog::on_char_hook, this);
}

void CommonButtonDialog::show_choices(const wxString& title, const wxBitmap& bitmap, const wxString& heading,
                                      const wxString& message,
                                      const std::vector<std::pair<wxString, wxBitmap>>& buttons) {
  SetTitle(title);
  bitmap_->SetBitmap(bitmap);
  heading_->SetLabel(heading);
  message_->SetLabel(message);
  Layout();
  // Each old button is detached before it is destroyed, so the sizer keeps no pointer to it.
  for (auto* b : buttons_) {
    button_column_->Detach(b);
    b->Destroy();
  }
  buttons_.clear();
  last_clicked_ = nullptr;

  // Padded to equal widths: the texts line up as one column next to the bitmaps.
  std::vector<wxString> texts;
  for (const auto& entry : buttons) texts.push_back(entry.first);
  pad_to_equal_width(this, texts);
  for (size_t i = 0; i < buttons.size(); ++i) {
    auto* b = new CommonBitmapButton(this, ID_COMMON_BUTTON_FIRST + static_cast<int>(i), buttons[i].second);
    b->set_label_bitmap(buttons[i].second);
    b->SetLabel(texts[i]);
    button_column_->Add(b, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    buttons_.push_back(b);
  }
  // The first button is default and focused, and it counts as clicked until another is; Escape
  // leaves it so, and clicked_text then gives its text.
  if (!buttons_.empty()) {
    buttons_.front()->SetDefault();
    buttons_.front()->SetFocus();
    last_clicked_ = buttons_.front();
  }
  for (auto* b : buttons_) b->Show();
  // The size hints are recomputed because the new buttons change the minimum size.
  GetSizer()->SetSizeHints(this);
  Fit();
  // Over the window it belongs to; the program's hidden main window is no place to be centred on.
  if (GetParent() && GetParent()->IsShownOnScreen()) CentreOnParent();
  else CentreOnScreen();
}

wxString CommonButtonDialog::clicked_text() const {
  if (last_clicked_ == nullptr) return wxString();
  wxString t = last_clicked_->GetLabel();
  t.Trim(true);
  return t;
}

void CommonButtonDialog::on_button(wxCommandEvent& e) {
  // Ids outside 15000..16000 are passed on unhandled.
  if (e.GetId() < 15000 || e.GetId() > 16000) {
    e.Skip();
    return;
  }
  for (auto* b : buttons_)
    if (b->GetId() == e.GetId()) last_clicked_ = b;
  EndModal(e.GetId());
}

void CommonButtonDialog::on_char_hook(wxKeyEvent& e) {
  if (e.GetKeyCode() == WXK_ESCAPE) {
    EndModal(wxID_CANCEL);
    return;
  }
  e.Skip();
}

}  // namespace Tray_Windows
