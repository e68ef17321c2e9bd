// Language catalogue: the key rule, loading catalogues from the "lang" folder beside the program
// (or, installed, from the locale folder),
// fallbacks (base language, English), the operating system's language, the language list, and a
// zh_CN catalogue that covers every key in the tray program's sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <map>
#include <set>
#include <sstream>

#include "core/common/account_rules.h"
#include "core/common/text.h"
#include "core/wire_format/status_codes.h"
#include "tests/tray/tray_fixture.h"
#include "tray/app/language.h"
#include "tray/app/sync_state.h"

using namespace Tray_App;
using namespace rq_tray_test;
using Core_Common::utf8_to_wide;
using Core_Common::wide_to_utf8;

namespace {

const std::wstring kSyncOk = L"CtrlSyncState|Sync OK";
const std::wstring kSyncOkZh = L"\u540c\u6b65\u6210\u529f";  // 同步成功

std::filesystem::path built_lang_folder() { return std::filesystem::path(wide_to_utf8(default_lang_folder())); }

// A temporary "lang" folder holding only what a test puts there.
class LangFolderTest : public ::testing::Test {
protected:
  LangFolderTest() {
    char templ[] = "/tmp/rq-lang-XXXXXX";
    if (char* made = ::mkdtemp(templ)) root_ = made;
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env_.unset(v);
  }
  ~LangFolderTest() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  std::wstring folder() const { return utf8_to_wide(root_.string()); }
  void copy_built(const char* from, const char* to) {
    std::filesystem::copy_file(built_lang_folder() / from, root_ / to);
  }
  // Compiles a one-message catalogue with msgfmt.
  void compile(const char* code, const std::string& msgid, const std::string& msgstr) {
    const std::filesystem::path po = root_ / (std::string(code) + ".po");
    write_text(po, "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\nmsgid \"" + msgid +
                       "\"\nmsgstr \"" + msgstr + "\"\n");
    int status = -1;
    run_capture(std::string(RQ_MSGFMT) + " -o '" + (root_ / (std::string(code) + ".mo")).string() + "' '" +
                    po.string() + "' 2>&1",
                &status);
    ASSERT_EQ(status, 0);
  }

  std::filesystem::path root_;
  ScopedEnv env_;
};

}  // namespace

