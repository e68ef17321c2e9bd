#pragma once
// Translation of language keys ("Section|English text") through gettext catalogues: one
// "<code>.mo" per language in the "lang" folder beside the program in a build tree, or
// "<code>/LC_MESSAGES/ravenquill.mo" under the installation's locale folder. Catalogues are read
// with wxTranslations from wxBase; no system locale is set. No wx type appears in this header.
#include <memory>
#include <string>
#include <vector>

#include "core/common/singleton.h"
#include "core/common/text.h"

class wxTranslations;
class wxTranslationsLoader;

namespace Tray_App {

// Every text the program shows goes through this: the current catalogue's translation with the
// key rule applied, or, without a catalogue or a translation, the key's text after "Section|".
std::wstring translate(const std::wstring& key);

// The key rule: when the text starts with ASCII letters, digits and "_" up to a "|", what follows
// the "|"; otherwise the text unchanged.
std::wstring apply_key_rule(const std::wstring& text);

// Replaces every "${NAME}" in text by value (the core's, for the tray program's texts).
using Core_Common::replace_marker;

struct language_row_t {
  int toolkit_language;     // wxLanguage of the code; 0 (wxLANGUAGE_UNKNOWN) when the toolkit lacks it
  const wchar_t* code;      // value of the setting Language and the catalogue's file name
  const wchar_t* name_key;  // "LangName|<English name>"
};

// The 68 languages the program knows, in display order.
const std::vector<language_row_t>& language_table();

struct language_entry_t {
  std::wstring code;
  std::wstring description;  // the toolkit's English description
  std::wstring name;         // the language's name in that language (its own catalogue's name key)
};

// Where the catalogues are: "<folder>/<code>.mo" (the build tree's "lang" folder) or, in gettext's
// layout, "<folder>/<code>/LC_MESSAGES/ravenquill.mo" (an installed program's locale folder).
struct catalogue_place_t {
  std::wstring folder;
  bool gettext_layout = false;
};

// The place for the program at exe (an absolute path): "lang" beside it when that folder exists,
// else "<prefix>/share/locale" of the installation it belongs to (the program in <prefix>/bin,
// <prefix>/sbin or <prefix>/lib/ravenquill; otherwise the folder above the program's own).
catalogue_place_t catalogue_place_for(const std::string& exe);

// catalogue_place_for the running executable (/proc/self/exe).
catalogue_place_t default_catalogue_place();

// One loaded language: its catalogue (if any) and its translations.
class CtrlLanguageImpl {
public:
  // canonical: the toolkit's canonical name of the language (for example "pt_BR").
  CtrlLanguageImpl(int toolkit_language, const std::wstring& canonical);
  ~CtrlLanguageImpl();
  CtrlLanguageImpl(const CtrlLanguageImpl&) = delete;
  CtrlLanguageImpl& operator=(const CtrlLanguageImpl&) = delete;

  // Loads the catalogue file (full path); false when it is missing or unreadable.
  bool load_catalogue(const std::wstring& mo_path);
  // Loads the English catalogue built into the program.
  bool load_built_in_english();
  bool catalogue_loaded() const { return loaded_; }
  int toolkit_language() const { return language_; }
  const std::wstring& canonical_name() const { return canonical_; }

  // The key rule applied to the catalogue's translation (or to the key itself).
  std::wstring get_string(const std::wstring& key) const;
  // The catalogue's translation with the key rule applied; false when it has none.
  bool lookup(const std::wstring& key, std::wstring* text) const;

private:
  bool load(wxTranslationsLoader* loader);  // takes the loader

  int language_;
  std::wstring canonical_;
  bool loaded_ = false;
  std::unique_ptr<wxTranslations> translations_;
};

// The language controller: the table, the operating system's language, the current language.
class CtrlLanguage : public Core_Common::Singleton<CtrlLanguage> {
public:
  // lang_folder: a folder of "<code>.mo" files; empty means default_catalogue_place().
  // Starts with English: the key texts through the English catalogue when there is one. Sets the
  // process-wide pointer g_language while it lives.
  explicit CtrlLanguage(const std::wstring& lang_folder = std::wstring());
  explicit CtrlLanguage(const catalogue_place_t& place);
  ~CtrlLanguage();
  CtrlLanguage(const CtrlLanguage&) = delete;
  CtrlLanguage& operator=(const CtrlLanguage&) = delete;

  // The current catalogue's text, else the English catalogue's, else the key's text after "|".
  std::wstring translate(const std::wstring& key) const;

  // Selects a language by code ("" = the operating system's); true when a catalogue of it or of
  // its base language was loaded, or English was chosen (English needs no catalogue). An unknown
  // code, or a language without a catalogue, keeps a loaded language and gives false; without a
  // loaded language it gives English and true.
  bool set_language(const std::wstring& code);
  // Table code of the current language; empty when none matches.
  std::wstring current_code() const;
  // The operating system's language as a lower-cased code (for example "zh_cn"); "en_us" when
  // nothing matches. Linux: LANGUAGE, LC_ALL, LC_MESSAGES, LANG, first one set.
  std::wstring os_code() const;
  // Rows whose catalogue exists, and English, each named in its own language.
  std::vector<language_entry_t> language_list() const;
  // The catalogue of code ("<folder>/<code>.mo", or "<folder>/<code>/LC_MESSAGES/ravenquill.mo"
  // in gettext's layout), else for "ll_RR" that of "ll", when the file exists; else empty.
  std::wstring catalogue_file(const std::wstring& code) const;
  const std::wstring& lang_folder() const { return folder_; }

  // Makes automatic detection pick this language code until the process ends ("" clears it).
  // The option window calls it when Ctrl is held while a language is chosen.
  void set_os_language_override(const std::wstring& code) { override_ = code; }

private:
  std::wstring own_name(const language_row_t& row) const;

  std::wstring folder_;
  bool gettext_layout_ = false;
  std::wstring override_;
  std::unique_ptr<CtrlLanguageImpl> impl_;
  std::unique_ptr<CtrlLanguageImpl> english_;  // en_US's catalogue file, else the built-in one
};

extern CtrlLanguage* g_language;

// "lang" in the folder of the running executable (/proc/self/exe).
std::wstring default_lang_folder();

}  // namespace Tray_App
