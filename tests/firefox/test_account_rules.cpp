// The account rules at every place an account enters: the service's `user add`, the tray
// program's settings check, the `ravenquill sign-in` command and the browser host's check_account.
// One table of cases; each entry point must give the same verdict and the same message, and an
// account the service accepts must sign in from the command.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/firefox/host_process.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tray/computer.h"
#include "core/common/text.h"
#include "tray/app/language.h"
#include "tray/app/settings.h"

namespace {

struct rule_case_t {
  const char* user;
  const char* password;
  const char* message;  // empty: accepted
};

const rule_case_t kCases[] = {
    {"alice", "alice-pw", ""},
    {"dave_1", "!09Az~", ""},                                        // shortest password, all kinds
    {"abcdefghijklmnopqrst", "12345678901234567890", ""},           // both at 20
    {"\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D\xE5\xAD\x97", "secret-1", ""},  // four ideographs
    {"", "secret-1", "Please enter a user name."},
    {"ada", "secret-1", "The user name is too short."},
    {"abcdefghijklmnopqrstu", "secret-1", "The user name is too long."},
    {"9lives", "secret-1", "The user name cannot start with a digit or an underscore."},
    {"_under", "secret-1", "The user name cannot start with a digit or an underscore."},
    {"ab-cd", "secret-1", "The user name contains a character that is not allowed."},
    {"b\xC3\xB6rje", "secret-1", "The user name contains a character that is not allowed."},
    {"ab", "x", "The user name is too short."},  // the user name is judged first
    {"carol", "", "Please enter a password."},
    {"carol", "short", "The password is too short."},
    {"carol", "123456789012345678901", "The password is too long."},
    {"carol", "pass word", "The password contains a character that is not allowed."},
    {"carol", "passw\xC3\xB6rt", "The password contains a character that is not allowed."},
};

std::string trace(const rule_case_t& c) { return std::string("user '") + c.user + "', password '" + c.password + "'"; }

TEST(AccountRules, OneTableGivesTheSameVerdictsAndMessagesAtEveryEntryPoint) {
  rq_test::temp_dir dir;
  const std::string db = dir.file("service.db");
  // The service's own account command, with the password on standard input as an administrator types it.
  std::vector<bool> added;
  for (const rule_case_t& c : kCases) {
    SCOPED_TRACE(trace(c));
    const rq_tray_test::run_result r = rq_tray_test::run_program(
        {rq_test::service_program(), "user", "add", c.user, "--db", db, "--iterations", "1000"}, {},
        std::string(c.password) + "\n");
    const bool accepted = *c.message == '\0';
    EXPECT_EQ(r.code, accepted ? 0 : 2) << r.err;
    if (!accepted) {
      EXPECT_EQ(r.err, std::string(c.message) + "\n");
    }
    added.push_back(r.code == 0);
  }

  // The tray program's settings check (what the settings window and the wizard call), in English.
  Tray_App::CtrlLanguage language;
  ASSERT_TRUE(language.set_language(L"en_US"));
  for (const rule_case_t& c : kCases) {
    SCOPED_TRACE(trace(c));
    std::wstring message;
    if (int code = Tray_App::CtrlSettings::check_user_name(Core_Common::utf8_to_wide(c.user)))
      message = Tray_App::CtrlSettings::user_name_message(code);
    else if (int code = Tray_App::CtrlSettings::check_password(Core_Common::utf8_to_wide(c.password)))
      message = Tray_App::CtrlSettings::password_message(code);
    EXPECT_EQ(Core_Common::wide_to_utf8(message), c.message);
  }

  // The browser host, as the extension's options page asks it.
  {
    rq_ffx_test::host_process host({RQ_FFX_HOST, RQ_FFX_COMPONENT}, {"XDG_STATE_HOME=" + dir.file("state")});
    ASSERT_TRUE(host.running());
    for (const rule_case_t& c : kCases) {
      SCOPED_TRACE(trace(c));
      const nlohmann::json reply = host.call({{"host", "check_account"}, {"args", {c.user, c.password}}});
      ASSERT_TRUE(reply.contains("result")) << reply.dump();
      const nlohmann::json& v = reply["result"];
      const bool accepted = *c.message == '\0';
      EXPECT_EQ(v.value("accepted", !accepted), accepted) << reply.dump();
      EXPECT_EQ(v.value("message", std::string()), c.message) << reply.dump();
    }
  }

  // The command's sign-in: refused before anything is stored or sent; an account the service
  // created signs in.
  rq_test::service_process service(db);
  ASSERT_TRUE(service.running());
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const rule_case_t& c = kCases[i];
    SCOPED_TRACE(trace(c));
    rq_tray_test::computer pc(dir.path().string(), "pc-" + std::to_string(i));
    const rq_tray_test::run_result r = pc.sign_in(c.user, c.password, service.port());
    if (*c.message == '\0') {
      EXPECT_TRUE(added[i]);
      EXPECT_EQ(r.code, 0) << r.out << r.err;
    } else {
      EXPECT_EQ(r.code, 2) << r.out << r.err;
      EXPECT_EQ(r.err, std::string(c.message) + "\n");
    }
  }
}

}  // namespace
