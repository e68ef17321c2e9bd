// Settings: the typed option store, the rules for an account, the stored account, the file
// (content, damaged input, atomic owner-only writing, read back by xmllint) and the activity log.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/common/key_settings.h"
#include "core/common/option.h"
#include "core/common/text.h"
#include "tests/tray/tray_fixture.h"
#include "tray/app/app_log.h"
#include "tray/app/settings.h"

using namespace Tray_App;
using namespace rq_tray_test;
using Core_Common::utf8_to_wide;
using Core_Common::wide_to_utf8;

namespace {

// Prefix the saved settings file must start with, checked with rfind(..., 0); it ends before "?>"
// so whatever else the declaration carries does not matter, and saved_file drops that whole first
// line.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"";

// Fixture giving the two files the settings code writes, both directly in config(); the log test
// later expects activity_log_path() to equal log_file().
class SettingsTest : public ConfigFolderTest {
protected:
  std::filesystem::path settings_file() const { return config() / "settings.xml"; }
  std::filesystem::path log_file() const { return config() / "ravenquill.log"; }
};

}  // namespace

// Codes as the table shows them: 0 accepted, 1 empty, 2 too long, 3 too short, 4 a character
// outside the allowed set, 5 a user name starting with a digit or underscore. Length is checked
// before characters: the 23-character row gets 2, not 4, and "ab-cd" as a password gets 3. Length
// counts bytes, so four ideographs (12 bytes) pass as a user name and seven (21) are too long.
TEST(SettingsRules, UserNameAndPasswordCodes) {
  struct row_t {
    std::wstring text;
    int user_code;
    int password_code;
  };
  const row_t rows[] = {
      {L"", 1, 1},
      {L"abcdefghijklmnopqrst", 0, 0},       // 20
      {L"_abcd", 5, 3},                      // leading underscore
      {L"1abcd", 5, 3},                      // leading digit
      {L"ab-cd", 4, 3},                      // hyphen
      {L"\u4e2d\u6587\u540d\u5b57", 0, 4},   // four CJK ideographs (12 bytes)
      {L"\u4e2d\u6587\u540d\u5b57\u4e2d\u6587\u540d", 2, 2},  // seven: 21 bytes
      {L"ab\u00e9cd", 4, 4},                 // a letter outside the allowed set
      {L"abc def", 4, 4},                    // a space
      {L"!\"#$%&'()*+,-./:;<=>?@[", 2, 2},   // 23 printable characters: length first
      {L"!#$%~{}", 4, 0},                    // 7 characters from "!" to "~"
      {L"pass word", 4, 4},
      {L"secret", 0, 0},
  };
  // Each text goes through both checks, so one row pins how the same input fares as a user name
  // and as a password.
  for (const row_t& r : rows) {
    EXPECT_EQ(CtrlSettings::check_user_name(r.text), r.user_code) << wide_to_utf8(r.text);
    EXPECT_EQ(CtrlSettings::check_password(r.text), r.password_code) << wide_to_utf8(r.text);
  }
  // Non-zero codes map to messages; 0 and a code the password check never returns (5) both give an
  // empty text.
  EXPECT_EQ(CtrlSettings::user_name_message(5), L"user name can not start with number or underline!");
  EXPECT_EQ(CtrlSettings::password_message(4), L"invalid character in password!");
  EXPECT_EQ(CtrlSettings::user_name_message(0), L"");
  EXPECT_EQ(CtrlSettings::password_message(5), L"");
}

