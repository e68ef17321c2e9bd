// Language catalogue: the key rule, loading catalogues from the "lang" folder beside the program
// (or, installed, from the locale folder),
// fallbacks (base language, English), the operating system's language, the language list, and a
// zh_CN catalogue that covers every key in the tray program's sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <set>

#include "core/common/text.h"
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
TEST(LanguageCatalogue, ChineseCoversEveryKeyInTheSources) {
  std::set<std::string> keys;
  for (const char* area : {"tray", "tools", "core/sync", "core/common"}) {
    const std::filesystem::path src = std::filesystem::path(RQ_SOURCE_DIR) / area;
    for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
      const std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      for (const std::string& key : keys_in_source(read_text(e.path()))) keys.insert(key);
    }
  }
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
