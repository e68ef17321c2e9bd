/*
 * Finds pictures among the program's embedded resources and turns them into images, bitmaps and
 * window icons. load_resource_image is the one way in: the localized loader, the icon setter and
 * the button skinner all go through it, and each leaves its target unchanged when a picture does
 * not load.
 */
#include "tray/windows/images.h"

#include <wx/iconbndl.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/toplevel.h>

#include "tray/app/language.h"
#include "tray/resources/resources.h"

namespace Tray_Windows {

wxImage load_resource_image(const wxString& name, const wxString& type) {
  const Tray_Resources::resource_t* r =
      Tray_Resources::find_resource(std::string(type.utf8_str()), std::string(name.utf8_str()));
  if (r == nullptr) return wxImage();
  // The PNG handler is registered on first use, so callers need not set up image handlers
  // themselves.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  // Decoding reads straight from the resource's bytes.
  wxMemoryInputStream in(r->data, r->size);
  wxImage image;
  {
    wxLogNull quiet;  // a damaged picture is reported by the result, not by a message box
    if (!image.LoadFile(in, wxBITMAP_TYPE_PNG)) return wxImage();
  }
  return image;
}

wxString localized_resource_name(const wxString& base, const wxString& language_code) {
  // Any language other than zh_CN, compared without regard to case, falls back to en_US: base
  // "tip" with "zh_cn" gives "TIP_ZH_CN_PNG", and with "fr" gives "TIP_EN_US_PNG".
  const wxString code = language_code.CmpNoCase(wxT("zh_CN")) == 0 ? wxString(wxT("zh_CN")) : wxString(wxT("en_US"));
  return (base + wxT("_") + code + wxT("_PNG")).Upper();
}

wxBitmap load_localized_bitmap(const wxString& base) {
  // Without a language object the code is empty, and so it resolves to en_US.
  const std::wstring code = Tray_App::g_language ? Tray_App::g_language->current_code() : std::wstring();
  const wxImage image = load_resource_image(localized_resource_name(base, wxString(code)));
  return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

void set_product_icons(wxTopLevelWindow* window) {
  if (window == nullptr) return;
  const wxImage small = load_resource_image(wxT("LOGO_16_PNG"));
  const wxImage large = load_resource_image(wxT("LOGO_32_PNG"));
  // Both sizes or none, so the window never ends up with a single icon.
  if (!small.IsOk() || !large.IsOk()) return;
  wxIconBundle icons;
  wxIcon a, b;
  a.CopyFromBitmap(wxBitmap(small));
  b.CopyFromBitmap(wxBitmap(large));
  icons.AddIcon(a);
  icons.AddIcon(b);
  window->SetIcons(icons);
}

void ensure_alpha(wxImage& image) {
  if (image.IsOk() && !image.HasAlpha()) image.InitAlpha();
}

void skin_bitmap_button(wxBitmapButton* button, const wxString& base, bool with_disabled) {
  if (button == nullptr) return;
  auto load = [&](const wxString& suffix, wxBitmap& out) {
    wxImage image = load_resource_image(base + suffix, wxT("NOTE_WND"));
    if (!image.IsOk()) return false;
    ensure_alpha(image);
    out = wxBitmap(image);
    return true;
  };
  wxBitmap b;
  // Only the normal picture decides the button's size; a missing hover, pressed or disabled
  // picture leaves that state as it was.
  if (load(wxT("_normal"), b)) {
    button->SetBitmapLabel(b);
    button->SetSize(b.GetWidth(), b.GetHeight());
  }
  if (load(wxT("_hover"), b)) button->SetBitmapCurrent(b);
  if (load(wxT("_pressed"), b)) button->SetBitmapPressed(b);
  if (with_disabled && load(wxT("_disable"), b)) button->SetBitmapDisabled(b);
}

}  // namespace Tray_Windows
