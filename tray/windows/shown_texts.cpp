/*
 * Collects every visible text in a window tree, with its control and font, and writes the result
 * to the event report. walk goes depth first from the root and adds one entry per title, notebook
 * tab, choice entry, control label and tooltip. report_shown_texts frames these entries between
 * begin and end lines.
 */
#include "tray/windows/shown_texts.h"

#include <wx/bookctrl.h>
#include <wx/choice.h>
#include <wx/control.h>
#include <wx/nonownedwnd.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>
#include <wx/tooltip.h>

#include "tray/app/test_report.h"

namespace Tray_Windows {

namespace {

void add(std::vector<shown_text_t>& out, wxWindow* w, const wxString& what, const wxString& text) {
  if (text.empty()) return;
  // The place reads as class name, id and what, for example "wxNotebook 10002 tab 1"; windows
  // without class info are named "window".
  wxString where = w->GetClassInfo() ? wxString(w->GetClassInfo()->GetClassName()) : wxString(wxT("window"));
  where << wxT(" ") << w->GetId();
  if (!what.empty()) where << wxT(" ") << what;
  // The font is the native font description of the control, converted to UTF-8.
  out.push_back({where.ToStdWstring(), text.ToStdWstring(),
                 static_cast<const char*>(w->GetFont().GetNativeFontInfoDesc().utf8_str())});
}

void walk(std::vector<shown_text_t>& out, wxWindow* w, bool is_root) {
  // The root is walked even when hidden, so a window can be checked before it is shown.
  if (!is_root && !w->IsShown()) {
    // A notebook's pages count whether selected or not; other hidden children do not.
    auto* book = dynamic_cast<wxBookCtrlBase*>(w->GetParent());
    if (book == nullptr || book->FindPage(w) == wxNOT_FOUND) return;
  }
  if (auto* top = dynamic_cast<wxTopLevelWindow*>(w)) add(out, w, wxT("title"), top->GetTitle());
  if (auto* book = dynamic_cast<wxBookCtrlBase*>(w)) {
    for (size_t i = 0; i < book->GetPageCount(); ++i) add(out, w, wxString::Format(wxT("tab %zu"), i), book->GetPageText(i));
  } else if (auto* choice = dynamic_cast<wxChoice*>(w)) {
    for (unsigned i = 0; i < choice->GetCount(); ++i) add(out, w, wxString::Format(wxT("entry %u"), i), choice->GetString(i));
  } else if (dynamic_cast<wxTextCtrl*>(w) == nullptr) {
    if (auto* control = dynamic_cast<wxControl*>(w)) add(out, w, wxEmptyString, control->GetLabelText());
  }
  if (w->GetToolTip() != nullptr) add(out, w, wxT("tooltip"), w->GetToolTipText());
  // Children are walked in the order GetChildren gives, so the report order follows the window
  // tree.
  for (wxWindow* child : w->GetChildren()) {
    // Other top-level windows (dialogs owned by this one) are checked on their own.
    if (!dynamic_cast<wxTopLevelWindow*>(child)) walk(out, child, false);
  }
}

}  // namespace

std::vector<shown_text_t> collect_shown_texts(wxWindow* root) {
  std::vector<shown_text_t> out;
  if (root != nullptr) walk(out, root, true);
  return out;
}

void report_shown_texts(wxWindow* root, const std::string& which) {
  // When reporting is off, the tree is not walked at all.
  if (!Tray_App::report_enabled()) return;
  Tray_App::report_line("texts-begin " + which);
  for (const shown_text_t& t : collect_shown_texts(root)) {
    Tray_App::report_line("text " + std::string(wxString(t.where).utf8_str()) + "\t" + t.font + "\t" +
                          std::string(wxString(t.text).utf8_str()));
  }
  Tray_App::report_line("texts-end " + which);
}

}  // namespace Tray_Windows