// The fourth argument is the persistence flag: B is added with false and, further down, is the one
// entry missing from the text.
TEST(SettingsOptions, AddSetGetFollowTheEntryType) {
  Core_Common::InterfaceOption o;
  o.add_string_option(L"S", L"one", L"d1", true);
  o.add_int64_option(L"I", 7, L"", true);
  o.add_bool_option(L"B", true, L"", false);
  // Adding again replaces value and description; the default stays the first value.
  o.add_string_option(L"S", L"two", L"d2", true);
  std::wstring value, description, def;
  // The default reported is "one" from the first add, though the value and description came from
  // the second.
  ASSERT_TRUE(o.get_string_details(L"S", value, description, def));
  EXPECT_EQ(value, L"two");
  EXPECT_EQ(description, L"d2");
  EXPECT_EQ(def, L"one");
  // Another type, or a missing key, changes nothing and reads as empty, 0 or false.
  o.set_int64(L"S", 5);
  o.set_string(L"I", L"x");
  o.set_bool(L"missing", true);
  EXPECT_EQ(o.get_string(L"S"), L"two");
  EXPECT_EQ(o.get_int64(L"I"), 7);
  EXPECT_EQ(o.get_int64(L"S"), 0);
  EXPECT_EQ(o.get_string(L"I"), L"");
  EXPECT_FALSE(o.get_bool(L"missing"));
  // i and idef start at -1 so the check proves a failed details call leaves its outputs untouched.
  int64_t i = -1, idef = -1;
  EXPECT_FALSE(o.get_int64_details(L"S", i, description, idef));
  EXPECT_EQ(i, -1);
  // Three entries, not four: re-adding S replaced it rather than adding a second entry.
  ASSERT_EQ(o.entries().size(), 3u);
  // Only persistent entries reach the file.
  o.set_bool(L"B", false);
  const std::string text = o.to_text(L"Doc", false);
  EXPECT_NE(text.find("<S description=\"d2\">two</S>"), std::string::npos) << text;
  EXPECT_NE(text.find("<I description=\"\">7</I>"), std::string::npos) << text;
  EXPECT_EQ(text.find("<B"), std::string::npos) << text;
}

// The edge cases of the settings as one table: each row computes a text and states what it must be.
TEST_F(SettingsTest, EdgeCases) {
  // Every row yields a string, so numbers, file text and positions compare in one column.
  auto code = [](int c) { return std::to_string(c); };
  // The settings file after saving a fresh store changed by `change`, from the document element on.
  auto saved_file = [this](const std::function<void(CtrlSettings&)>& change) {
    CtrlSettings s;
    change(s);
    if (!s.save()) return std::string("save failed");
    const std::string text = read_text(settings_file());
    if (text.rfind(kDeclaration, 0) != 0) return "no declaration: " + text;
    return text.substr(text.find('\n') + 1);
  };
  // EnableLog loaded from a file holding this text.
  auto loaded_bool = [this](const std::string& value) {
    write_text(settings_file(), "<?xml version=\"1.0\"?><Ravenquill><Settings><EnableLog>" + value +
                                    "</EnableLog></Settings></Ravenquill>");
    CtrlSettings s;
    return std::string(s.get_bool(Setting::EnableLog) ? "true" : "false");
  };
  // "none" when parsing fails, otherwise x,y,width,height as stored after any clamping.
  auto position = [](const wchar_t* text, int w, int h) {
    note_position_t p;
    if (!parse_note_position(text, w, h, p)) return std::string("none");
    return std::to_string(p.x) + "," + std::to_string(p.y) + "," + std::to_string(p.width) + "," +
           std::to_string(p.height);
  };
  // What a store at its defaults writes: no element for any setting, only an empty Settings
  // element.
  const std::string empty_settings = "<Ravenquill>\n  <Settings/>\n</Ravenquill>\n";

  struct row_t {
    const char* what;
    std::function<std::string()> actual;
    std::string expected;
  };
  const row_t rows[] = {
      {"user name of exactly 4 ANSI bytes", [&] { return code(CtrlSettings::check_user_name(L"abcd")); }, "0"},
      {"user name of 3 bytes", [&] { return code(CtrlSettings::check_user_name(L"abc")); }, "3"},
      {"user name of 21 bytes", [&] { return code(CtrlSettings::check_user_name(L"abcdefghijklmnopqrstu")); }, "2"},
      {"user name beginning with _", [&] { return code(CtrlSettings::check_user_name(L"_abcd")); }, "5"},
      {"user name beginning with a digit", [&] { return code(CtrlSettings::check_user_name(L"9abcd")); }, "5"},
      {"user name with a hyphen", [&] { return code(CtrlSettings::check_user_name(L"ab-cd")); }, "4"},
      {"user name of four CJK ideographs",
       [&] { return code(CtrlSettings::check_user_name(L"\u4e2d\u6587\u540d\u5b57")); }, "0"},
      {"password of 6 characters from ! to ~", [&] { return code(CtrlSettings::check_password(L"!09Az~")); }, "0"},
      {"password of 20 characters from ! to ~",
       [&] { return code(CtrlSettings::check_password(L"!\"#$%&'()*+,-./0123~")); }, "0"},
      {"password with a space", [&] { return code(CtrlSettings::check_password(L"pass word")); }, "4"},
      {"all settings at their defaults", [&] { return saved_file([](CtrlSettings&) {}); }, empty_settings},
      {"EnableLog turned off",
       [&] { return saved_file([](CtrlSettings& s) { s.set_bool(Setting::EnableLog, false); }); },
       "<Ravenquill>\n  <Settings>\n    <EnableLog description=\"\">false</EnableLog>\n  </Settings>\n</Ravenquill>\n"},
      {"EnableLog turned on again", [&] {
         // Saving false and then switching back to the default leaves the empty file again: a
         // setting back at its default is dropped from the file, not written as true.
         return saved_file([](CtrlSettings& s) {
           s.set_bool(Setting::EnableLog, false);
           s.save();
           s.set_bool(Setting::EnableLog, true);
         });
       },
       empty_settings},
      {"bool TRUE", [&] { return loaded_bool("TRUE"); }, "true"},
      {"bool 1", [&] { return loaded_bool("1"); }, "true"},
      {"bool 0", [&] { return loaded_bool("0"); }, "false"},
      {"bool no", [&] { return loaded_bool("no"); }, "false"},
      {"position of three pieces", [&] { return position(L"10,20,300", 1024, 768); }, "none"},
      {"position off a 1024 x 768 screen", [&] { return position(L"5000,5000,300,240", 1024, 768); }, "0,0,300,240"},
  };
  // Each row starts with no settings file, so a file written by saved_file or loaded_bool never
  // leaks into the next row.
  for (const row_t& r : rows) {
    std::filesystem::remove(settings_file());
    EXPECT_EQ(r.actual(), r.expected) << r.what;
  }
}

