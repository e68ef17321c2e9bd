#pragma once
// Every text a window shows the user, with the font it is drawn in: titles, labels, buttons,
// group boxes, links, notebook tabs, choice entries and tooltips. Text fields are left out (their
// text is the user's). Used to check a language from outside (tests and the event report).
#include <string>
#include <vector>

class wxWindow;

namespace Tray_Windows {

struct shown_text_t {
  std::wstring where;  // class name and id of the control (for example "wxStaticText 10027")
  std::wstring text;   // as shown: keyboard mnemonics ("&") removed
  std::string font;    // the control's font as a Pango font description ("Sans 10")
};

// The texts of the window and of every child shown within it; every page of a notebook counts,
// the selected one or not.
std::vector<shown_text_t> collect_shown_texts(wxWindow* root);

// The texts to the event report (see Tray_App::report_line): "texts-begin <which>", one line
// "text <where>\t<font>\t<text>" each, "texts-end <which>".
void report_shown_texts(wxWindow* root, const std::string& which);

}  // namespace Tray_Windows
