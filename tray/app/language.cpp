/*
 * Translates text keys through gettext catalogues read by wxTranslations, one catalogue per
 * CtrlLanguageImpl. CtrlLanguage holds two of them: english_, loaded at construction from the
 * en_US file or else from the built-in bytes, and impl_, the chosen language. translate asks
 * impl_, then english_, then falls back to the key rule. set_language maps a code to the toolkit's
 * canonical name, finds its file with catalogue_file (exact code, then base language) and keeps
 * the previous catalogue when the new one cannot load. catalogue_place_for decides where the files
 * live relative to the executable.
 */
#include "tray/app/language.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <wx/intl.h>
#include <wx/log.h>
#include <wx/translation.h>

#include "core/common/text.h"

namespace Tray_App {

// Set by CtrlLanguage's constructor and cleared by its destructor; the free translate function
// reads it and uses the key rule while it is null.
CtrlLanguage* g_language = nullptr;

// en_US.mo as built (builtin_english.cpp, generated).
extern const unsigned char kBuiltInEnglish[];
extern const size_t kBuiltInEnglishSize;

namespace {

// wxTranslations picks among the languages its loader offers; each of our objects holds exactly
// one catalogue file, offered under a private name so that the toolkit's own language choices
// (message ids in English, base-language fallbacks) never skip or replace it.
const char kDomain[] = "ravenquill";
const char kOnlyLanguage[] = "rq-catalogue";

// One catalogue: a file, or bytes in memory when there is no path.
class one_file_loader : public wxTranslationsLoader {
public:
  explicit one_file_loader(const wxString& path) : path_(path) {}
  one_file_loader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString& lang) override {
    // Any other language wxTranslations asks about gets no catalogue, so only the private name can
    // ever load.
    if (lang != kOnlyLanguage) return nullptr;
    wxLogNull quiet;  // a bad file is reported by the result, never by a message box
    if (data_ != nullptr)
      return wxMsgCatalog::CreateFromData(
          wxScopedCharBuffer::CreateNonOwned(reinterpret_cast<const char*>(data_), size_), domain);
    return wxMsgCatalog::CreateFromFile(path_, domain);
  }
  wxArrayString GetAvailableTranslations(const wxString&) const override {
    wxArrayString a;
    a.Add(kOnlyLanguage);
    return a;
  }

private:
  wxString path_;
  // A non-null data_ selects the in-memory catalogue; the path constructor leaves it null.
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

wxString to_wx(const std::wstring& s) { return wxString(s.c_str()); }
std::wstring from_wx(const wxString& s) { return s.ToStdWstring(); }

bool file_exists(const std::wstring& path) {
  std::error_code ec;
  // The error_code form returns false for a missing or unreachable path instead of throwing.
  return std::filesystem::is_regular_file(std::filesystem::path(Core_Common::wide_to_utf8(path)), ec);
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

// The part before the first "_", lower-cased: "zh_CN" gives "zh", and "PT" without a "_" gives
// "pt".
std::wstring primary(const std::wstring& code) { return lower(code.substr(0, code.find(L'_'))); }

const wxLanguageInfo* find_info(const std::wstring& code) {
  // An empty code never reaches the toolkit lookup.
  if (code.empty()) return nullptr;
  return wxLocale::FindLanguageInfo(to_wx(code));
}

struct row_t {
  const wchar_t* code;
  const wchar_t* name_key;
};

// Full keys, so the catalogue check finds every one in the sources.
const row_t kRows[] = {
    {L"sq", L"LangName|Albanian"},
    {L"ar", L"LangName|Arabic"},
    {L"hy", L"LangName|Armenian"},
    {L"eu", L"LangName|Basque"},
    {L"bn", L"LangName|Bengali"},
    {L"bs", L"LangName|Bosnian"},
    {L"bg", L"LangName|Bulgarian"},
    {L"ca", L"LangName|Catalan"},
    {L"zh_CN", L"LangName|Chinese (Simplified)"},
    {L"zh_TW", L"LangName|Chinese (Traditional)"},
    {L"zh_HK", L"LangName|Chinese (Hongkong)"},
    {L"hr", L"LangName|Croatian"},
    {L"cs", L"LangName|Czech"},
    {L"da", L"LangName|Danish"},
    {L"nl", L"LangName|Dutch"},
    {L"en_US", L"LangName|English"},
    {L"en_GB", L"LangName|English (U.K.)"},
    {L"en_AU", L"LangName|English (Australia)"},
    {L"en_CA", L"LangName|English (Canada)"},
    {L"et", L"LangName|Estonian"},
    {L"fi", L"LangName|Finnish"},
    {L"fr", L"LangName|French"},
    {L"gl", L"LangName|Galician"},
    {L"ka", L"LangName|Georgian"},
    {L"de", L"LangName|German"},
    {L"el", L"LangName|Greek"},
    {L"gu", L"LangName|Gujarati"},
    {L"he", L"LangName|Hebrew"},
    {L"hi", L"LangName|Hindi"},
    {L"hu", L"LangName|Hungarian"},
    {L"is", L"LangName|Icelandic"},
    {L"id", L"LangName|Indonesian"},
    {L"it", L"LangName|Italian"},
    {L"ja", L"LangName|Japanese"},
    {L"jv", L"LangName|Javanese"},
    {L"kn", L"LangName|Kannada"},
    {L"kk", L"LangName|Kazakh"},
    {L"km", L"LangName|Khmer"},
    {L"ko", L"LangName|Korean"},
    {L"lv", L"LangName|Latvian"},
    {L"lt", L"LangName|Lithuanian"},
    {L"mk", L"LangName|Macedonian"},
    {L"ms", L"LangName|Malay"},
    {L"mn", L"LangName|Mongolian"},
    {L"ne", L"LangName|Nepali"},
    {L"nb", L"LangName|Norwegian (Bokmal)"},
    {L"oc", L"LangName|Occitan"},
    {L"fa", L"LangName|Persian"},
    {L"pl", L"LangName|Polish"},
    {L"pt", L"LangName|Portuguese"},
    {L"pt_BR", L"LangName|Portuguese (Brazilian)"},
    {L"ro", L"LangName|Romanian"},
    {L"ru", L"LangName|Russian"},
    {L"sr", L"LangName|Serbian"},
    {L"si", L"LangName|Sinhalese"},
    {L"sk", L"LangName|Slovak"},
    {L"sl", L"LangName|Slovenian"},
    {L"es", L"LangName|Spanish"},
    {L"es_AR", L"LangName|Spanish (Argentina)"},
    {L"sv", L"LangName|Swedish"},
    {L"ta", L"LangName|Tamil"},
    {L"te", L"LangName|Telugu"},
    {L"th", L"LangName|Thai"},
    {L"tr", L"LangName|Turkish"},
    {L"ug", L"LangName|Uighur"},
    {L"uk", L"LangName|Ukrainian"},
    {L"ur", L"LangName|Urdu"},
    {L"vi", L"LangName|Vietnamese"},
};

std::vector<language_row_t> build_table() {
  std::vector<language_row_t> rows;
  for (const row_t& r : kRows) {
    const wxLanguageInfo* info = find_info(r.code);
    // A code the toolkit does not know stays in the table as wxLANGUAGE_UNKNOWN; every user of the
    // table skips such rows.
    rows.push_back({info ? info->Language : wxLANGUAGE_UNKNOWN, r.code, r.name_key});
  }
  return rows;
}

// The first of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, LANG that is set, without
// encoding and modifier ("zh_CN.UTF-8" -> "zh_CN").
std::wstring environment_language() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    // The cuts run in order, so "de_DE.UTF-8@euro:fr" becomes "de_DE.UTF-8@euro", then "de_DE".
    s = s.substr(0, s.find(':'));
    s = s.substr(0, s.find('.'));
    s = s.substr(0, s.find('@'));
    for (char& c : s)
      if (c == '-') c = '_';
    // A value like ".UTF-8" leaves nothing and moves on to the next variable.
    if (s.empty()) continue;
    // LANGUAGE is ignored by gettext under the C locale; "C" and "POSIX" mean no language.
    if (s == "C" || s == "POSIX") return std::wstring();
    return Core_Common::utf8_to_wide(s);
  }
  return std::wstring();
}

}  // namespace