// The root element is "Other" and an unknown element sits beside the setting: loading still finds
// Settings and ignores the rest. Numbers are picked out of surrounding text ("at -17 s" gives
// -17), text with none reads 0, and " 42 " reads as true.
TEST_F(SettingsTest, ValuesAreReadByTheirType) {
  struct row_t {
    const char* element;  // inside <Settings>
    Setting id;
    int64_t expected;     // bools as 0/1
  };
  const row_t rows[] = {
      {"<EnableLog>False</EnableLog>", Setting::EnableLog, 0},
      {"<AutoStart> 42 </AutoStart>", Setting::AutoStart, 1},
      {"<ApplicationLastUpdateTime>1290000000</ApplicationLastUpdateTime>", Setting::ApplicationLastUpdateTime,
       1290000000},
      {"<ApplicationLastUpdateTime>at -17 s</ApplicationLastUpdateTime>", Setting::ApplicationLastUpdateTime, -17},
      {"<ApplicationLastUpdateTime>none</ApplicationLastUpdateTime>", Setting::ApplicationLastUpdateTime, 0},
      {"<DeletionGuardPercent>35</DeletionGuardPercent>", Setting::DeletionGuardPercent, 35},
  };
  for (const row_t& r : rows) {
    write_text(settings_file(), std::string("<?xml version=\"1.0\"?><Other><Settings>") + r.element +
                                    "<Unknown>1</Unknown></Settings></Other>");
    CtrlSettings s;
    // Only the two bool settings are read through get_bool; the rest go through get_int64.
    const bool is_bool = r.id == Setting::EnableLog || r.id == Setting::AutoStart;
    const int64_t got = is_bool ? (s.get_bool(r.id) ? 1 : 0) : s.get_int64(r.id);
    EXPECT_EQ(got, r.expected) << r.element;
  }
}

