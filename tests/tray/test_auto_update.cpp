// The update check against the real product web site on loopback, with a dialog that clicks as
// told and a browser that records what it is asked to open.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "core/common/timer_queue.h"
#include "tests/site/site_harness.h"
#include "tests/tray/tray_fixture.h"
#include "tray/app/auto_update.h"
#include "tray/app/settings.h"
#include "tray/app/web_pages.h"

using namespace Tray_App;
using Core_Common::wide_to_utf8;

namespace {

// Fixed time returned by the controller's clock (see make_controller), so every check that stores
// its time stores exactly this value and tests can compare it with ==.
constexpr int64_t kNow = 1800000000;
// The texts below must match the controller's messages exactly, because the click functions choose
// their button by comparing the shown message with them.
const std::wstring kChecking = L"Checking if a new version is available...";
const std::wstring kNoUpdate = L"No updates available.";
const std::wstring kFailed = L"Connect server failed! Please try again later.";
// Not a button text: a click function returns this to make show_modal end with kDialogEscapeCode
// instead of a button press, leaving clicked_ unchanged.
const std::wstring kEscape = L"<escape>";

// One call of show_choices as recorded; tests compare the buttons vector with == against the
// expected list, order included.
struct shown_t {
  std::wstring title, heading, message;
  std::vector<update_button_t> buttons;
};

// Runs its "modal loop" by pumping the core's queues, as the real dialog does, and clicks what
// `click` chooses for the content shown (empty: keep waiting).
class FakeDialog : public InterfaceUpdateDialog {
public:
  // Grows with every show_choices and is never trimmed by the fake; tests clear it at the start of
  // each case.
  std::vector<shown_t> history;
  // Given the latest content, returns a button text, kEscape, or empty to keep pumping; when
  // unset, show_modal only pumps until the dialog is destroyed or the deadline passes.
  std::function<std::wstring(const shown_t&)> click;
  // When false, create() fails without counting, which the tests use for the case with no main
  // window.
  bool main_window = true;
  // created and destroyed are compared to check that each dialog made is also destroyed; runs
  // counts show_modal calls, so a new message shown within one run does not raise it.
  int created = 0, destroyed = 0, runs = 0;

  // A failed create records nothing; the EXPECT catches the controller creating a second dialog
  // while one still exists.
  bool create() override {
    if (!main_window) return false;
    EXPECT_FALSE(exists_) << "a second dialog";
    exists_ = true;
    ++created;
    return true;
  }
  void show_choices(const std::wstring& title, const std::string& logo, const std::wstring& heading,
                    const std::wstring& message, const std::vector<update_button_t>& buttons) override {
    EXPECT_TRUE(exists_);
    EXPECT_EQ(logo, "LOGO_32_PNG");
    history.push_back({title, heading, message, buttons});
  }
  bool is_shown() const override { return shown_; }
  // The loop ends when destroy() is called from inside a pump (code 0), on a click, on Escape or
  // at the deadline; show_choices may also run during a pump, so history.back() always holds the
  // content currently shown.
  int show_modal() override {
    EXPECT_FALSE(shown_);
    shown_ = true;
    ++runs;
    int code = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int rounds = 0;
    while (exists_) {
      // A person takes a moment: the queues are pumped inside the run before any click.
      const std::wstring choice = click && rounds++ >= 3 ? click(history.back()) : std::wstring();
      if (choice == kEscape) {
        code = kDialogEscapeCode;
        break;
      }
      // A chosen text must be one of the buttons in the latest content; it is kept for
      // clicked_text() and the run reports code 1.
      if (!choice.empty()) {
        bool offered = false;
        for (const auto& b : history.back().buttons) offered = offered || b.text == choice;
        EXPECT_TRUE(offered) << wide_to_utf8(choice);
        clicked_ = choice;
        code = 1;
        break;
      }
      // After 20 s the run fails the test and ends as Escape, so a question nobody answers cannot
      // hang the test program.
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the question waited for nothing: " << wide_to_utf8(history.back().message);
        code = kDialogEscapeCode;
        break;
      }
      Core_Common::pump();
      Core_Common::wait_for_messages(10);
    }
    // Cleared on every exit path, so the next show_modal passes its EXPECT_FALSE(shown_) check.
    shown_ = false;
    return code;
  }
  std::wstring clicked_text() const override { return clicked_; }
  void destroy() override {
    EXPECT_TRUE(exists_);
    exists_ = false;
    ++destroyed;
  }

private:
  bool exists_ = false;
  bool shown_ = false;
  std::wstring clicked_;
};

