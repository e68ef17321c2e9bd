#pragma once
// The update check's question on the generic button dialog, and pages opened in the browser.
#include <wx/bitmap.h>

#include <string>
#include <vector>

#include "tray/app/auto_update.h"
#include "tray/app/web_pages.h"

namespace Tray_Windows {
class CommonButtonDialog;
}

namespace Tray_GUI {

// The picture of an update dialog's button.
wxBitmap update_button_picture(Tray_App::UpdatePicture picture);

class UpdateDialog : public Tray_App::InterfaceUpdateDialog {
public:
  ~UpdateDialog() override;
  bool create() override;
  void show_choices(const std::wstring& title, const std::string& logo, const std::wstring& heading,
                    const std::wstring& message, const std::vector<Tray_App::update_button_t>& buttons) override;
  bool is_shown() const override;
  int show_modal() override;
  std::wstring clicked_text() const override { return clicked_; }
  void destroy() override;

  Tray_Windows::CommonButtonDialog* dialog() const { return dialog_; }

private:
  Tray_Windows::CommonButtonDialog* dialog_ = nullptr;
  std::wstring clicked_;
};

// Opens addresses the way the tray menu does (the default browser, escaped form only).
class DefaultBrowser : public Tray_App::InterfaceBrowser {
public:
  void open_url(const std::wstring& url) override;
};

}  // namespace Tray_GUI
