#pragma once
// Pictures from the program's embedded resources, decoded with the toolkit's PNG handler.
#include <wx/bitmap.h>
#include <wx/bmpbuttn.h>
#include <wx/image.h>
#include <wx/string.h>

class wxTopLevelWindow;

namespace Tray_Windows {

// The resource of that name and type decoded as PNG; an invalid image when it is missing, empty
// or not decodable. Names and types are matched without regard to case.
wxImage load_resource_image(const wxString& name, const wxString& type = wxT("PNG"));

// base + "_" + code + "_PNG" upper-cased, code being the interface language when it is zh_CN and
// en_US for every other language; an invalid bitmap when it cannot be loaded.
wxBitmap load_localized_bitmap(const wxString& base);
// The resource name load_localized_bitmap uses for a base name and a language code.
wxString localized_resource_name(const wxString& base, const wxString& language_code);

// LOGO_16_PNG and LOGO_32_PNG as the window's icons; unchanged unless both load.
void set_product_icons(wxTopLevelWindow* window);

// Skins a bitmap button from the "NOTE_WND" pictures base_normal, base_hover, base_pressed and
// (with_disabled) base_disable; the button takes the size of the normal picture.
void skin_bitmap_button(wxBitmapButton* button, const wxString& base, bool with_disabled);

// Makes sure the image has an alpha channel (fully opaque where it had none).
void ensure_alpha(wxImage& image);

}  // namespace Tray_Windows