// --- key rule and helpers -------------------------------------------------------------------------

std::wstring apply_key_rule(const std::wstring& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    // "Menu|Open" gives "Open"; "Two words|x" stops at the space and is returned whole.
    if (c == L'|') return text.substr(i + 1);
    const bool word = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_';
    if (!word) break;
  }
  return text;
}

std::wstring translate(const std::wstring& key) {
  if (g_language != nullptr) return g_language->translate(key);
  return apply_key_rule(key);
}

const std::vector<language_row_t>& language_table() {
  // Built on the first call only; initialisation of a function-local static happens once even with
  // several threads.
  static const std::vector<language_row_t> table = build_table();
  return table;
}

std::wstring default_lang_folder() {
  std::error_code ec;
  // When the link cannot be read the folder is empty, and catalogue_file then finds nothing.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::wstring();
  return Core_Common::utf8_to_wide((exe.parent_path() / "lang").string());
}

catalogue_place_t catalogue_place_for(const std::string& exe) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(exe).parent_path();
  std::error_code ec;
  // A "lang" folder beside the program wins and uses the flat "<code>.mo" layout.
  if (fs::is_directory(dir / "lang", ec)) return {Core_Common::utf8_to_wide((dir / "lang").string()), false};
  // The install layout is compiled in relative to the prefix, so an installation moved with
  // "cmake --install --prefix" finds its own catalogues.
  fs::path prefix = dir.parent_path();
  for (const char* sub : {RQ_INSTALL_BINDIR, RQ_INSTALL_SBINDIR, RQ_INSTALL_PKGLIBDIR}) {
    fs::path at = dir;
    fs::path rel(sub);
    bool matches = true;
    // Compares the install subfolder's components, last first, with the trailing names of the
    // program's folder; for a subfolder "lib/app" and a program in "/opt/p/lib/app" it peels "app"
    // and "lib" and leaves "/opt/p".
    for (auto part = rel.end(); part != rel.begin();) {
      --part;
      // Empty components, as a trailing slash produces, are skipped.
      if (part->empty()) continue;
      if (at.filename() != *part) {
        matches = false;
        break;
      }
      at = at.parent_path();
    }
    // The first subfolder that matches gives the prefix; when none matches, the prefix stays the
    // folder above the program's.
    if (matches) {
      prefix = at;
      break;
    }
  }
  // This branch always reports gettext's layout.
  return {Core_Common::utf8_to_wide((prefix / RQ_INSTALL_LOCALEDIR).string()), true};
}