// The first store is destroyed before the second is built, so every value below comes from the
// file; the Language text checks that <, & and > are escaped and read back.
TEST_F(SettingsTest, EverySettingSurvivesSaveAndLoad) {
  {
    CtrlSettings s;
    s.set_string(Setting::Language, L"zh_CN <&> \u4e2d\u6587");
    s.set_bool(Setting::EnableAutoLogin, false);
    s.set_bool(Setting::FirstTimeLoaded, false);
    s.set_int64(Setting::ApplicationLastUpdateTime, -9000000000LL);
    s.set_int64(Setting::DeletionGuardMinimum, 7);
    s.set_note_window_position({12, 34, 300, 240});
    ASSERT_TRUE(s.save());
  }
  CtrlSettings s;
  EXPECT_EQ(s.get_string(Setting::Language), L"zh_CN <&> \u4e2d\u6587");
  EXPECT_FALSE(s.get_bool(Setting::EnableAutoLogin));
  EXPECT_FALSE(s.get_bool(Setting::FirstTimeLoaded));
  // Settings never set keep their defaults after the round trip: ShowWizardFirstTime true,
  // DeletionGuardPercent 20.
  EXPECT_TRUE(s.get_bool(Setting::ShowWizardFirstTime));
  EXPECT_EQ(s.get_int64(Setting::ApplicationLastUpdateTime), -9000000000LL);
  EXPECT_EQ(s.get_int64(Setting::DeletionGuardMinimum), 7);
  EXPECT_EQ(s.get_int64(Setting::DeletionGuardPercent), 20);
  note_position_t p;
  // The stored position lies inside 1024 x 768, so it comes back unclamped.
  ASSERT_TRUE(s.note_window_position(1024, 768, p));
  EXPECT_EQ(p.x, 12);
  EXPECT_EQ(p.height, 240);
}

TEST_F(SettingsTest, WrittenOwnerOnlyAtomicallyAndReadableByXmllint) {
  std::filesystem::create_directories(root());
  CtrlSettings s;
  s.set_bool(Setting::AutoStart, false);
  s.set_string(Setting::Language, L"a<b & \"c\"");
  ASSERT_TRUE(s.save());
  // The file is owner read/write only and its folder owner only.
  EXPECT_EQ(mode_of(settings_file()), 0600u);
  EXPECT_EQ(mode_of(config()), 0700u);
  // Nothing but the file itself is left in the folder (no temporary files).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(config())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.xml"});

  int status = -1;
  const std::string file = settings_file().string();
  // A zero status from --noout means the file is well-formed XML, including the escaped quote and
  // ampersand.
  run_capture("xmllint --noout '" + file + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run_capture("xmllint --xpath 'string(/Ravenquill/Settings/AutoStart)' '" + file + "'"), "false\n");
  EXPECT_EQ(run_capture("xmllint --xpath 'string(/Ravenquill/Settings/Language)' '" + file + "'"), "a<b & \"c\"\n");
  // Two children: only the two settings changed from their defaults were written.
  EXPECT_EQ(run_capture("xmllint --xpath 'count(/Ravenquill/Settings/*)' '" + file + "'"), "2\n");

  // An existing file is replaced, not appended to or truncated in place: its inode changes.
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  s.set_bool(Setting::AutoStart, true);
  ASSERT_TRUE(s.save());
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  // The replacing file gets the same owner-only mode as the first.
  EXPECT_EQ(mode_of(settings_file()), 0600u);
}

TEST_F(SettingsTest, DamagedFileLeavesDefaultsAndSaysSoInTheLog) {
  // Each text sets EnableAutoLogin to false, yet the default true must remain: a cut-short file, a
  // file without Settings and an empty file are all damaged, so nothing from them is applied.
  const char* damaged[] = {
      "<Ravenquill><Settings><EnableAutoLogin>false</EnableAutoLogin>",  // cut short
      "\x01\x02 not xml at all",
      "<Ravenquill><Other><EnableAutoLogin>false</EnableAutoLogin></Other></Ravenquill>",  // no Settings
      "",
  };
  for (const char* text : damaged) {
    write_text(settings_file(), text);
    // The log is removed first so the line found was written by this load.
    std::filesystem::remove(log_file());
    CtrlSettings s;
    EXPECT_TRUE(s.get_bool(Setting::EnableAutoLogin)) << text;
    const std::string log = read_text(log_file());
    EXPECT_NE(log.find("settings file damaged or unreadable, defaults used: " + settings_file().string()),
              std::string::npos)
        << "for: " << text << "\nlog: " << log;
  }
}

