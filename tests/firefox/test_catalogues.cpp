// The extension's message catalogues against its sources: both parse as JSON, hold the same
// messages with the same placeholders, every key the scripts, pages and manifest use is in both,
// none is left unused, and the Chinese texts are Chinese (no English but product names).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/account_rules.h"
#include "core/common/text.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const fs::path kExtension = RQ_EXTENSION_SOURCE;

json catalogue(const std::string& language) {
  return json::parse(read(kExtension / "_locales" / language / "messages.json"));
}

std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1].str());
  return out;
}

// The $NAME$ placeholders a message uses, in lower case as its "placeholders" names them.
std::set<std::string> used_placeholders(const std::string& message) {
  std::set<std::string> out;
  for (std::string name : matches(message, R"(\$([A-Za-z0-9_@]+)\$)")) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(name);
  }
  return out;
}

TEST(ExtensionCatalogues, ParseAndHoldTheSameMessagesWithTheSamePlaceholders) {
  json manifest;
  ASSERT_NO_THROW(manifest = json::parse(read(kExtension / "manifest.json")));
  ASSERT_TRUE(manifest.contains("default_locale"));
  const std::string fallback = manifest["default_locale"];
  json en, zh;
  ASSERT_NO_THROW(en = catalogue(fallback));
  ASSERT_NO_THROW(zh = catalogue("zh_CN"));
  std::set<std::string> en_keys, zh_keys;
  for (const auto& [key, m] : en.items()) en_keys.insert(key);
  for (const auto& [key, m] : zh.items()) zh_keys.insert(key);
  EXPECT_EQ(en_keys, zh_keys);
  for (const json* c : {&en, &zh})
    for (const auto& [key, m] : c->items()) {
      SCOPED_TRACE(key);
      EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9_]+")));  // what the browser accepts
      ASSERT_TRUE(m.contains("message") && m["message"].is_string());
      EXPECT_FALSE(m["message"].get<std::string>().empty());
      std::set<std::string> declared;
      if (m.contains("placeholders"))
        for (const auto& [name, p] : m["placeholders"].items()) {
          declared.insert(name);
          EXPECT_TRUE(std::regex_match(p.at("content").get<std::string>(), std::regex(R"(\$[1-9])")));
        }
      EXPECT_EQ(used_placeholders(m["message"]), declared);
      if (en.contains(key) && en[key].contains("placeholders") && zh.contains(key)) {
        EXPECT_EQ(en[key]["placeholders"], zh[key]["placeholders"]);
      }
    }
}

TEST(ExtensionCatalogues, EveryKeyTheExtensionUsesIsInBothAndNoneIsUnused) {
  const json en = catalogue("en"), zh = catalogue("zh_CN");
  std::string sources;
  std::set<std::string> used;
  for (const auto& entry : fs::directory_iterator(kExtension)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".js" && ext != ".html" && ext != ".json") continue;
    const std::string text = read(entry.path());
    sources += text;
    for (const char* pattern :
         {R"(rqT\(\s*"([^"]+)\")", R"(getMessage\(\s*"([^"]+)\")", R"(data-i18n="([^"]+)\")", R"(__MSG_([A-Za-z0-9_]+)__)",
          // the tables of phase and status texts name their keys
          R"re("((?:phase|status)[A-Z][A-Za-z]*)")re"})
      for (const std::string& key : matches(text, pattern)) used.insert(key);
  }
  // The host names the account rules' messages (message_id of check_account).
  for (const Core_Common::account_rule_t& rule : Core_Common::account_rules()) {
    used.insert(rule.id);
    sources += std::string("\"") + rule.id + "\"";
  }
  EXPECT_GT(used.size(), 20u);
  for (const std::string& key : used) {
    EXPECT_TRUE(en.contains(key)) << key;
    EXPECT_TRUE(zh.contains(key)) << key;
  }
  for (const auto& [key, m] : en.items())
    EXPECT_TRUE(sources.find("\"" + key + "\"") != std::string::npos || sources.find("__MSG_" + key + "__") != std::string::npos)
        << key << " is in the catalogue but nothing uses it";
}

// The translation in the tray program's catalogue of a key, from its source file.
std::string po_translation(const std::string& po, const std::string& key) {
  const std::string id = "msgid \"" + key + "\"\nmsgstr \"";
  const size_t at = po.find(id);
  if (at == std::string::npos) return std::string();
  const size_t start = at + id.size();
  return po.substr(start, po.find('"', start) - start);
}

// The options page words a refusal of the account rules as the tray program and the command do.
TEST(ExtensionCatalogues, AccountRuleMessagesAreTheTrayProgramsWords) {
  const json en = catalogue("en"), zh = catalogue("zh_CN");
  const std::string po = read(fs::path(RQ_SOURCE_DIR) / "tray/lang/zh_CN.po");
  ASSERT_FALSE(Core_Common::account_rules().empty());
  for (const Core_Common::account_rule_t& rule : Core_Common::account_rules()) {
    SCOPED_TRACE(rule.id);
    const std::string key = Core_Common::wide_to_utf8(rule.key);
    ASSERT_TRUE(en.contains(rule.id));
    ASSERT_TRUE(zh.contains(rule.id));
    EXPECT_EQ(en[rule.id]["message"], Core_Common::wide_to_utf8(Core_Common::account_rule_english(rule)));
    const std::string chinese = po_translation(po, key);
    EXPECT_FALSE(chinese.empty()) << key;
    EXPECT_EQ(zh[rule.id]["message"], chinese);
  }
}

TEST(ExtensionCatalogues, TheChineseTextsAreChinese) {
  const json zh = catalogue("zh_CN");
  const std::regex latin("[A-Za-z]+"), placeholder(R"(\$[A-Za-z0-9_@]+\$)");
  const std::string han_first = "\xE4\xB8\x80", han_last = "\xE9\xBF\xBF";  // U+4E00 .. U+9FFF in UTF-8
  for (const auto& [key, m] : zh.items()) {
    SCOPED_TRACE(key);
    const std::string text = std::regex_replace(m["message"].get<std::string>(), placeholder, "");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), latin); it != std::sregex_iterator(); ++it)
      EXPECT_TRUE(it->str() == "Ravenquill" || it->str() == "Firefox") << it->str();
    // At least one Chinese character (three UTF-8 bytes from U+4E00 to U+9FFF).
    bool han = false;
    for (size_t i = 0; i + 3 <= text.size() && !han; ++i) {
      const std::string c = text.substr(i, 3);
      han = c >= han_first && c <= han_last;
    }
    EXPECT_TRUE(han) << text;
  }
}

}  // namespace