// Records each address instead of opening it; tests expect at most one entry per offer.
class FakeBrowser : public InterfaceBrowser {
public:
  std::vector<std::wstring> opened;
  void open_url(const std::wstring& url) override { opened.push_back(url); }
};

class AutoUpdateTest : public rq_tray_test::ConfigFolderTest {
protected:
  void SetUp() override {
    // The timer and message modules start before the settings and controller, and TearDown
    // releases everything in reverse order.
    Core_Common::timer_module_init();
    Core_Common::message_module_init();
    settings_ = std::make_unique<CtrlSettings>(Core_Common::utf8_to_wide(config().string()));
  }
  void TearDown() override {
    // The controller goes first, while the settings and the two modules still exist, then the
    // settings, then the modules in reverse of their init order.
    update_.reset();
    settings_.reset();
    Core_Common::message_module_release();
    Core_Common::timer_module_release();
  }

  // A site offering this version, and the controller pointed at it.
  void start(const std::string& version) {
    // Each call replaces any earlier site and controller, so OnlyANewerVersionIsOffered gets a
    // fresh site, a fresh output log and a fresh controller for each case.
    site_ = std::make_unique<rq_site_test::site_process>(std::vector<std::string>{"--version", version});
    ASSERT_TRUE(site_->running());
    env_.set("RAVENQUILL_SITE_HOST", site_->host());
    make_controller();
  }
  // A listener that takes connections and never answers: a check against it stays running.
  void silent_site() {
    // Port 0 lets the system pick a free port; io_ is never run and nothing is accepted, so
    // nothing is ever read from or written to a connection.
    silent_ = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Only the host changes; the existing controller is kept, so the same controller's next check
    // goes to this listener.
    env_.set("RAVENQUILL_SITE_HOST", "127.0.0.1:" + std::to_string(silent_->local_endpoint().port()));
  }
  void make_controller() {
    update_ = std::make_unique<CtrlAutoUpdate>(&dialog_, &browser_);
    // Every time the controller reads is now_, so stored times are predictable without touching
    // the system clock.
    update_->set_clock([this] { return now_; });
  }

  int64_t last_time() const { return settings_->get_int64(Setting::ApplicationLastUpdateTime); }
  // Counts the site's log lines for answered update requests carrying the client's version 1.65;
  // searching again from at + 1 finds each occurrence once, so a log with two such lines gives 2.
  int update_requests() const {
    const std::string out = site_->output();
    int n = 0;
    for (size_t at = out.find("GET /client/update/?lang=en_US&ver=1.65 200"); at != std::string::npos;
         at = out.find("GET /client/update/?lang=en_US&ver=1.65 200", at + 1))
      ++n;
    return n;
  }

  // Pumps until the running request has answered (or there was none).
  void finish_automatic_check() {
    // Only waits, without pumping, until the progress state is idle (0), for at most 20 s; one
    // more wait of up to 2000 ms and a pump then handle what the finished request posted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (update_->get_progress().state != 0 && std::chrono::steady_clock::now() < deadline)
      Core_Common::wait_for_messages(10);
    Core_Common::wait_for_messages(2000);
    Core_Common::pump();
  }

  // Pumps for a while: anything still to come arrives.
  void settle(int ms = 400) {
    // Pumps for the whole period even when nothing is queued, so that a message that should never
    // come would have time to arrive.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      Core_Common::pump();
      Core_Common::wait_for_messages(10);
    }
  }

  int64_t now_ = kNow;
  FakeDialog dialog_;
  FakeBrowser browser_;
  std::unique_ptr<CtrlSettings> settings_;
  std::unique_ptr<rq_site_test::site_process> site_;
  std::unique_ptr<CtrlAutoUpdate> update_;
  // Declared before silent_, so the acceptor is destroyed first and never outlives the io_context
  // it was made with.
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> silent_;
};

}  // namespace

TEST(AutoUpdateVersion, NumberRule) {
  const struct {
    const char* text;
    float value;
  } cases[] = {{"1.65", 1.65f}, {"1.6", 1.6f}, {"2", 2.0f},  {" v1.66 beta", 1.66f}, {"abc", 0.0f},
               {"", 0.0f},      {"1.6.5", 0.0f}, {".5", 0.5f}, {"-1", -1.0f},        {"-", 0.0f}};
  // Examples of the rule: leading text is skipped (" v1.66 beta" gives 1.66), a second dot gives 0
  // ("1.6.5"), no digits give 0 ("abc", "", "-"), and a sign or a missing integer part is accepted
  // ("-1", ".5").
  for (const auto& c : cases) EXPECT_EQ(CtrlAutoUpdate::version_number(c.text), c.value) << c.text;
}