catalogue_place_t default_catalogue_place() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return catalogue_place_for(exe.string());
}

// --- one language -----------------------------------------------------------------------------------

CtrlLanguageImpl::CtrlLanguageImpl(int toolkit_language, const std::wstring& canonical)
    : language_(toolkit_language), canonical_(canonical) {}

CtrlLanguageImpl::~CtrlLanguageImpl() = default;

bool CtrlLanguageImpl::load_catalogue(const std::wstring& mo_path) {
  loaded_ = false;
  // Cleared before loading, so a failed load leaves the object without a catalogue instead of with
  // the earlier one.
  translations_.reset();
  if (mo_path.empty() || !file_exists(mo_path)) return false;
  // The loader's ownership passes to wxTranslations inside load.
  return load(new one_file_loader(to_wx(mo_path)));
}

bool CtrlLanguageImpl::load_built_in_english() {
  loaded_ = false;
  translations_.reset();
  return load(new one_file_loader(kBuiltInEnglish, kBuiltInEnglishSize));
}

bool CtrlLanguageImpl::load(wxTranslationsLoader* loader) {
  auto t = std::make_unique<wxTranslations>();
  // wxTranslations takes ownership of the loader here, also when loading fails below.
  t->SetLoader(loader);
  // The private name is the only language the loader offers, so this selects its one catalogue.
  t->SetLanguage(wxString(kOnlyLanguage));
  wxLogNull quiet;
  // translations_ and loaded_ change only on success; on failure the new object and its loader are
  // destroyed.
  if (!t->AddCatalog(kDomain) || !t->IsLoaded(kDomain)) return false;
  translations_ = std::move(t);
  loaded_ = true;
  return true;
}

