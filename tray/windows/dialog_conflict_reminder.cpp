/*
 * Builds a question window with a row holding the product logo and a wrapped prompt, three
 * full-width picture buttons stacked under it, and an Abort button in a standard button row. Each
 * of the three buttons ends the dialog through on_choice, which records the choice as an index in
 * `result`. Abort records 3 and lets the toolkit close the dialog. Texts are translated when the
 * controls are built, and the button labels and pictures are set only after every control exists.
 */
#include "tray/windows/dialog_conflict_reminder.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <vector>

#include "tray/app/language.h"
#include "tray/windows/conflict_icons.xpm.h"
#include "tray/windows/images.h"

namespace Tray_Windows {
namespace {
wxString tr(const wchar_t* key) { return wxString(Tray_App::translate(key)); }
}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(DialogConflictReminder, wxDialog);

// The three choice buttons share one handler, which tells them apart by their id.
wxBEGIN_EVENT_TABLE(DialogConflictReminder, wxDialog)
  EVT_BUTTON(ID_CONFLICT_MERGE, DialogConflictReminder::on_choice)
  EVT_BUTTON(ID_CONFLICT_SERVER, DialogConflictReminder::on_choice)
  EVT_BUTTON(ID_CONFLICT_LOCAL, DialogConflictReminder::on_choice)
  EVT_BUTTON(wxID_CANCEL, DialogConflictReminder::on_abort)
wxEND_EVENT_TABLE()

DialogConflictReminder::DialogConflictReminder(const wxString& title) {
  // Set before Create so it holds from the start: command events from the buttons stop at this
  // dialog instead of travelling on to other windows.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  Create(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
         wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
  create_controls();
  // Sizes the dialog to what its sizer needs and makes that its minimum size.
  GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
}

void DialogConflictReminder::create_controls() {
  auto* column = new wxBoxSizer(wxVERTICAL);
  SetSizer(column);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  column->Add(row, 0, wxEXPAND | wxTOP, 5);
  static_bitmap_ = new wxStaticBitmap(this, wxID_STATIC, wxNullBitmap, wxDefaultPosition, wxDefaultSize, 0,
                                      wxT("staticBitmap"));
  row->Add(static_bitmap_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  auto* text = new wxStaticText(
      this, wxID_STATIC,
      tr(L"DialogConflictReminder|You local bookmarks has changed since last sign out. Please select merge mode:"),
      wxDefaultPosition, ConvertDialogToPixels(wxSize(180, 20)), 0, wxT("staticText"));
  // Wraps at the control's own width, so the prompt breaks into lines inside it instead of running
  // past it.
  text->Wrap(ConvertDialogToPixels(wxSize(180, 20)).GetWidth());
  row->Add(text, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  const int ids[3] = {ID_CONFLICT_MERGE, ID_CONFLICT_SERVER, ID_CONFLICT_LOCAL};
  const int height = ConvertDialogToPixels(wxSize(0, 32)).GetHeight();
  for (int i = 0; i < 3; ++i) {
    buttons_[i] = new CommonBitmapButton(this, ids[i], wxNullBitmap, wxDefaultPosition, wxSize(-1, height),
                                         wxT("button"));
    column->Add(buttons_[i], 0, wxEXPAND | wxALL, 5);
  }
  // Merge is the button Enter presses.
  buttons_[0]->SetDefault();

  auto* std_buttons = new wxStdDialogButtonSizer;
  std_buttons->AddButton(new wxButton(this, wxID_CANCEL, tr(L"DialogConflictReminder|&Abort")));
  std_buttons->Realize();
  column->Add(std_buttons, 0, wxEXPAND | wxALL, 5);

  const wxImage logo = load_resource_image(wxT("LOGO_32_PNG"));
  if (logo.IsOk()) static_bitmap_->SetBitmap(wxBitmap(logo));
  set_product_icons(this);

  std::vector<wxString> texts = {tr(L"DialogConflictReminder|Merge Local Bookmarks to Server(Recommend)"),
                                 tr(L"DialogConflictReminder|Use Server Bookmarks Replace Local"),
                                 tr(L"DialogConflictReminder|Use Local Boolmarks Replace Server")};
  pad_to_equal_width(this, texts);
  // In the same order as the ids, so buttons_[i] gets the picture for its own choice.
  const char* const* icons[3] = {conflict_merge_xpm, conflict_server_xpm, conflict_local_xpm};
  for (int i = 0; i < 3; ++i) {
    buttons_[i]->set_label_bitmap(wxBitmap(icons[i]));
    buttons_[i]->SetLabel(texts[i]);
  }
}

void DialogConflictReminder::on_choice(wxCommandEvent& e) {
  // The ids are consecutive, so the offset is the choice: ID_CONFLICT_SERVER gives 10018 - 10017 =
  // 1.
  result = e.GetId() - ID_CONFLICT_MERGE;
  EndDialog(wxID_CANCEL);
}

void DialogConflictReminder::on_abort(wxCommandEvent& e) {
  // Abort gets the one value no button id maps to.
  result = 3;
  e.Skip();  // the toolkit's own handling closes the dialog
}

}  // namespace Tray_Windows