TEST_F(AutoUpdateTest, OnlyANewerVersionIsOffered) {
  const struct {
    const char* version;
    bool offered;
  } cases[] = {{"1.6", false}, {"1.65", false}, {"1.66", true}, {"2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    start(c.version);
    dialog_.history.clear();
    dialog_.click = [](const shown_t&) { return std::wstring(L"&Cancel"); };
    // Reset so that the check of last_time below can only pass if this check stored the time.
    settings_->set_int64(Setting::ApplicationLastUpdateTime, 0);
    // false marks the automatic check, which shows no checking question; only an offer reaches the
    // dialog.
    update_->check_for_update(false);
    finish_automatic_check();
    // An automatic check stores the time whether or not it offers anything.
    EXPECT_EQ(last_time(), kNow);
    if (c.offered) {
      ASSERT_EQ(dialog_.history.size(), 1u);
      const shown_t& s = dialog_.history[0];
      EXPECT_EQ(s.title, L"Ravenquill for IE");
      EXPECT_EQ(s.heading, L"Checking For Updates");
      EXPECT_EQ(s.message, L"The lastest version is " + Core_Common::utf8_to_wide(c.version));
      const std::vector<update_button_t> offer{{L"Update Now!", UpdatePicture::Update},
                                               {L"Read Changelogs", UpdatePicture::Changelog},
                                               {L"&Cancel", UpdatePicture::Cancel}};
      EXPECT_EQ(s.buttons, offer);
      // Cancel closes the offer: the one dialog created has been destroyed.
      EXPECT_EQ(dialog_.destroyed, dialog_.created);
    } else {
      EXPECT_TRUE(dialog_.history.empty());  // nothing shown
    }
    EXPECT_TRUE(browser_.opened.empty());  // Cancel opens nothing
    EXPECT_EQ(update_requests(), 1);
  }
}

// The version is found at AutoUpdate/PackageVersion/Version below the document element, whatever
// that element is called; an answer without that path offers nothing but still counts as a check.
TEST_F(AutoUpdateTest, TheVersionIsReadBelowTheDocumentElement) {
  // No site is started: answers are handed straight to on_http_response, which shows any offer and
  // stores the time before returning, so no pumping is needed.
  make_controller();
  const struct {
    const char* name;
    const char* body;
    bool offered;
  } cases[] = {
      {"below a document element", "<Site><AutoUpdate><PackageVersion><Version>1.66</Version></PackageVersion></AutoUpdate></Site>", true},
      {"below another document element", "<Ravenquill><AutoUpdate><PackageVersion><Version>2</Version></PackageVersion></AutoUpdate></Ravenquill>", true},
      {"AutoUpdate as the document element", "<AutoUpdate><PackageVersion><Version>1.66</Version></PackageVersion></AutoUpdate>", false},
      {"no AutoUpdate element", "<Site><PackageVersion><Version>1.66</Version></PackageVersion></Site>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialog_.history.clear();
    dialog_.click = [](const shown_t&) { return std::wstring(L"&Cancel"); };
    settings_->set_int64(Setting::ApplicationLastUpdateTime, 0);
    Core_Common::HTTP::http_response_t response;
    response.status = 200;
    response.body = c.body;
    update_->on_http_response(response);
    EXPECT_EQ(last_time(), kNow);
    EXPECT_EQ(dialog_.history.size(), c.offered ? 1u : 0u);
    if (c.offered && !dialog_.history.empty()) {
      // rfind at position 0 is a prefix test: the message starts with the offer text.
      EXPECT_EQ(dialog_.history[0].message.rfind(L"The lastest version is ", 0), 0u) << wide_to_utf8(dialog_.history[0].message);
    }
  }
}

TEST_F(AutoUpdateTest, WeeklyScheduleAndClockSetBack) {
  start("1.65");
  const struct {
    const char* what;
    bool every_week;
    int64_t last;
    bool checks;
  } cases[] = {
      {"a week ago", true, kNow - 604800, true},
      {"a second short of a week", true, kNow - 604799, false},
      {"never checked", true, 0, true},
      {"weekly check off", false, 0, false},
      {"clock set back before the last check", true, kNow + 3600, true},
  };
  for (const auto& c : cases) {
    settings_->set_bool(Setting::ApplicationUpdateEveryWeek, c.every_week);
    settings_->set_int64(Setting::ApplicationLastUpdateTime, c.last);
    // A due check starts a request at once, so the progress state is non-zero right after the
    // call.
    update_->weekly_check();
    EXPECT_EQ(update_->get_progress().state != 0, c.checks) << c.what;
    if (c.checks) finish_automatic_check();
    // The time is stored only when a check ran; the site offers 1.65, so no dialog appears in any
    // case.
    EXPECT_EQ(last_time(), c.checks ? kNow : c.last) << c.what;
  }
  EXPECT_TRUE(dialog_.history.empty());
}

TEST_F(AutoUpdateTest, FailedCheckLeavesTheTimeAndOnlyTheUsersCheckSaysSo) {
  start("2");
  site_->stop();  // refused from now on
  settings_->set_bool(Setting::ApplicationUpdateEveryWeek, true);
  // Any non-zero time works; a failed check must leave it as it was.
  settings_->set_int64(Setting::ApplicationLastUpdateTime, 5);
  update_->weekly_check();
  finish_automatic_check();
  EXPECT_EQ(last_time(), 5);
  EXPECT_TRUE(dialog_.history.empty());
  // Still due: the next start checks again.
  update_->weekly_check();
  EXPECT_NE(update_->get_progress().state, 0);
  finish_automatic_check();

  // Only the failure message gets OK; the checking question keeps pumping until the answer
  // replaces it.
  dialog_.click = [](const shown_t& s) { return s.message == kFailed ? std::wstring(L"&OK") : std::wstring(); };
  update_->check_for_update(true);
  ASSERT_EQ(dialog_.history.size(), 2u);
  EXPECT_EQ(dialog_.history[0].message, kChecking);
  EXPECT_EQ(dialog_.history[1].message, kFailed);
  EXPECT_EQ(dialog_.history[1].buttons, (std::vector<update_button_t>{{L"&OK", UpdatePicture::Ok}}));
  EXPECT_EQ(dialog_.runs, 1);  // the answer replaced the checking question inside its run
  EXPECT_EQ(last_time(), 5);
  EXPECT_TRUE(browser_.opened.empty());
}

TEST_F(AutoUpdateTest, UsersCheckWithoutNewerVersion) {
  start("1.65");
  // Same pattern: only the no-update message is answered, after it replaces the checking question.
  dialog_.click = [](const shown_t& s) { return s.message == kNoUpdate ? std::wstring(L"&OK") : std::wstring(); };
  update_->check_for_update(true);
  ASSERT_EQ(dialog_.history.size(), 2u);
  EXPECT_EQ(dialog_.history[0].buttons, (std::vector<update_button_t>{{L"&Cancel", UpdatePicture::Cancel}}));
  EXPECT_EQ(dialog_.history[1].message, kNoUpdate);
  EXPECT_EQ(dialog_.created, 1);
  EXPECT_EQ(dialog_.destroyed, 1);
  EXPECT_EQ(last_time(), kNow);
  // A later pump must not bring a third question.
  settle();
  EXPECT_EQ(dialog_.history.size(), 2u);
}

TEST_F(AutoUpdateTest, CancelOnTheCheckingQuestionStopsTheRequest) {
  // The site takes its time to answer; the user cancels meanwhile.
  site_ = std::make_unique<rq_site_test::site_process>(std::vector<std::string>{"--version", "2", "--update-delay", "700"});
  ASSERT_TRUE(site_->running());
  env_.set("RAVENQUILL_SITE_HOST", site_->host());
  make_controller();
  // Cancel waits until the site's log shows one answered update request, so the cancel falls on a
  // request the site has already received.
  dialog_.click = [this](const shown_t& s) {
    return s.message == kChecking && update_requests() == 1 ? std::wstring(L"&Cancel") : std::wstring();
  };
  update_->check_for_update(true);
  // Right after the run returns, the controller shows no running request.
  EXPECT_EQ(update_->get_progress().state, 0);
  settle(1500);  // past the time the answer would have come
  ASSERT_EQ(dialog_.history.size(), 1u);  // no answer question followed
  // The fixture's settings start at 0 and the answer was never read, so nothing was stored.
  EXPECT_EQ(last_time(), 0);              // the answer was never read
  EXPECT_TRUE(browser_.opened.empty());
}

TEST_F(AutoUpdateTest, EscapeOnTheCheckingQuestionLetsTheAnswerAskAgain) {
  start("1.65");
  dialog_.click = [](const shown_t& s) {
    if (s.message == kChecking) return kEscape;
    return s.message == kNoUpdate ? std::wstring(L"&OK") : std::wstring();
  };
  update_->check_for_update(true);
  // The answer may come before or after Escape is seen; either way the user sees it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The checking question was recorded first, so history is not empty; pumping continues until the
  // no-update answer is the latest content.
  while (dialog_.history.back().message != kNoUpdate && std::chrono::steady_clock::now() < deadline) {
    Core_Common::pump();
    Core_Common::wait_for_messages(10);
  }
  EXPECT_EQ(dialog_.history.front().message, kChecking);
  EXPECT_EQ(dialog_.history.back().message, kNoUpdate);
  EXPECT_EQ(dialog_.created, dialog_.destroyed);
}

TEST_F(AutoUpdateTest, EachOfferButtonOpensItsPage) {
  start("2");
  const std::string site = "http://" + site_->host();
  const struct {
    const wchar_t* button;
    std::string page;  // empty: nothing opens
  } cases[] = {
      {L"Update Now!", site + "/client/download/?l=en_US"},
      {L"Read Changelogs", site + "/client/update-changelog/?lang=en_US&ver=1.65"},
      {L"&Cancel", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.button));
    browser_.opened.clear();
    dialog_.history.clear();
    const std::wstring button = c.button;
    dialog_.click = [button](const shown_t& s) {
      return s.message.rfind(L"The lastest version is ", 0) == 0 ? button : std::wstring();
    };
    update_->check_for_update(true);
    // Two contents in one run: the checking question, then the offer.
    ASSERT_EQ(dialog_.history.size(), 2u);
    EXPECT_EQ(dialog_.history[1].message, L"The lastest version is 2");
    if (c.page.empty()) {
      EXPECT_TRUE(browser_.opened.empty());
    } else {
      ASSERT_EQ(browser_.opened.size(), 1u);
      EXPECT_EQ(wide_to_utf8(browser_.opened[0]), c.page);
      // The page opened is one the site serves.
      const rq_site_test::run_output r =
          rq_site_test::run_capture({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", c.page});
      EXPECT_EQ(r.out, "200");
    }
    EXPECT_EQ(update_->get_progress().state, 0);
  }
  // One dialog per case, each destroyed after its click.
  EXPECT_EQ(dialog_.created, 3);
  EXPECT_EQ(dialog_.destroyed, 3);
}

TEST_F(AutoUpdateTest, NoMainWindowShowsNothingButStillCounts) {
  start("2");
  // create() now fails, so neither the checking question nor the offer can be shown.
  dialog_.main_window = false;
  update_->check_for_update(true);
  finish_automatic_check();
  EXPECT_TRUE(dialog_.history.empty());
  EXPECT_EQ(last_time(), kNow);
  // The offer that could not be shown leaves nothing behind: Cancel on a later checking question
  // still stops that check.
  silent_site();
  dialog_.main_window = true;
  dialog_.click = [](const shown_t& s) { return s.message == kChecking ? std::wstring(L"&Cancel") : std::wstring(); };
  settings_->set_int64(Setting::ApplicationLastUpdateTime, 0);
  update_->check_for_update(true);
  settle();
  // Only the checking question appeared, and the unanswered check stored no time.
  EXPECT_EQ(dialog_.history.size(), 1u);
  EXPECT_EQ(last_time(), 0);
}

TEST_F(AutoUpdateTest, ManagePageCarriesTheEncodedUserName) {
  env_.set("RAVENQUILL_SITE_HOST", "site.test");
  settings_->store_account(L"\u4e2d\u6587\u540d\u5b57", L"secret");
  // The name's UTF-8 bytes are percent-encoded with capital hex digits, three bytes per character
  // here.
  EXPECT_EQ(wide_to_utf8(page_address(PageManage)),
            "http://site.test/client/manage/?l=en_US&u=%E4%B8%AD%E6%96%87%E5%90%8D%E5%AD%97");
}

// Pages 1 and 2 use the account host, the others the site host with its port; 8 and -1 are outside
// the page numbers and give an empty address, and the manage page ends in "u=" with no stored
// account.
TEST(WebPages, AddressesOfThePages) {
  rq_tray_test::ScopedEnv env;
  env.set("RAVENQUILL_SITE_HOST", "site.test:81");
  env.set("RAVENQUILL_ACCOUNT_SITE_HOST", "accounts.test");
  const struct {
    int page;
    const char* address;
  } cases[] = {
      {0, "http://site.test:81/client/manage/?l=en_US&u="},
      {1, "http://accounts.test/client/retrievepassword/?l=en_US"},
      {2, "http://accounts.test/client/register/?l=en_US"},
      {3, "http://site.test:81/client/home/?l=en_US"},
      {4, "http://site.test:81/client/help/?l=en_US"},
      {5, "http://site.test:81/client/download/?l=en_US"},
      {6, "http://site.test:81/client/update/?lang=en_US&ver=1.65"},
      {7, "http://site.test:81/client/update-changelog/?lang=en_US&ver=1.65"},
      {8, ""},
      {-1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wide_to_utf8(page_address(c.page)), c.address) << c.page;
}