TEST(LanguageKeyRule, Table) {
  const std::pair<std::wstring, std::wstring> rows[] = {
      {L"CtrlSyncState|Sync OK", L"Sync OK"},
      {L"A_1|x|y", L"x|y"},                   // only the first bar ends the prefix
      {L"|leading bar", L"leading bar"},       // empty prefix
      {L"Section|", L""},
      {L"no prefix here", L"no prefix here"},  // space before any bar
      {L"a b|c", L"a b|c"},
      {L"Sec-tion|x", L"Sec-tion|x"},
      {L"\u540c\u6b65|x", L"\u540c\u6b65|x"},  // not ASCII
      {L"Plain", L"Plain"},
      {L"", L""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(apply_key_rule(in), out) << wide_to_utf8(in);
  EXPECT_EQ(replace_marker(L"${N} of ${N}, ${M}", L"${N}", L"12"), L"12 of 12, ${M}");
  EXPECT_EQ(replace_marker(L"${N}", L"${N}", L"${N}${N}"), L"${N}${N}");
}

TEST(LanguageTable, SixtyEightKnownRows) {
  const auto& table = language_table();
  ASSERT_EQ(table.size(), 68u);
  std::set<std::wstring> codes;
  for (const auto& row : table) {
    EXPECT_NE(row.toolkit_language, 0) << wide_to_utf8(row.code);
    EXPECT_EQ(std::wstring(row.name_key).rfind(L"LangName|", 0), 0u);
    codes.insert(row.code);
  }
  EXPECT_EQ(codes.size(), 68u);
  EXPECT_EQ(std::wstring(table[50].code), L"pt_BR");
  EXPECT_EQ(std::wstring(table[50].name_key), L"LangName|Portuguese (Brazilian)");
}

TEST(LanguageGlobal, WithoutAControllerTheEnglishPartIsShown) {
  ASSERT_EQ(g_language, nullptr);
  EXPECT_EQ(translate(kSyncOk), L"Sync OK");
}

TEST_F(LangFolderTest, BuiltCatalogueBesideTheProgramTranslates) {
  ASSERT_TRUE(std::filesystem::is_regular_file(built_lang_folder() / "zh_CN.mo")) << built_lang_folder();
  CtrlLanguage lang;  // default folder: "lang" beside this program
  EXPECT_EQ(lang.current_code(), L"en_US");
  EXPECT_EQ(translate(kSyncOk), L"Sync OK");
  ASSERT_TRUE(lang.set_language(L"zh_CN"));
  EXPECT_EQ(lang.current_code(), L"zh_CN");
  EXPECT_EQ(translate(kSyncOk), kSyncOkZh);
  EXPECT_EQ(CtrlSyncState::state_text(SyncOk), kSyncOkZh);
  // A key without a translation shows its English part.
  EXPECT_EQ(translate(L"CtrlSyncState|No such text"), L"No such text");
  EXPECT_EQ(translate(L""), L"");
  // A code the toolkit does not know keeps the loaded language.
  EXPECT_FALSE(lang.set_language(L"xx_NOPE"));
  EXPECT_EQ(translate(kSyncOk), kSyncOkZh);
  // A language without a catalogue keeps the loaded one too.
  EXPECT_FALSE(lang.set_language(L"de"));
  EXPECT_EQ(lang.current_code(), L"zh_CN");
  // English by code: back to the key's text.
  EXPECT_TRUE(lang.set_language(L"en_US"));
  EXPECT_EQ(translate(kSyncOk), L"Sync OK");
}

TEST_F(LangFolderTest, MissingCatalogueFallsBackToEnglish) {
  struct row_t {
    const char* what;
    std::wstring folder;
  };
  const row_t rows[] = {
      {"empty lang folder", folder()},
      {"no lang folder", folder() + L"/missing"},
  };
  for (const row_t& r : rows) {
    CtrlLanguage lang(r.folder);
    EXPECT_TRUE(lang.set_language(L"zh_CN")) << r.what;  // English chosen
    EXPECT_EQ(translate(kSyncOk), L"Sync OK") << r.what;
    EXPECT_EQ(lang.catalogue_file(L"zh_CN"), L"") << r.what;
    const auto list = lang.language_list();
    ASSERT_EQ(list.size(), 1u) << r.what;
    EXPECT_EQ(list[0].code, L"en_US");
    EXPECT_EQ(list[0].name, L"English");
  }
}

TEST_F(LangFolderTest, RegionalCodeLoadsTheBaseLanguageCatalogue) {
  copy_built("zh_CN.mo", "pt.mo");  // any valid catalogue under the base name
  CtrlLanguage lang(folder());
  EXPECT_EQ(lang.catalogue_file(L"pt_BR"), folder() + L"/pt.mo");
  EXPECT_EQ(lang.catalogue_file(L"pt"), folder() + L"/pt.mo");
  ASSERT_TRUE(lang.set_language(L"pt_BR"));
  EXPECT_EQ(lang.current_code(), L"pt_BR");
  EXPECT_EQ(translate(kSyncOk), kSyncOkZh);
  // A file for the full code wins over the base language's.
  compile("pt_BR", "CtrlSyncState|Sync OK", "Sincronizado");
  ASSERT_TRUE(lang.set_language(L"pt_BR"));
  EXPECT_EQ(translate(kSyncOk), L"Sincronizado");
  // A code is a file name, never a path.
  EXPECT_EQ(lang.catalogue_file(L"../pt"), L"");
  // The list offers the languages that have a catalogue (pt_BR through pt.mo), and English.
  std::vector<std::wstring> codes;
  for (const auto& e : lang.language_list()) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<std::wstring>{L"en_US", L"pt", L"pt_BR"}));
}

