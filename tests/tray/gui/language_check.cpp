/*
 * Checks that texts shown by the tray program are fully translated. The constructor reads a PO
 * catalogue into three sets: English source texts whose translation differs, Latin words the
 * translations themselves keep, and each sibling catalogue's name for its own language. check
 * normalises each shown text, reports it when it is still an English source or carries a Latin
 * word outside the allowed set, and separately asks Pango how many of its characters the given
 * font cannot draw. texts_from_report turns the text lines of an event report into the same
 * shown-text records, so a running program can be checked as well as a live window.
 */
#include "tests/tray/gui/language_check.h"

#include <pango/pangocairo.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/common/text.h"
#include "tray/app/language.h"

namespace rq_gui_test {

namespace {

// ASCII letters only; "é" or "ß" are not Latin here, so translated words with accents never count
// as leftover English.
bool latin(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// As shown: "&&" is "&", "&X" is "X"; a mnemonic kept in parentheses after a translation
// ("同步(&S)", shown "同步(S)") is no word of the text.
std::wstring normalised(const std::wstring& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    // "&&" yields one "&"; a lone "&" at the very end has no following character and is kept as it
    // is.
    if (text[i] == L'&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  for (size_t at = out.find(L'('); at != std::wstring::npos; at = out.find(L'(', at + 1)) {
    // "同步(&S)" first becomes "同步(S)" and then "同步"; only a single Latin letter in parentheses is
    // removed.
    if (at + 2 < out.size() && latin(out[at + 1]) && out[at + 2] == L')') out.erase(at, 3);
  }
  while (!out.empty() && out.back() == L' ') out.pop_back();  // padding to a column
  return out;
}

// An address or a host name ("https://...", "www.example.com", "a@b") is no word of a language.
bool is_address(const std::wstring& token) {
  if (token.find(L"://") != std::wstring::npos || token.find(L'@') != std::wstring::npos) return true;
  const size_t dot = token.find(L'.');
  return dot != std::wstring::npos && dot > 0 && dot + 1 < token.size() && latin(token[dot - 1]) && latin(token[dot + 1]);
}

std::vector<std::wstring> latin_words(const std::wstring& text) {
  std::vector<std::wstring> words;
  std::wistringstream tokens(text);
  for (std::wstring token; tokens >> token;) {
    if (is_address(token)) continue;
    // Tokens split into maximal runs of ASCII letters, so "don't" gives "don" and "t", and
    // "${COUNT}" gives "COUNT".
    for (size_t i = 0; i < token.size();) {
      if (!latin(token[i])) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < token.size() && latin(token[end])) ++end;
      words.push_back(token.substr(i, end - i));
      i = end;
    }
  }
  return words;
}

// A quoted PO string's contents, unescaped.
std::string po_string(const std::string& line) {
  const size_t open = line.find('"'), close = line.rfind('"');
  std::string out;
  if (open == std::string::npos || close <= open) return out;
  // Takes the text between the first and last quote; "\n" and "\t" become control characters and
  // any other escaped character stands for itself, so "\"" gives a quote. A line with a single
  // quote gives "".
  for (size_t i = open + 1; i < close; ++i) {
    if (line[i] == '\\' && i + 1 < close) {
      const char c = line[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += line[i];
    }
  }
  return out;
}

struct po_entry {
  std::string id, str;
};

std::vector<po_entry> read_po(const std::string& path) {
  std::ifstream in(path);
  std::vector<po_entry> entries;
  std::string* target = nullptr;
  // A line starting with a quote continues the last msgid or msgstr; any other line ends it.
  // "msgid_plural" and "msgstr[0]" do not match these prefixes, so plural entries keep an empty
  // translation.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("msgid ", 0) == 0) {
      entries.push_back({po_string(line), {}});
      target = &entries.back().id;
    } else if (line.rfind("msgstr ", 0) == 0 && !entries.empty()) {
      entries.back().str = po_string(line);
      target = &entries.back().str;
    } else if (!line.empty() && line[0] == '"' && target != nullptr) {
      *target += po_string(line);
    } else {
      target = nullptr;
    }
  }
  return entries;
}

}  // namespace

LanguageCheck::LanguageCheck(const std::string& po) {
  for (const po_entry& e : read_po(po)) {
    // Skips the PO header (empty msgid) and untranslated or plural entries.
    if (e.id.empty() || e.str.empty()) continue;
    const std::wstring english = normalised(Tray_App::apply_key_rule(Core_Common::utf8_to_wide(e.id)));
    const std::wstring shown = normalised(Tray_App::apply_key_rule(Core_Common::utf8_to_wide(e.str)));
    // A translation equal to its source is not taken as English left behind, since that language
    // keeps the text as it is.
    if (shown != english) english_.insert(english);
    // Markers ("${COUNT}") are replaced before a text is shown; they are no words of it.
    std::wstring words = shown;
    // The search restarts at the same position because erasing shifts the rest left; an unclosed
    // "${" removes everything up to the end.
    for (size_t at = words.find(L"${"); at != std::wstring::npos; at = words.find(L"${", at)) {
      const size_t end = words.find(L'}', at);
      words.erase(at, end == std::wstring::npos ? std::wstring::npos : end + 1 - at);
    }
    for (const std::wstring& word : latin_words(words)) allowed_.insert(word);
  }
  allowed_.insert(L"Ravenquill");
  // A text of product names alone ("Ravenquill") is the same in every language.
  for (auto it = english_.begin(); it != english_.end();) {
    const std::vector<std::wstring> words = latin_words(*it);
    // A text with no Latin words at all (for example "...") is not names-only and stays in
    // english_.
    bool names_only = !words.empty();
    for (const std::wstring& word : words) names_only = names_only && allowed_.count(word) != 0;
    it = names_only ? english_.erase(it) : std::next(it);
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overload keeps a missing folder from throwing. Every ".po" beside this one,
  // this one included, is matched by file stem to a row of the language table, and that
  // catalogue's translation of the row's name key becomes an own name.
  for (const auto& e : fs::directory_iterator(fs::path(po).parent_path(), ec)) {
    if (e.path().extension() != ".po") continue;
    const std::wstring code = Core_Common::utf8_to_wide(e.path().stem().string());
    for (const Tray_App::language_row_t& row : Tray_App::language_table()) {
      if (code != row.code) continue;
      const std::string key = Core_Common::wide_to_utf8(row.name_key);
      for (const po_entry& entry : read_po(e.path().string()))
        if (entry.id == key && !entry.str.empty()) own_names_.insert(normalised(Core_Common::utf8_to_wide(entry.str)));
    }
  }
}

std::vector<language_problem> LanguageCheck::check(const std::vector<Tray_Windows::shown_text_t>& texts) const {
  std::vector<language_problem> problems;
  for (const auto& t : texts) {
    const std::wstring text = normalised(t.text);
    // A language's name in itself skips the English and word checks, but the glyph check below
    // still applies to it.
    if (own_names_.count(text) == 0) {
      if (english_.count(text) != 0) problems.push_back({t.where, t.text, L"still its English source"});
      for (const std::wstring& word : latin_words(text)) {
        // Each occurrence of a word outside the allowed set is reported, so a word repeated in one
        // text is reported more than once.
        if (allowed_.count(word) == 0) problems.push_back({t.where, t.text, L"Latin word \"" + word + L"\""});
      }
    }
    // The glyph check runs on the raw text, mnemonic markers and padding included.
    if (const int missing = unknown_glyphs(t.text, t.font); missing > 0)
      problems.push_back({t.where, t.text, std::to_wstring(missing) + L" character(s) without a glyph in " +
                                               Core_Common::utf8_to_wide(t.font)});
  }
  return problems;
}

std::vector<language_problem> LanguageCheck::check(wxWindow* window) const {
  return check(Tray_Windows::collect_shown_texts(window));
}

int LanguageCheck::unknown_glyphs(const std::wstring& text, const std::string& font) {
  // A new context and layout are made per call and released below, so nothing is kept between
  // calls.
  PangoFontMap* map = pango_cairo_font_map_get_default();  // the process's own; not ours to free
  PangoContext* context = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* description = pango_font_description_from_string(font.c_str());
  pango_layout_set_font_description(layout, description);
  const std::string utf8 = Core_Common::wide_to_utf8(text);
  pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
  // Counts characters that neither the described font nor Pango's fallback fonts can draw.
  const int unknown = pango_layout_get_unknown_glyphs_count(layout);
  pango_font_description_free(description);
  g_object_unref(layout);
  g_object_unref(context);
  return unknown;
}

std::string LanguageCheck::describe(const std::vector<language_problem>& problems) {
  std::string out;
  for (const auto& p : problems)
    out += Core_Common::wide_to_utf8(p.where + L": \"" + p.text + L"\": " + p.problem) + "\n";
  return out;
}

std::vector<Tray_Windows::shown_text_t> texts_from_report(const std::string& report, const std::string& which) {
  std::vector<Tray_Windows::shown_text_t> texts;
  std::istringstream in(report);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "texts-begin " + which) {
      // A begin line clears what was gathered before, so only the last block with this name is
      // returned; a block with no end line still counts.
      texts.clear();
      inside = true;
    } else if (line == "texts-end " + which) {
      inside = false;
    } else if (inside && line.rfind("text ", 0) == 0) {
      // "text <where>\t<font>\t<text>"
      const size_t tab1 = line.find('\t'), tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
      // A text line without two tabs is skipped; the fields go into the record as where, text,
      // font, while the line holds where, font, text.
      if (tab2 == std::string::npos) continue;
      texts.push_back({Core_Common::utf8_to_wide(line.substr(5, tab1 - 5)), Core_Common::utf8_to_wide(line.substr(tab2 + 1)),
                       line.substr(tab1 + 1, tab2 - tab1 - 1)});
    }
  }
  return texts;
}

}  // namespace rq_gui_test