bool CtrlLanguageImpl::lookup(const std::wstring& key, std::wstring* text) const {
  if (key.empty() || !translations_) return false;
  const wxString* s = translations_->GetTranslatedString(to_wx(key), kDomain);
  if (s == nullptr) return false;
  *text = apply_key_rule(from_wx(*s));
  return true;
}

std::wstring CtrlLanguageImpl::get_string(const std::wstring& key) const {
  if (key.empty()) return std::wstring();
  std::wstring text;
  return lookup(key, &text) ? text : apply_key_rule(key);
}

// --- the controller ---------------------------------------------------------------------------------

CtrlLanguage::CtrlLanguage(const std::wstring& lang_folder)
    : CtrlLanguage(lang_folder.empty() ? default_catalogue_place() : catalogue_place_t{lang_folder, false}) {}

CtrlLanguage::CtrlLanguage(const catalogue_place_t& place) : folder_(place.folder), gettext_layout_(place.gettext_layout) {
  g_language = this;
  // impl_ starts as English with no catalogue, so translate finds nothing in it and goes on to
  // english_.
  impl_ = std::make_unique<CtrlLanguageImpl>(wxLANGUAGE_ENGLISH_US, L"en_US");
  // The keys' own texts are drafts; the English catalogue (its file, else the built-in copy)
  // holds what is shown, also for keys another language's catalogue lacks.
  english_ = std::make_unique<CtrlLanguageImpl>(wxLANGUAGE_ENGLISH_US, L"en_US");
  // The built-in copy is used when the en_US file is missing or does not load.
  if (!english_->load_catalogue(catalogue_file(L"en_US"))) english_->load_built_in_english();
}

CtrlLanguage::~CtrlLanguage() {
  // Cleared only while it still points at this object, so destroying an older controller leaves a
  // newer one registered.
  if (g_language == this) g_language = nullptr;
}

std::wstring CtrlLanguage::translate(const std::wstring& key) const {
  if (key.empty()) return std::wstring();
  std::wstring text;
  if (impl_ && impl_->lookup(key, &text)) return text;
  if (english_ && english_->lookup(key, &text)) return text;
  return apply_key_rule(key);
}

std::wstring CtrlLanguage::catalogue_file(const std::wstring& code) const {
  if (code.empty() || folder_.empty()) return std::wstring();
  // A code is a file name, never a path.
  if (code.find(L'/') != std::wstring::npos || code.find(L"..") != std::wstring::npos) return std::wstring();
  auto file_of = [this](const std::wstring& c) {
    return gettext_layout_ ? folder_ + L"/" + c + L"/LC_MESSAGES/" + Core_Common::utf8_to_wide(kDomain) + L".mo"
                           : folder_ + L"/" + c + L".mo";
  };
  std::wstring path = file_of(code);
  if (file_exists(path)) return path;
  // "pt_BR" tries pt_BR's file first, then pt's.
  const size_t bar = code.find(L'_');
  if (bar != std::wstring::npos) {
    path = file_of(code.substr(0, bar));
    if (file_exists(path)) return path;
  }
  return std::wstring();
}

std::wstring CtrlLanguage::os_code() const {
  // The override, when set, replaces the environment entirely.
  const std::wstring wanted = override_.empty() ? environment_language() : override_;
  if (!wanted.empty()) {
    const wxLanguageInfo* info = find_info(wanted);
    const std::wstring canonical = info ? from_wx(info->CanonicalName) : wanted;
    std::wstring first_primary;
    for (const language_row_t& row : language_table()) {
      if (row.toolkit_language == wxLANGUAGE_UNKNOWN) continue;
      // Case-insensitive exact match returns the table code lower-cased: LANG=pt_BR.UTF-8 gives
      // "pt_br".
      if (lower(row.code) == lower(canonical)) return lower(row.code);
      if (first_primary.empty() && primary(row.code) == primary(canonical)) first_primary = row.code;
    }
    // Otherwise the first row of the same base language: "de_AT" gives "de", and "en_IE" gives
    // "en_us" because en_US is the first English row.
    if (!first_primary.empty()) return lower(first_primary);
  }
  return L"en_us";
}