// An installed program has no "lang" folder beside it; it reads gettext's layout under the locale
// folder of its installation, whichever of the install folders it is in.
TEST_F(LangFolderTest, InstalledProgramsFindTheCataloguesInTheLocaleFolder) {
  namespace fs = std::filesystem;
  const fs::path prefix = root_ / "prefix";
  const fs::path locale = prefix / "share/locale";
  for (const char* code : {"zh_CN", "pt"}) {
    fs::create_directories(locale / code / "LC_MESSAGES");
    fs::copy_file(built_lang_folder() / "zh_CN.mo", locale / code / "LC_MESSAGES/ravenquill.mo");
  }
  fs::create_directories(root_ / "build/tools/lang");
  struct row_t {
    fs::path exe;
    fs::path folder;
    bool gettext_layout;
  };
  const row_t rows[] = {
      {prefix / "bin/ravenquill", locale, true},
      {prefix / "sbin/ravenquill-service", locale, true},
      {prefix / "lib/ravenquill/Ravenquill_Tray", locale, true},
      {root_ / "build/tools/ravenquill", root_ / "build/tools/lang", false},  // a build tree
      {root_ / "elsewhere/programs/tool", root_ / "elsewhere/share/locale", true},
  };
  for (const row_t& r : rows) {
    const catalogue_place_t place = catalogue_place_for(r.exe.string());
    EXPECT_EQ(place.folder, utf8_to_wide(r.folder.string())) << r.exe;
    EXPECT_EQ(place.gettext_layout, r.gettext_layout) << r.exe;
  }

  CtrlLanguage lang(catalogue_place_for((prefix / "lib/ravenquill/Ravenquill_Tray").string()));
  const std::wstring zh = utf8_to_wide((locale / "zh_CN/LC_MESSAGES/ravenquill.mo").string());
  EXPECT_EQ(lang.catalogue_file(L"zh_CN"), zh);
  EXPECT_EQ(lang.catalogue_file(L"pt_BR"), utf8_to_wide((locale / "pt/LC_MESSAGES/ravenquill.mo").string()));
  EXPECT_EQ(lang.catalogue_file(L"de"), L"");
  EXPECT_EQ(lang.catalogue_file(L"../zh_CN"), L"");
  ASSERT_TRUE(lang.set_language(L"zh_CN"));
  EXPECT_EQ(translate(kSyncOk), kSyncOkZh);
  std::vector<std::wstring> codes;
  for (const auto& e : lang.language_list()) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<std::wstring>{L"zh_CN", L"en_US", L"pt", L"pt_BR"}));
  // The flat layout in that folder is not read as gettext's.
  CtrlLanguage flat(catalogue_place_t{utf8_to_wide(locale.string()), false});
  EXPECT_EQ(flat.catalogue_file(L"zh_CN"), L"");
}

TEST_F(LangFolderTest, TranslationsFollowTheKeyRule) {
  compile("fr", "Sec|one", "Autre|un");
  CtrlLanguage lang(folder());
  ASSERT_TRUE(lang.set_language(L"fr"));
  EXPECT_EQ(translate(L"Sec|one"), L"un");
  compile("de", "Sec|one", "ein | zwei");
  ASSERT_TRUE(lang.set_language(L"de"));
  EXPECT_EQ(translate(L"Sec|one"), L"ein | zwei");
}

TEST_F(LangFolderTest, DamagedCatalogueIsNotLoaded) {
  write_text(root_ / "zh_CN.mo", "this is not a catalogue");
  CtrlLanguage lang(folder());
  EXPECT_TRUE(lang.set_language(L"zh_CN"));  // English
  EXPECT_EQ(lang.current_code(), L"en_US");
  EXPECT_EQ(translate(kSyncOk), L"Sync OK");
}

TEST_F(LangFolderTest, OperatingSystemLanguage) {
  struct row_t {
    std::vector<std::pair<const char*, const char*>> env;
    const wchar_t* code;
  };
  const row_t rows[] = {
      {{{"LANG", "zh_CN.UTF-8"}}, L"zh_cn"},
      {{{"LANG", "fr_CH.UTF-8"}}, L"fr"},          // no exact row: the language's row
      {{{"LANG", "pt_BR.UTF-8"}}, L"pt_br"},
      {{{"LANG", "sr_RS@latin"}}, L"sr"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, L"ja"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "ko_KR.UTF-8"}, {"LANGUAGE", "es_AR:es"}}, L"es_ar"},
      {{{"LANG", "C"}}, L"en_us"},
      {{{"LANG", "C.UTF-8"}}, L"en_us"},
      {{{"LANG", "xx_YY"}}, L"en_us"},
      {{}, L"en_us"},
  };
  for (const row_t& r : rows) {
    ScopedEnv env;
    for (const auto& [name, value] : r.env) env.set(name, value);
    CtrlLanguage lang(folder());
    EXPECT_EQ(lang.os_code(), r.code) << (r.env.empty() ? "" : r.env[0].second);
  }
  // An empty code means the operating system's language.
  copy_built("zh_CN.mo", "zh_CN.mo");
  env_.set("LANG", "zh_CN.UTF-8");
  CtrlLanguage lang(folder());
  ASSERT_TRUE(lang.set_language(L""));
  EXPECT_EQ(lang.current_code(), L"zh_CN");
  EXPECT_EQ(translate(kSyncOk), kSyncOkZh);
  // The override wins over the environment until cleared.
  lang.set_os_language_override(L"pt_BR");
  EXPECT_EQ(lang.os_code(), L"pt_br");
  lang.set_os_language_override(L"");
  EXPECT_EQ(lang.os_code(), L"zh_cn");
}

