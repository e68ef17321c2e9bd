#pragma once
// The message box and the file chooser as the program shows them: a box always carries the icon
// its style names (the desktop's own boxes leave it out), and a chooser always fits the screen's
// free area (the desktop's remembers a size that may be larger than the screen).
#include <wx/string.h>
#include <wx/window.h>

namespace Tray_Windows {

// wxMessageBox's arguments and answer (wxOK, wxYES, wxNO, wxCANCEL).
int show_message_box(const wxString& text, const wxString& caption, long style, wxWindow* parent = nullptr);

// wxFileSelector's arguments; the chosen path, or an empty text.
wxString choose_file(wxWindow* parent, const wxString& title, const wxString& default_name, const wxString& wildcard,
                     long style);

// The size a chooser gets on a screen whose free area is `free_area`: its own wish, at most 90 %
// of the free area each way.
wxSize fitted_chooser_size(const wxSize& wish, const wxSize& free_area);

}  // namespace Tray_Windows
