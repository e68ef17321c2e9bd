/*
 * Puts the update check's question on a CommonButtonDialog and keeps the button the user picked.
 * create() chooses the owner (the main window, or the settings window while it is on screen) and
 * makes the dialog; show_choices fills it and writes its texts to the test report; show_modal runs
 * it and saves the clicked text; destroy ends it. dialog_ is the only link to the window. It is
 * cleared both by destroy() and by the wxEVT_DESTROY handler, which fires when the window goes
 * away along with its owner. Without create(), show_choices does nothing and show_modal returns
 * kDialogEscapeCode.
 */
#include "tray/app/gui/update_dialog.h"

#include <wx/artprov.h>

#include "tray/app/gui/ravenquill_app.h"
#include "tray/app/gui/main_wnd.h"
#include "tray/app/gui/taskbar_icon.h"
#include "tray/windows/option_wnd.h"
#include "tray/app/modal_count.h"
#include "tray/windows/common_button_dialog.h"
#include "tray/windows/images.h"
#include "tray/windows/shown_texts.h"

namespace Tray_GUI {

using namespace Tray_App;

namespace {

// Down into a tray, in the product's blue: the icon theme's arrow is a faint outline.
wxBitmap download_picture() {
  wxImage image(16, 16);
  // Every pixel starts fully transparent, so only the pixels that dot() paints are visible.
  image.InitAlpha();
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) image.SetAlpha(x, y, 0);
  auto dot = [&](int x, int y, unsigned char r, unsigned char g, unsigned char b) {
    image.SetRGB(x, y, r, g, b);
    image.SetAlpha(x, y, 255);
  };
  for (int y = 1; y <= 7; ++y)  // the shaft
    for (int x = 6; x <= 9; ++x) dot(x, y, 0x2f, 0x5d, 0x9e);
  for (int row = 0; row < 5; ++row)  // the head
    for (int x = 3 + row; x <= 12 - row; ++x) dot(x, 8 + row, 0x2f, 0x5d, 0x9e);
  for (int x = 1; x <= 14; ++x) dot(x, 14, 0x1f, 0x2a, 0x44);  // the tray
  // The tray's side walls at x 1 and x 14 rise from its bottom edge at y 14 up to y 11.
  for (int y = 11; y <= 14; ++y) {
    dot(1, y, 0x1f, 0x2a, 0x44);
    dot(14, y, 0x1f, 0x2a, 0x44);
  }
  return wxBitmap(image);
}

}  // namespace

wxBitmap update_button_picture(UpdatePicture picture) {
  // The drawn arrow is returned before the switch, so the switch's Update case only keeps the
  // default id.
  if (picture == UpdatePicture::Update) return download_picture();
  wxArtID id = wxART_TICK_MARK;
  switch (picture) {
    case UpdatePicture::Update: break;
    case UpdatePicture::Changelog: id = wxART_REPORT_VIEW; break;
    case UpdatePicture::Cancel: id = wxART_CROSS_MARK; break;
    case UpdatePicture::Ok: id = wxART_TICK_MARK; break;
  }
  wxBitmap b = wxArtProvider::GetBitmap(id, wxART_BUTTON, wxSize(16, 16));
  // Without an icon theme the product's small logo stands in.
  if (!b.IsOk()) b = wxBitmap(Tray_Windows::load_resource_image(wxT("LOGO_16_PNG")));
  return b;
}

UpdateDialog::~UpdateDialog() { destroy(); }

bool UpdateDialog::create() {
  RavenquillApp* app = RavenquillApp::get();
  MainWnd* main = app ? app->main_window() : nullptr;
  if (main == nullptr) return false;
  // A check asked for in the settings window answers over that window.
  wxWindow* owner = main;
  if (wxWindow* option = app->option_window(); option && option->IsShownOnScreen()) owner = option;
  // A dialog under a different owner is destroyed here and rebuilt under the new owner. A dialog
  // that is running modally is kept, even if its owner no longer matches.
  if (dialog_ != nullptr && dialog_->GetParent() != owner && !dialog_->IsModal()) destroy();
  if (dialog_ == nullptr) {
    dialog_ = new Tray_Windows::CommonButtonDialog(owner, wxT("CommonButtonDialog"), wxSize(400, 300));
    // The settings window takes it along when it closes.
    dialog_->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& e) {
      // Only the dialog itself clears the pointer; a destroy event for any other window leaves
      // dialog_ untouched.
      if (e.GetEventObject() == dialog_) dialog_ = nullptr;
      e.Skip();
    });
  }
  return true;
}

void UpdateDialog::show_choices(const std::wstring& title, const std::string& logo, const std::wstring& heading,
                                const std::wstring& message, const std::vector<update_button_t>& buttons) {
  if (dialog_ == nullptr) return;
  std::vector<std::pair<wxString, wxBitmap>> row;
  for (const auto& b : buttons) row.emplace_back(wxString(b.text), update_button_picture(b.picture));
  dialog_->show_choices(wxString(title), wxBitmap(Tray_Windows::load_resource_image(wxString::FromUTF8(logo.c_str()))),
                        wxString(heading), wxString(message), row);
  Tray_Windows::report_shown_texts(dialog_, "CommonButtonDialog");
  report(wxT("update-dialog ") + wxString(message));
}

bool UpdateDialog::is_shown() const { return dialog_ != nullptr && dialog_->IsShown(); }

int UpdateDialog::show_modal() {
  if (dialog_ == nullptr) return kDialogEscapeCode;
  // The local copy lets the code tell afterwards whether destroy() ran during the modal loop and
  // reset dialog_.
  Tray_Windows::CommonButtonDialog* running = dialog_;
  int code;
  {
    ModalDialogScope scope;
    code = running->ShowModal();
  }
  // destroy() during the run forgets the dialog; its text is gone with it.
  clicked_ = dialog_ == running ? running->clicked_text().ToStdWstring() : std::wstring();
  return code;
}

void UpdateDialog::destroy() {
  if (dialog_ == nullptr) return;
  Tray_Windows::CommonButtonDialog* d = dialog_;
  // dialog_ is cleared first, so that the destroy handler and a running show_modal both see that
  // the dialog is gone.
  dialog_ = nullptr;
  // A running modal loop is ended with the escape code, so ShowModal returns before the window is
  // destroyed.
  if (d->IsModal()) d->EndModal(kDialogEscapeCode);
  d->Destroy();
}

void DefaultBrowser::open_url(const std::wstring& url) { RavenquillTaskbarIcon::open_address(url); }

}  // namespace Tray_GUI