TEST_F(LangFolderTest, LanguageNamesAreTranslated) {
  copy_built("zh_CN.mo", "zh_CN.mo");
  CtrlLanguage lang(folder());
  ASSERT_TRUE(lang.set_language(L"zh_CN"));
  const auto list = lang.language_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].code, L"zh_CN");
  EXPECT_EQ(list[0].name, L"\u7b80\u4f53\u4e2d\u6587");  // 简体中文
  EXPECT_FALSE(list[0].description.empty());
  EXPECT_EQ(list[1].code, L"en_US");
}

// The "Section|text" string literals of a source file whose section starts with a capital letter.
// Comments are skipped: they may quote keys as examples.
static std::vector<std::string> keys_in_source(const std::string& text) {
  std::vector<std::string> keys;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
      continue;
    }
    if (text[i] == '\'') {  // a character literal such as '"'
      const size_t end = text.find('\'', i + (text.compare(i, 2, "'\\") == 0 ? 3 : 2));
      i = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::string literal;
    size_t j = i + 1;
    for (; j < text.size() && text[j] != '"' && text[j] != '\n'; ++j) {
      if (text[j] == '\\' && j + 1 < text.size()) literal.push_back(text[++j]);
      else literal.push_back(text[j]);
    }
    i = j + 1;
    size_t k = 0;
    if (literal.empty() || literal[0] < 'A' || literal[0] > 'Z') continue;
    while (k < literal.size() && (std::isalnum(static_cast<unsigned char>(literal[k])) || literal[k] == '_')) ++k;
    if (k < literal.size() && literal[k] == '|') keys.push_back(literal);
  }
  return keys;
}

// Every key written in the tray program's, the tools', the sync engine's and the core's common
// sources (the account rules) ("Section|text" literals whose section starts with a capital letter)
// has a Chinese translation, and the catalogue has nothing untranslated.
static std::set<std::string> keys_in_sources() {
  std::set<std::string> keys;
  for (const char* area : {"tray", "tools", "core/sync", "core/common"}) {
    const std::filesystem::path src = std::filesystem::path(RQ_SOURCE_DIR) / area;
    for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
      const std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      for (const std::string& key : keys_in_source(read_text(e.path()))) keys.insert(key);
    }
  }
  return keys;
}

TEST(LanguageCatalogue, ChineseCoversEveryKeyInTheSources) {
  const std::set<std::string> keys = keys_in_sources();
  ASSERT_GE(keys.size(), 90u);  // at least the 68 language names and the state and rule texts
  CtrlLanguage lang;
  ASSERT_TRUE(lang.set_language(L"zh_CN"));
  for (const std::string& key : keys) {
    const std::wstring k = utf8_to_wide(key);
    EXPECT_NE(translate(k), apply_key_rule(k)) << "no Chinese text for " << key;
  }
  int status = -1;
  const std::string stats = run_capture(std::string(RQ_MSGFMT) + " --check --statistics -o /dev/null '" +
                                            (std::filesystem::path(RQ_SOURCE_DIR) / "tray/lang/zh_CN.po").string() +
                                            "' 2>&1",
                                        &status);
  EXPECT_EQ(status, 0) << stats;
  EXPECT_EQ(stats.find("untranslated"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("fuzzy"), std::string::npos) << stats;
}

namespace {

std::filesystem::path po_file(const char* code) {
  return std::filesystem::path(RQ_SOURCE_DIR) / "tray/lang" / (std::string(code) + ".po");
}

// The keys of a catalogue source: its one-line msgids, unescaped (the header's empty one left out).
std::set<std::string> keys_in_po(const std::filesystem::path& po) {
  std::set<std::string> keys;
  std::istringstream in(read_text(po));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("msgid \"", 0) != 0 || line.size() < 8 || line.back() != '"') continue;
    std::string key;
    for (size_t i = 7; i + 1 < line.size(); ++i) {
      if (line[i] == '\\' && i + 2 < line.size()) ++i;
      key += line[i];
    }
    if (!key.empty()) keys.insert(key);
  }
  return keys;
}