bool CtrlLanguage::set_language(const std::wstring& code) {
  std::unique_ptr<CtrlLanguageImpl> previous;
  // A previous language is kept aside only when it had a catalogue; one without is simply
  // replaced.
  if (impl_ && impl_->catalogue_loaded()) previous = std::move(impl_);

  const wxLanguageInfo* target = nullptr;
  if (!code.empty()) {
    target = find_info(code);
    // An unknown code with a loaded language restores it and gives false; without one it falls
    // through to English below.
    if (target == nullptr && previous) {
      impl_ = std::move(previous);
      return false;
    }
  } else {
    target = find_info(os_code());
  }
  if (target == nullptr) target = wxLocale::GetLanguageInfo(wxLANGUAGE_ENGLISH_US);

  const std::wstring canonical = from_wx(target->CanonicalName);
  auto next = std::make_unique<CtrlLanguageImpl>(target->Language, canonical);
  // catalogue_file tries the exact canonical name, then its base language.
  if (next->load_catalogue(catalogue_file(canonical))) {
    impl_ = std::move(next);
    return true;
  }
  // The keys' texts are English: English needs no catalogue, so choosing it never keeps another
  // language.
  if (primary(canonical) == L"en") {
    impl_ = std::move(next);
    return true;
  }
  if (previous) {
    // The old catalogue is still in memory; keep it rather than read its file again.
    impl_ = std::move(previous);
    return false;
  }
  // No previous catalogue and no file for the chosen language: English, and true even when the
  // en_US file is missing too.
  impl_ = std::make_unique<CtrlLanguageImpl>(wxLANGUAGE_ENGLISH_US, L"en_US");
  impl_->load_catalogue(catalogue_file(L"en_US"));
  return true;
}

std::wstring CtrlLanguage::current_code() const {
  if (!impl_) return std::wstring();
  const int lang = impl_->toolkit_language();
  for (const language_row_t& row : language_table())
    if (row.toolkit_language == lang && lang != wxLANGUAGE_UNKNOWN) return row.code;
  // Then the first row of the same base language, for a canonical name that has no row of its own.
  const std::wstring prim = primary(impl_->canonical_name());
  for (const language_row_t& row : language_table())
    if (row.toolkit_language != wxLANGUAGE_UNKNOWN && primary(row.code) == prim) return row.code;
  return std::wstring();
}

std::vector<language_entry_t> CtrlLanguage::language_list() const {
  std::vector<language_entry_t> out;
  for (const language_row_t& row : language_table()) {
    if (row.toolkit_language == wxLANGUAGE_UNKNOWN) continue;
    const std::wstring code = row.code;
    // English is always listed; any other row only when its own or its base language's catalogue
    // file exists.
    if (code != L"en_US" && catalogue_file(code).empty()) continue;
    const wxLanguageInfo* info = wxLocale::GetLanguageInfo(row.toolkit_language);
    out.push_back({code, info ? from_wx(info->Description) : std::wstring(), own_name(row)});
  }
  return out;
}

std::wstring CtrlLanguage::own_name(const language_row_t& row) const {
  // Named in itself, so that a user who cannot read the current language still finds their own.
  std::wstring name;
  // A temporary object loads the row's catalogue on every call, so language_list reads one file
  // per listed row.
  CtrlLanguageImpl own(row.toolkit_language, row.code);
  if (own.load_catalogue(catalogue_file(row.code)) && own.lookup(row.name_key, &name)) return name;
  if (english_ && english_->lookup(row.name_key, &name)) return name;
  return apply_key_rule(row.name_key);
}

}  // namespace Tray_App
