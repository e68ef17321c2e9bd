#pragma once
// Checks that a window speaks a language other than English completely: no text still equal to
// its English source, no Latin word the catalogue's translations do not keep themselves (product
// names), and no character the text's own font cannot draw (Pango lays it out in that font).
// Works on a live window or on the texts a running program wrote to its event report.
#include <set>
#include <string>
#include <vector>

#include "tray/windows/shown_texts.h"

class wxWindow;

namespace rq_gui_test {

struct language_problem {
  std::wstring where, text, problem;
};

class LanguageCheck {
public:
  // po: the language's catalogue source (tray/lang/<code>.po): its keys give the English texts,
  // its translations the Latin words that may stay. The catalogues beside it give the names of
  // their languages in themselves, which the language list shows whatever the language.
  explicit LanguageCheck(const std::string& po);

  // A word that may appear besides those the translations keep.
  void allow_word(const std::wstring& word) { allowed_.insert(word); }

  std::vector<language_problem> check(const std::vector<Tray_Windows::shown_text_t>& texts) const;
  // Every text of the window and its children (Tray_Windows::collect_shown_texts).
  std::vector<language_problem> check(wxWindow* window) const;

  // Characters of the text that the font (a Pango font description) and its fallbacks lack.
  static int unknown_glyphs(const std::wstring& text, const std::string& font);
  // One line per problem, for a test's failure message.
  static std::string describe(const std::vector<language_problem>& problems);

  size_t english_texts() const { return english_.size(); }
  const std::set<std::wstring>& allowed_words() const { return allowed_; }

private:
  std::set<std::wstring> english_;  // source texts whose translation differs from them
  std::set<std::wstring> allowed_;
  std::set<std::wstring> own_names_;  // each catalogue's name of its own language, shown as such
};

// The texts of the last "texts-begin <which>" ... "texts-end <which>" block of an event report.
std::vector<Tray_Windows::shown_text_t> texts_from_report(const std::string& report, const std::string& which);

}  // namespace rq_gui_test