// A missing file, unlike an empty one, writes no log line even though EnableLog defaults to true.
TEST_F(SettingsTest, MissingFileIsQuietAndALogLineNeedsEnableLog) {
  {
    CtrlSettings s;  // first run: no file, no log line
    EXPECT_TRUE(s.get_bool(Setting::EnableLog));
    EXPECT_FALSE(std::filesystem::exists(log_file()));
    s.set_bool(Setting::EnableLog, false);
    // log_line asks the setting at each call: the line written while it was off never appears.
    log_line(L"switched off");
    EXPECT_FALSE(std::filesystem::exists(log_file()));
    s.set_bool(Setting::EnableLog, true);
    log_line(L"switched on");
    const std::string log = read_text(log_file());
    // Lines end in CR LF, with the message following a prefix that closes with "] ".
    EXPECT_NE(log.find("] switched on\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("switched off"), std::string::npos) << log;
    EXPECT_EQ(mode_of(log_file()), 0600u);
    EXPECT_EQ(wide_to_utf8(activity_log_path()), log_file().string());
  }
  // Without settings there is no switch to ask: nothing is written.
  std::filesystem::remove(log_file());
  // Made while no CtrlSettings exists: both log_line and the shared log then write nothing.
  auto shared_log = make_activity_log();
  log_line(L"no settings");
  shared_log->write_line(L"no settings either");
  EXPECT_FALSE(std::filesystem::exists(log_file()));
  // The log object handed to other parts asks the live setting at every line.
  CtrlSettings s;
  s.set_bool(Setting::EnableLog, false);
  shared_log->write_line(L"off");
  EXPECT_FALSE(std::filesystem::exists(log_file()));
  s.set_bool(Setting::EnableLog, true);
  shared_log->write_line(L"favourites line");
  EXPECT_NE(read_text(log_file()).find("] favourites line\r\n"), std::string::npos);
}

// Placing a directory at the file's path makes the final rename fail; the directory must survive
// untouched.
TEST_F(SettingsTest, FailedSaveIsReportedAndKeepsNothingHalfWritten) {
  // A folder where the file should be: the rename cannot replace it.
  std::filesystem::create_directories(settings_file());
  CtrlSettings s;
  s.set_bool(Setting::AutoStart, false);
  EXPECT_FALSE(s.save());
  EXPECT_TRUE(std::filesystem::is_directory(settings_file()));
  // The failure is logged because EnableLog is still at its default true.
  EXPECT_NE(read_text(log_file()).find("settings file not saved: " + settings_file().string()), std::string::npos);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(config())) {
    (void)e;
    ++entries;
  }
  // Exactly two entries means the temporary file written before the rename was removed after the
  // failure.
  EXPECT_EQ(entries, 2u);  // settings.xml (the folder) and the log; no temporary file
}

// The stored pair must not appear in the file in plain text; the value is lowercase hexadecimal of
// even length, two digits per byte.
TEST_F(SettingsTest, StoredAccountIsEncryptedAndReadBackOnlyWhenValid) {
  {
    CtrlSettings s;
    s.store_account(L"alice_01", L"s3cr3t!PW");
    ASSERT_TRUE(s.save());
  }
  const std::string file = read_text(settings_file());
  EXPECT_EQ(file.find("alice_01"), std::string::npos);
  EXPECT_EQ(file.find("s3cr3t!PW"), std::string::npos);
  std::string hex = run_capture("xmllint --xpath 'string(/Ravenquill/Settings/UsernameAndPassword)' '" +
                                settings_file().string() + "'");
  ASSERT_FALSE(hex.empty());
  hex.pop_back();  // xmllint's line end
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_EQ(hex.size() % 2, 0u);

  CtrlSettings s;
  std::wstring user = L"keep", password = L"keep";
  // user and password start as "keep" so that a successful read is shown to overwrite them.
  ASSERT_TRUE(s.read_account(user, password));
  EXPECT_EQ(user, L"alice_01");
  EXPECT_EQ(password, L"s3cr3t!PW");

  // Another account key cannot read it: the outputs keep their values.
  const Core_Common::key_settings_t saved = Core_Common::key_settings();
  Core_Common::key_settings_t other = saved;
  other.account_key = std::string("\x01\x02\x03\x04\x05\x06\x07", 7);
  Core_Common::set_key_settings(other);
  user = L"keep";
  password = L"keep";
  EXPECT_FALSE(s.read_account(user, password));
  Core_Common::set_key_settings(saved);
  EXPECT_EQ(user, L"keep");
  EXPECT_EQ(password, L"keep");

  // An account that breaks a rule, damaged hexadecimal, and a forgotten account read as none.
  struct row_t {
    const char* what;
    std::wstring value;
  };
  // A user name breaking the starting-character rule (code 5) may still be stored, but it must not
  // read back.
  s.store_account(L"1bad", L"s3cr3t!PW");
  const std::wstring rule_broken = s.get_string(Setting::UsernameAndPassword);
  s.store_account(L"alice_01", L"s3cr3t!PW");
  const std::wstring good = s.get_string(Setting::UsernameAndPassword);
  // "not hexadecimal" replaces the last digit with '#'; "cut short" keeps the first 20 digits,
  // that is 10 bytes.
  const row_t rows[] = {
      {"rule broken", rule_broken},
      {"not hexadecimal", good.substr(0, good.size() - 1) + L"#"},
      {"cut short", good.substr(0, 20)},
      {"forgotten", L""},
  };
  for (const row_t& r : rows) {
    s.set_string(Setting::UsernameAndPassword, r.value);
    user = L"keep";
    EXPECT_FALSE(s.read_account(user, password)) << r.what;
    EXPECT_EQ(user, L"keep") << r.what;
  }
  s.set_string(Setting::UsernameAndPassword, good);
  // forget_account clears the stored value to an empty text.
  s.forget_account();
  EXPECT_EQ(s.get_string(Setting::UsernameAndPassword), L"");
}

// Odd length gets a leading "0" ("fff" -> 0f ff), case is ignored, and letters past f keep
// counting (g = 16, z = 35) as hi * 16 + lo mod 256: "zz" is 35 * 16 + 35 = 595, 595 & 0xff = 83.
// Any space or hyphen gives an empty result.
TEST(SettingsText, HexadecimalDecoding) {
  EXPECT_EQ(hex_encode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(hex_decode("007fff"), std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(hex_decode("fff"), std::string("\x0f\xff", 2));  // odd: a "0" in front
  EXPECT_EQ(hex_decode("FF"), "\xff");
  EXPECT_EQ(hex_decode("g0"), std::string(1, '\x00'));        // "g" counts 16: 256 mod 256
  EXPECT_EQ(hex_decode("zz"), std::string(1, static_cast<char>((35 * 16 + 35) & 0xff)));
  EXPECT_EQ(hex_decode("12 4"), "");
  EXPECT_EQ(hex_decode("12-4"), "");
}

// Empty pieces are dropped, except a trailing one that becomes a zero height, and a zero height
// fails. A width or height larger than the screen is cut to it, and a corner too far down goes
// back to 0: "0,1013,3000,2000" on 1024 x 768 gives 0,0,1024,768.
TEST(SettingsText, NotesWindowPosition) {
  struct row_t {
    const wchar_t* text;
    int w, h;
    bool ok;
    int x, y, width, height;
  };
  const row_t rows[] = {
      {L"100,200,300,240", 1024, 768, true, 100, 200, 300, 240},
      {L"100,,200,300,240", 1024, 768, true, 100, 200, 300, 240},  // empty piece dropped
      {L"100,200,300,", 1024, 768, false, 0, 0, 0, 0},             // last piece kept: height 0
      {L"0,1013,3000,2000", 1024, 768, true, 0, 0, 1024, 768},     // x not above 0; y not below H-10
      {L"1,757,300,0", 1024, 768, false, 0, 0, 0, 0},
      {L"", 1024, 768, false, 0, 0, 0, 0},
  };
  for (const row_t& r : rows) {
    note_position_t p{-1, -1, -1, -1};
    EXPECT_EQ(parse_note_position(r.text, r.w, r.h, p), r.ok) << wide_to_utf8(r.text);
    // On failure only the return value is checked; the fields are not compared.
    if (!r.ok) continue;
    EXPECT_EQ(p.x, r.x) << wide_to_utf8(r.text);
    EXPECT_EQ(p.y, r.y) << wide_to_utf8(r.text);
    EXPECT_EQ(p.width, r.width) << wide_to_utf8(r.text);
    EXPECT_EQ(p.height, r.height) << wide_to_utf8(r.text);
  }
}