// Every key the program may show: those in the sources and those the Chinese catalogue knows.
std::set<std::string> every_key() {
  std::set<std::string> keys = keys_in_sources();
  for (const std::string& k : keys_in_po(po_file("zh_CN"))) keys.insert(k);
  return keys;
}

// Whether word stands in text with no ASCII letter touching it on either side.
bool has_word(const std::wstring& text, const std::wstring& word) {
  auto letter = [](wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); };
  for (size_t at = text.find(word); at != std::wstring::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && letter(text[at - 1]);
    const bool after = at + word.size() < text.size() && letter(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

// The English catalogue gives every key, of the sources and of the other catalogues, its English,
// and passes gettext's checks.
TEST(LanguageCatalogue, EnglishCoversEveryKeyOfTheSourcesAndOfChinese) {
  const std::filesystem::path en_po = po_file("en_US");
  ASSERT_TRUE(std::filesystem::is_regular_file(en_po)) << en_po;
  const std::set<std::string> english_keys = keys_in_po(en_po);
  const std::set<std::string> keys = every_key();
  ASSERT_GE(keys.size(), 90u);
  for (const std::string& key : keys) EXPECT_EQ(english_keys.count(key), 1u) << "no English entry for " << key;
  for (const std::string& key : english_keys) EXPECT_EQ(keys.count(key), 1u) << "English for an unknown key: " << key;
  int status = -1;
  const std::string stats =
      run_capture(std::string(RQ_MSGFMT) + " --check --statistics -o /dev/null '" + en_po.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << stats;
  EXPECT_EQ(stats.find("untranslated"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("fuzzy"), std::string::npos) << stats;
  // The program reads the built catalogue: English as language shows its texts, never the keys'.
  CtrlLanguage lang;
  ASSERT_TRUE(lang.set_language(L"en_US"));
  EXPECT_EQ(translate(L"OptionWnd|Last Synchronize:"), L"Last Sync:");
  // The service and the browser host load no catalogue: their rule messages are the same English.
  for (const Core_Common::account_rule_t& rule : Core_Common::account_rules())
    EXPECT_EQ(Core_Common::account_rule_english(rule), translate(rule.key)) << Core_Common::wide_to_utf8(rule.key);
}

// What the program shows, in English and in Chinese, and what the sync engine writes to the log,
// holds none of the draft texts' mistakes and no name of a browser or system it does not run on.
TEST(LanguageCatalogue, ShownTextsHoldNoForbiddenWords) {
  const struct {
    const wchar_t* word;
    const char* why;
  } forbidden[] = {
      {L"IE", "a browser this program does not serve here"},
      {L"Internet Explorer", "a browser this program does not serve here"},
      {L"Windows", "not the system it runs on"},
      {L"Not sign in", "Not signed in"},
      {L"sure to", "Are you sure you want to ..."},
      {L"sign off", "sign out"},
      {L"You local", "Your"},
      {L"bookmarks has", "have"},
      {L"Boolmarks", "Bookmarks"},
      {L"Recommend", "Recommended"},
      {L"lastest", "latest"},
      {L"Ravenquill start", "starts"},
      {L"Last Synchronize", "Last Sync"},
      {L"Remain Time", "time left"},
      {L"unkown", "unknown"},
      {L"Loginned", "signed in"},
      {L"HomePage", "Home page"},
      {L"login your", "sign in to your"},
      {L"IE \u7248", "the IE edition"},  // "IE 版"
  };
  const std::set<std::string> keys = every_key();
  for (const wchar_t* code : {L"en_US", L"zh_CN"}) {
    CtrlLanguage lang;
    ASSERT_TRUE(lang.set_language(code));
    ASSERT_EQ(lang.current_code(), code);
    std::vector<std::pair<std::string, std::wstring>> shown;
    for (const std::string& key : keys) shown.emplace_back(key, translate(utf8_to_wide(key)));
    for (const auto& [key, text] : shown) {
      for (const auto& f : forbidden) {
        EXPECT_FALSE(has_word(text, f.word)) << wide_to_utf8(code) << ": \"" << wide_to_utf8(text) << "\" (" << key
                                             << ") says \"" << wide_to_utf8(f.word) << "\": " << f.why;
      }
    }
  }
  // The error category's words reach the activity log after a failed sync.
  const boost::system::error_category& category = Core_RavenquillClient::ravenquill_category();
  for (int value = -1; value <= 11; ++value) {
    const std::wstring message = utf8_to_wide(category.message(value));
    for (const auto& f : forbidden)
      EXPECT_FALSE(has_word(message, f.word)) << value << ": " << wide_to_utf8(message) << ": " << f.why;
  }
}

// Chinese names the account with one word, in the tray program, the command, the desktop files
// and the browser extension.
TEST(LanguageCatalogue, ChineseUsesOneWordForAccount) {
  namespace fs = std::filesystem;
  const fs::path root(RQ_SOURCE_DIR);
  const fs::path files[] = {
      root / "tray/lang/zh_CN.po",
      root / "firefox/extension/_locales/zh_CN/messages.json",
      root / "packaging/ravenquill.metainfo.xml.in",
      root / "tray/resources/ravenquill.desktop.in",
      root / "tray/resources/make_pictures.py",  // the texts drawn into the pictures
  };
  // 帐户, 账户, 帐号, 账号
  const std::string words[] = {"\xe5\xb8\x90\xe6\x88\xb7", "\xe8\xb4\xa6\xe6\x88\xb7", "\xe5\xb8\x90\xe5\x8f\xb7",
                               "\xe8\xb4\xa6\xe5\x8f\xb7"};
  std::map<std::string, std::vector<std::string>> used;  // word -> files
  for (const fs::path& f : files) {
    ASSERT_TRUE(fs::is_regular_file(f)) << f;
    const std::string text = read_text(f);
    for (const std::string& w : words)
      if (text.find(w) != std::string::npos) used[w].push_back(f.lexically_relative(root).string());
  }
  std::string seen;
  for (const auto& [word, where] : used) {
    seen += word + ":";
    for (const std::string& f : where) seen += " " + f;
    seen += "\n";
  }
  EXPECT_EQ(used.size(), 1u) << seen;
  ASSERT_FALSE(used.empty());
  EXPECT_EQ(used.begin()->second.size(), std::size(files)) << "every file speaks of the account\n" << seen;
}

// The language list names every language in itself, whatever the current language: a user who
// switched to a language they cannot read finds their own.
TEST_F(LangFolderTest, LanguageListNamesEachLanguageInItself) {
  copy_built("zh_CN.mo", "zh_CN.mo");
  copy_built("en_US.mo", "en_US.mo");
  for (const wchar_t* current : {L"en_US", L"zh_CN"}) {
    SCOPED_TRACE(wide_to_utf8(current));
    CtrlLanguage lang(folder());
    ASSERT_TRUE(lang.set_language(current));
    std::map<std::wstring, std::wstring> names;
    for (const auto& e : lang.language_list()) names[e.code] = e.name;
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[L"en_US"], L"English");
    EXPECT_EQ(names[L"zh_CN"], L"\u7b80\u4f53\u4e2d\u6587");  // 简体中文
  }
}

// English is proofread without any catalogue file (the program carries it), for every English
// variant, and stands in for a text another catalogue lacks.
TEST_F(LangFolderTest, WithoutAnyCatalogueFileEnglishIsProofread) {
  const std::wstring key = L"CtrlSyncState|Not sign in";
  CtrlLanguage lang(folder());
  EXPECT_EQ(translate(key), L"Not signed in");
  for (const wchar_t* code : {L"en_US", L"en_GB", L"zh_CN"}) {  // zh_CN: no file, so English
    EXPECT_TRUE(lang.set_language(code)) << wide_to_utf8(code);
    EXPECT_EQ(translate(key), L"Not signed in") << wide_to_utf8(code);
    EXPECT_EQ(translate(L"OptionWnd|Remain Time:"), L"Next Sync In:") << wide_to_utf8(code);
  }
  compile("zh_CN", "CtrlSyncState|Sync OK", "\xe5\x90\x8c\xe6\xad\xa5\xe6\x88\x90\xe5\x8a\x9f");
  ASSERT_TRUE(lang.set_language(L"zh_CN"));
  EXPECT_EQ(translate(kSyncOk), kSyncOkZh);
  EXPECT_EQ(translate(key), L"Not signed in");
  // A key no catalogue knows still shows its text after the bar.
  EXPECT_EQ(translate(L"CtrlSyncState|No such text"), L"No such text");
}
