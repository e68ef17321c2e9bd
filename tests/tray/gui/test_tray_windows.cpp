// The dialogs and skinned controls in this process, on the X server of the fixture.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/hyperlink.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <wx/choice.h>
#include <wx/clipbrd.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/display.h>
#include <wx/filedlg.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "core/client/ravenquill_client.h"
#include "core/common/text.h"
#include "core/core_modules.h"
#include "tests/tray/gui/language_check.h"
#include "tests/tray/gui/x_session.h"
#include "tray/app/gui/ravenquill_app.h"
#include "tray/app/gui/update_dialog.h"
#include "tray/app/language.h"
#include "tray/app/modal_count.h"
#include "tray/app/settings.h"
#include "tray/app/sync_state.h"
#include "tray/resources/resources.h"
#include "tray/windows/apply_enabler.h"
#include "tray/windows/common_bitmap_button.h"
#include "tray/windows/common_button_dialog.h"
#include "tray/windows/common_dialogs.h"
#include "tray/windows/dialog_conflict_reminder.h"
#include "tray/windows/images.h"
#include "tray/windows/note_wnd.h"
#include "tray/windows/tab_ctrl.h"
#include "tray/windows/option_wnd.h"
#include "tray/windows/shown_texts.h"
#include "tray/windows/tool_tip.h"
#include "tray/windows/welcome_wnd.h"
#include "tray/windows/wizard_wnd.h"
#include "tray/app/system_integration.h"

using namespace rq_gui_test;
using namespace Tray_Windows;

namespace {

// Runs the event loop until cond holds or 10 s pass.
bool pump_until(const std::function<bool()>& cond) {
  // The deadline is taken once, before the loop, and the condition is tested before any yield, so
  // a condition that already holds returns true at once. Each round handles pending events and
  // then sleeps 10 ms, so a 10 s wait is about a thousand rounds. A timeout returns false rather
  // than failing, which lets callers either ASSERT on the result or just wait as long as they can,
  // as the teardown helpers do.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // wxYield lets windows map, timers fire and deferred deletions run, so the state the condition
    // reads can change between two checks.
    wxYield();
    wxMilliSleep(10);
  }
  return true;
}

// A screenshot for the README: the screen's `area` with a black border of `border` pixels.
void shoot_area(const std::string& png, const wxRect& area, int border = 8) {
  // Twenty rounds of a yield and 10 ms, about 200 ms in all, before the screen is captured.
  for (int k = 0; k < 20; ++k) {  // let the last paints reach the X server
    wxYield();
    wxMilliSleep(10);
  }
  // The whole screen is captured into `png` first; the crop below then overwrites that same file
  // with just the area.
  ASSERT_TRUE(XSession::screenshot(png));
  // The geometry is in ImageMagick's WIDTHxHEIGHT+X+Y form: a 400x300 window whose top-left corner
  // is at (120, 100) gives "400x300+120+100".
  const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                           std::to_string(area.x) + "+" + std::to_string(area.y);
  // +repage drops the offset the crop leaves in the PNG, and -border adds `border` pixels on every
  // side, so a 400x300 area with the default 8 comes out 416x316. Both paths are single-quoted for
  // the shell, so a folder with spaces works. A failing command shows up as a non-zero exit
  // status.
  EXPECT_EQ(std::system(("convert '" + png + "' -crop " + crop + " +repage -bordercolor black -border " +
                         std::to_string(border) + " '" + png + "'").c_str()),
            0);
}

// The toolkit, started once on the fixture's display.
class WxEnvironment : public ::testing::Environment {
public:
  // Runs once, before the first test, after the X session's own environment has started.
  void SetUp() override {
    // Kept static so that the argument count and vector stay valid after SetUp returns, for as
    // long as the toolkit runs.
    static int argc = 1;
    static char name[] = "tray_gui_windows";
    static char* argv[] = {name, nullptr};
    // wxApp::SetInstance takes the new object, so it is not deleted here.
    wxApp::SetInstance(new wxApp);  // a GUI application object: the toolkit starts with it
    // wxEntryStart starts the toolkit without entering a main loop. Every test therefore pumps
    // events itself, with pump_until, wxYield, or the modal loops of the dialogs it drives.
    ASSERT_TRUE(wxEntryStart(argc, argv));
    ASSERT_TRUE(wxTheApp->CallOnInit());
    // Registers every image format handler. Without them the PNG resources that
    // load_resource_image decodes, and the screenshots' ConvertToImage calls, would fail.
    wxInitAllImageHandlers();
  }
  // Called once after the last test, while the X session is still up.
  void TearDown() override { wxEntryCleanup(); }
};

// Google Test sets global environments up in the order they are added and tears them down in
// reverse. The display therefore exists before the toolkit opens it, and outlives the toolkit's
// cleanup. The constants only serve to run the registration during static initialisation.
const auto* const kSession = ::testing::AddGlobalTestEnvironment(new XSession);
const auto* const kToolkit = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// Runs `step` every 50 ms on the GUI thread while something modal runs, until it returns true.
class Driver {
public:
  // The timer fires on the GUI thread from whatever event loop runs, a modal dialog's included.
  // That is how the step acts on a dialog while ShowModal blocks the test. The Driver must
  // therefore be built before the modal call it drives.
  explicit Driver(std::function<bool()> step) : step_(std::move(step)) {
    // The lambda captures `this`, so the Driver must not move or be destroyed while the timer can
    // still fire; the destructor stops it.
    timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      // done_ latches: once the step has returned true it is never called again, but the tick
      // count goes on.
      if (!done_ && step_()) done_ = true;
      // A test that cannot finish its step fails instead of waiting for ever.
      if (++ticks_ > 300) {
        for (wxWindow* w : wxTopLevelWindows)
          if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal()) d->EndModal(-999);
      }
    });
    // 50 ms between ticks; `settled` then needs seven ticks that see the dialog, about 350 ms,
    // before the step acts.
    timer_.Start(50);
  }
  // Stopping the timer here keeps it from firing after the test's locals, which the step captures
  // by reference, are gone.
  ~Driver() { timer_.Stop(); }
  // True once the step has returned true; tests check it after the modal call to learn that the
  // dialog was really driven.
  bool done() const { return done_; }

private:
  // Called on each tick until it first returns true; false means "not yet, try on the next tick".
  std::function<bool()> step_;
  wxTimer timer_;
  bool done_ = false;
  // Counts every tick since construction, whether or not the step is done.
  int ticks_ = 0;
};

// Returns the first window in wxTopLevelWindows that is a T and is shown on screen, or nullptr. A
// dialog that exists but is not yet mapped does not count, so callers wait until it can be
// clicked.
template <typename T>
T* find_shown() {
  for (wxWindow* w : wxTopLevelWindows) {
    if (T* t = dynamic_cast<T*>(w); t && t->IsShownOnScreen()) return t;
  }
  return nullptr;
}

// Lets the dialog draw itself for a few rounds before acting on it.
bool settled(int& rounds) { return ++rounds > 6; }

// Each test gets a fresh CtrlLanguage and publishes a counter the tray code raises while a modal
// dialog runs. Tests read count_ from inside a Driver step to see 1 during the dialog and 0 after
// it.
class Windows : public ::testing::Test {
protected:
  void SetUp() override {
    language_ = std::make_unique<Tray_App::CtrlLanguage>();
    // The counter is zeroed before its address is published, so a previous test's value never
    // shows through.
    count_ = 0;
    Tray_App::modal_dialog_count = &count_;
  }
  void TearDown() override {
    // The global pointer is cleared before the fixture and its counter are destroyed, so nothing
    // later writes through it.
    Tray_App::modal_dialog_count = nullptr;
    language_.reset();
  }
  // Owned by the fixture; tests that need another catalogue folder replace it, resetting the old
  // one first.
  std::unique_ptr<Tray_App::CtrlLanguage> language_;
  int count_ = 0;
};

}  // namespace

TEST_F(Windows, EachConflictAnswerReachesTheController) {
  // The first three values are also the button indexes, which is why button(c.action) below picks
  // Merge, Server and Local as 0, 1 and 2.
  enum Action { ClickMerge, ClickServer, ClickLocal, PressEscape, CloseBox };
  struct Case {
    Action action;
    int expected;
  } cases[] = {{ClickMerge, 0}, {ClickServer, 1}, {ClickLocal, 2}, {PressEscape, 3}, {CloseBox, 3}};
  for (const auto& c : cases) {
    // The trace prints the action's number, for example 3 for PressEscape.
    SCOPED_TRACE(c.action);
    int rounds = 0;
    int count_seen = -1;
    wxUIActionSimulator sim;
    // The step does nothing until the question dialog is shown and has settled. It then records
    // the modal count while the dialog runs and performs the case's one action.
    Driver driver([&] {
      auto* d = find_shown<DialogConflictReminder>();
      if (d == nullptr || !settled(rounds)) return false;
      count_seen = count_;
      switch (c.action) {
        case ClickMerge:
        case ClickServer:
        case ClickLocal:
          // The point is 20 px right of and 10 px below the button's top-left corner, so it lands
          // on the button whatever the length of its label.
          sim.MouseMove(d->button(c.action)->GetScreenRect().GetPosition() + wxPoint(20, 10));
          // The yield lets the button see the pointer arrive before the press, as with a real
          // mouse.
          wxYield();
          sim.MouseClick();
          break;
        case PressEscape:
          // The pointer is put on the dialog so that the simulated key goes to it.
          sim.MouseMove(d->GetScreenRect().GetPosition() + wxPoint(10, 10));
          wxYield();
          sim.Char(WXK_ESCAPE);
          break;
        case CloseBox:
          // Close sends the close event, as the window manager's close button does.
          d->Close();
          break;
      }
      return true;
    });
    // ask_merge_mode blocks in the dialog's modal loop until the Driver's action ends it, and then
    // returns the chosen answer.
    Tray_GUI::ConflictQuestionDialog question;
    EXPECT_EQ(question.ask_merge_mode(L"Bookmarks Merge"), c.expected);
    EXPECT_TRUE(driver.done());
    // The step ran while the dialog was modal, so it saw the counter at 1.
    EXPECT_EQ(count_seen, 1) << "the dialog counts as modal while it runs";
    // After ask_merge_mode returns, the counter is back at 0, so the dialog lowered it on each of
    // the five ways out.
    EXPECT_EQ(count_, 0);
  }
}

TEST_F(Windows, ConflictDialogInChineseLinesUpItsTexts) {
  ASSERT_TRUE(language_->set_language(L"zh_CN"));
  // The title is passed in already translated, as the conflict controller passes it.
  DialogConflictReminder d(wxString(Tray_App::translate(L"DialogConflictReminder|Bookmarks Merge")));
  EXPECT_EQ(d.GetTitle(), wxString::FromUTF8("书签合并"));
  wxCoord space = 0, h = 0;
  // The width of one space in the dialog's font is the tolerance for the labels' alignment below.
  d.GetTextExtent(wxT(" "), &space, &h);
  // narrowest starts at 1 << 20 (1048576), wider than any bitmap, so the first button's width
  // replaces it.
  int widest = 0, narrowest = 1 << 20;
  for (int i = 0; i < 3; ++i) {
    const wxBitmap b = d.button(i)->GetBitmapLabel();
    ASSERT_TRUE(b.IsOk());
    // A width above 32 shows that the bitmap holds the 32-pixel icon and some text beside it.
    EXPECT_GT(b.GetWidth(), 32) << "icon and text";
    widest = std::max(widest, b.GetWidth());
    narrowest = std::min(narrowest, b.GetWidth());
  }
  // The three labels are padded with blanks so that their bitmaps line up in one column. If a
  // space is 4 px wide, widths of 200 and 203 pass and 200 and 205 fail.
  EXPECT_LE(widest - narrowest, space) << "padded to one column";
  // The translations themselves, as the user reads them.
  const wchar_t* keys[3] = {L"DialogConflictReminder|Merge Local Bookmarks to Server(Recommend)",
                            L"DialogConflictReminder|Use Server Bookmarks Replace Local",
                            L"DialogConflictReminder|Use Local Boolmarks Replace Server"};
  for (int i = 0; i < 3; ++i) {
    // The label carries the padding blanks; Trim removes trailing blanks in place before comparing
    // with the catalogue.
    wxString label = d.button(i)->GetLabel();
    EXPECT_EQ(label.Trim(), wxString(Tray_App::translate(keys[i])));
    // A label that still holds the English word was never translated.
    EXPECT_EQ(label.find(wxT("Bookmarks")), wxString::npos) << "shown in English";
  }
  d.Destroy();
}

namespace {

// RQ_SOURCE_DIR comes from the build; the checker reads the Chinese catalogue straight from the
// source tree.
const std::string kChinese = std::string(RQ_SOURCE_DIR) + "/tray/lang/zh_CN.po";

// The comparison is exact, after turning the UTF-8 literal into a wide string: no trimming and no
// case folding.
bool has_text(const std::vector<shown_text_t>& texts, const char* utf8) {
  const std::wstring wanted = wxString::FromUTF8(utf8).ToStdWstring();
  for (const auto& t : texts)
    if (t.text == wanted) return true;
  return false;
}

}  // namespace

// The checker itself: each kind of fault is caught, and what the catalogue keeps passes.
TEST(LanguageChecker, FlagsEnglishForeignWordsAndMissingGlyphs) {
  const LanguageCheck check(kChinese);
  // More than 100 English source texts shows that the catalogue was found and parsed; an
  // unreadable file would give 0.
  ASSERT_GT(check.english_texts(), 100u) << "the catalogue was not read";
  // These three Latin words are the only ones a Chinese text may contain; any other Latin word is
  // reported, as the IE and "now" cases show.
  EXPECT_EQ(check.allowed_words(), (std::set<std::wstring>{L"Firefox", L"Google", L"Ravenquill"}));
  struct Case {
    const char* text;
    const wchar_t* problem;  // empty: none
  } cases[] = {
      {"\xe5\x90\x8c\xe6\xad\xa5\xe6\x88\x90\xe5\x8a\x9f", L""},                  // 同步成功
      {"\xe7\xab\x8b\xe5\x8d\xb3\xe5\x90\x8c\xe6\xad\xa5(S)", L""},               // a kept mnemonic
      {"Ravenquill 1.65", L""},                                                    // product name, version
      {"Ravenquill IE \xe7\x89\x88 1.65", L"Latin word \"IE\""},                    // no IE edition here
      {"English", L""},                                     // a language named in itself (the language list)
      {"https://www.ravenquill.example/", L""},                                    // an address
      {"2026-12-13 08:00:00", L""},
      {"Sync OK", L"still its English source"},
      {"Synchronizes your bookmarks across computers.", L"still its English source"},
      {"\xe5\x90\x8c\xe6\xad\xa5 now", L"Latin word \"now\""},
      {"\xe5\x90\x8c\xe6\xad\xa5\xcd\xb8", L"1 character(s) without a glyph"},   // U+0378 has no glyph anywhere
  };
  // Each case checks one text. An empty expected problem means no problems at all; otherwise one
  // reported problem must begin with the expected words.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // check takes a list of shown texts: a name for the report, the text itself, and the font
    // description its glyphs are looked up in.
    const auto problems = check.check({{L"case", wxString::FromUTF8(c.text).ToStdWstring(), "Sans 10"}});
    // *c.problem == 0 tests for the empty wide string, the "no problem expected" case.
    if (*c.problem == 0) {
      EXPECT_TRUE(problems.empty()) << LanguageCheck::describe(problems);
    } else {
      bool found = false;
      // rfind(prefix, 0) == 0 is a prefix test, so "Latin word \"IE\"" matches a problem text that
      // goes on after those words.
      for (const auto& p : problems) found = found || p.problem.rfind(c.problem, 0) == 0;
      EXPECT_TRUE(found) << LanguageCheck::describe(problems);
    }
  }
  // Zero characters without a glyph for two Chinese characters means the session's fonts cover
  // Chinese. Without that, every Chinese check in this file would report missing glyphs.
  EXPECT_EQ(LanguageCheck::unknown_glyphs(L"\u540c\u6b65", "Sans 10"), 0) << "no font with the Chinese glyphs";
}

TEST_F(Windows, ConflictAndButtonDialogsSpeakChinese) {
  ASSERT_TRUE(language_->set_language(L"zh_CN"));
  const LanguageCheck check(kChinese);
  // Looks a catalogue key up in the current language, here Chinese.
  auto tr = [](const wchar_t* key) { return wxString(Tray_App::translate(key)); };
  DialogConflictReminder conflict(tr(L"DialogConflictReminder|Bookmarks Merge"));
  // collect_shown_texts walks the dialog and gathers the texts it shows, each with its font, as
  // check expects them.
  const auto conflict_texts = collect_shown_texts(&conflict);
  EXPECT_TRUE(has_text(conflict_texts, "\xe4\xb9\xa6\xe7\xad\xbe\xe5\x90\x88\xe5\xb9\xb6")) << "the title (书签合并)";
  // Five or more texts: the title, the heading and the three buttons at least.
  EXPECT_GE(conflict_texts.size(), 5u);
  // describe gives "" for an empty problem list, so comparing with "" both checks the texts and,
  // on failure, prints every problem.
  EXPECT_EQ(LanguageCheck::describe(check.check(conflict_texts)), "");
  conflict.Destroy();

  // The update check's question, with the texts the update controller gives it.
  CommonButtonDialog buttons(nullptr, wxT("CommonButtonDialog"), wxSize(400, 300));
  // LOGO_32_PNG is the 32-pixel logo; each button uses it here, since only the texts are being
  // checked.
  const wxBitmap icon(load_resource_image(wxT("LOGO_32_PNG")));
  // The arguments are, in order, the title, the dialog's icon, the heading, the text below it and
  // the buttons as label-and-picture pairs, as the update controller passes them.
  buttons.show_choices(tr(L"Ravenquill|Ravenquill for IE"), icon, tr(L"AutoUpdatePrompt|Checking For Updates"),
                       tr(L"AutoUpdatePrompt|The lastest version is ") + wxT("1.70"),
                       {{tr(L"AutoUpdatePrompt|Update Now!"), icon},
                        {tr(L"AutoUpdatePrompt|Read Changelogs"), icon},
                        {tr(L"Common|&Cancel"), icon}});
  const auto button_texts = collect_shown_texts(&buttons);
  // Six or more: title, heading, text and the three button labels.
  EXPECT_GE(button_texts.size(), 6u);
  EXPECT_EQ(LanguageCheck::describe(check.check(button_texts)), "");
  buttons.Destroy();
}

// The update offer for the README: RAVENQUILL_SCREENSHOT_DIR names the folder (skipped without it).
TEST_F(Windows, UpdateOfferScreenshots) {
  // With the variable unset or empty the test is skipped, not failed, so ordinary runs write no
  // pictures.
  const char* out = ::getenv("RAVENQUILL_SCREENSHOT_DIR");
  if (out == nullptr || out[0] == '\0') GTEST_SKIP() << "RAVENQUILL_SCREENSHOT_DIR is not set";
  auto tr = [](const wchar_t* key) { return wxString(Tray_App::translate(key)); };
  // Each code is copied into a std::wstring, so the narrow file name below can be built from it.
  for (const std::wstring code : {L"en_US", L"zh_CN"}) {
    ASSERT_TRUE(language_->set_language(code));
    // Allocated with new because Destroy deletes it later, on idle.
    auto* d = new CommonButtonDialog(nullptr, wxT("CommonButtonDialog"), wxSize(400, 300));
    const wxBitmap icon(load_resource_image(wxT("LOGO_32_PNG")));
    d->show_choices(tr(L"Ravenquill|Ravenquill for IE"), icon, tr(L"AutoUpdatePrompt|Checking For Updates"),
                    tr(L"AutoUpdatePrompt|The lastest version is ") + wxT("1.70"),
                    {{tr(L"AutoUpdatePrompt|Update Now!"), Tray_GUI::update_button_picture(Tray_App::UpdatePicture::Update)},
                     {tr(L"AutoUpdatePrompt|Read Changelogs"), Tray_GUI::update_button_picture(Tray_App::UpdatePicture::Changelog)},
                     {tr(L"Common|&Cancel"), Tray_GUI::update_button_picture(Tray_App::UpdatePicture::Cancel)}});
    d->Show();
    // The toolkit learns the window manager's frame only after the first window is mapped: until
    // then the window's rectangle leaves the title bar out and the picture would lose its bottom.
    ASSERT_TRUE(pump_until([&] { return d->IsShownOnScreen() && d->GetSize().y > d->GetClientSize().y; }));
    // The file name narrows the code character by character, for example "update_offer_zh_CN.png".
    shoot_area(std::string(out) + "/update_offer_" + std::string(code.begin(), code.end()) + ".png", d->GetScreenRect());
    d->Destroy();
    // Destroy only schedules the deletion; waiting until no top-level window is left starts the
    // next language on an empty screen.
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
  }
}

TEST_F(Windows, CommonButtonDialogReturnsTheClickedButtonOrCancel) {
  // 400x300 is the dialog's size as the update check creates it.
  CommonButtonDialog d(nullptr, wxT("CommonButtonDialog"), wxSize(400, 300));
  const wxBitmap icon(load_resource_image(wxT("LOGO_32_PNG")));
  d.show_choices(wxT("Update"), icon, wxT("A newer version"), wxT("Install it now?"),
                 {{wxT("&Install now"), icon}, {wxT("Later"), icon}});
  // Two choices give two buttons.
  ASSERT_EQ(d.buttons().size(), 2u);
  // Button ids count up from 15001, so the second button is 15002 and ShowModal returns the
  // clicked button's id.
  EXPECT_EQ(d.buttons()[0]->GetId(), 15001);
  EXPECT_EQ(d.GetTitle(), wxT("Update"));

  int rounds = 0;
  wxUIActionSimulator sim;
  {
    Driver driver([&] {
      if (find_shown<CommonButtonDialog>() == nullptr || !settled(rounds)) return false;
      sim.MouseMove(d.buttons()[1]->GetScreenRect().GetPosition() + wxPoint(20, 10));
      wxYield();
      sim.MouseClick();
      return true;
    });
    // A click on "Later", the second button, ends the modal loop with its id, 15002.
    EXPECT_EQ(d.ShowModal(), 15002);
  }
  // clicked_text gives the clicked button's label as it was passed, mnemonic and all.
  EXPECT_EQ(d.clicked_text(), wxT("Later"));

  // Escape: the cancel code; the last clicked stays the default (first) one after a new call.
  d.show_choices(wxT("Update"), icon, wxT("A newer version"), wxT("Install it now?"),
                 {{wxT("&Install now"), icon}, {wxT("Later"), icon}});
  // The counter is reset so that the new Driver waits for the dialog to settle again.
  rounds = 0;
  {
    Driver driver([&] {
      if (find_shown<CommonButtonDialog>() == nullptr || !settled(rounds)) return false;
      sim.MouseMove(d.GetScreenRect().GetPosition() + wxPoint(10, 10));
      wxYield();
      sim.Char(WXK_ESCAPE);
      return true;
    });
    // Escape ends the dialog with wxID_CANCEL, not with a button id.
    EXPECT_EQ(d.ShowModal(), wxID_CANCEL);
  }
  // show_choices resets the remembered click to the first button's label, and Escape leaves it
  // there.
  EXPECT_EQ(d.clicked_text(), wxT("&Install now"));
}

TEST_F(Windows, BitmapButtonComposesIconAndText) {
  wxFrame frame(nullptr, wxID_ANY, wxT("buttons"));
  const wxBitmap icon(load_resource_image(wxT("STATE_OK_32_PNG")));
  ASSERT_TRUE(icon.IsOk());
  // The frame owns the button and deletes it with itself.
  auto* with_icon = new CommonBitmapButton(&frame, wxID_ANY, icon);
  // Without text: the icon itself.
  EXPECT_EQ(with_icon->GetBitmapLabel().GetWidth(), 32);
  with_icon->SetLabel(wxT("&Merge"));
  wxCoord w = 0, h = 0;
  // Measured without the ampersand, since the mnemonic sign is not drawn.
  with_icon->GetTextExtent(wxT("Merge"), &w, &h);
  // Width is icon, text and a 4-pixel gap: a 40-pixel text gives 32 + 40 + 4 = 76.
  EXPECT_EQ(with_icon->GetBitmapLabel().GetWidth(), 32 + w + 4);
  // Height is the taller of icon and text plus 5: a 17-pixel text gives 32 + 5 = 37, and a
  // 40-pixel text would give 45.
  EXPECT_EQ(with_icon->GetBitmapLabel().GetHeight(), std::max<int>(32, h) + 5);
  // The label keeps the mnemonic sign, even though the picture draws the text without it.
  EXPECT_EQ(with_icon->GetLabel(), wxT("&Merge"));
  // The disabled picture is the grey icon with the text.
  const wxImage disabled = with_icon->GetBitmapDisabled().ConvertToImage();
  ASSERT_TRUE(disabled.IsOk());
  // x = 16 is the middle of the 32-pixel icon and y the picture's vertical middle, so the probe
  // lies on the icon; equal red, green and blue mean grey.
  const int cx = 16, cy = disabled.GetHeight() / 2;
  EXPECT_EQ(disabled.GetRed(cx, cy), disabled.GetGreen(cx, cy));
  EXPECT_EQ(disabled.GetGreen(cx, cy), disabled.GetBlue(cx, cy));
  // Without an icon: the text alone.
  auto* text_only = new CommonBitmapButton(&frame, wxID_ANY, wxNullBitmap);
  text_only->SetLabel(wxT("Merge"));
  // Without an icon the width is the text alone: neither the 32 pixels nor the 4-pixel gap.
  EXPECT_EQ(text_only->GetBitmapLabel().GetWidth(), w);
  frame.Destroy();
}

TEST(Resources, FoundByNameAndTypeWithoutRegardToCase) {
  struct Case {
    const char* type;
    const char* name;
    bool found;
  } cases[] = {{"PNG", "LOGO_16_PNG", true},       {"png", "logo_16_png", true},
               {"PNG", "WELCOME_ZH_CN_PNG", true}, {"NOTE_WND", "close_hover", true},
               {"note_wnd", "TOP_LEFT", true},     {"PNG", "TOP_LEFT", false},
               {"PNG", "LOGO_64_PNG", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // find_resource returns null for a name it does not have, which is what "found" compares
    // against.
    EXPECT_EQ(Tray_Resources::find_resource(c.type, c.name) != nullptr, c.found);
  }
  // Without a type argument the PNG resources are searched; the lower-case name still finds the
  // 32-pixel logo.
  const wxImage logo = load_resource_image(wxT("logo_32_png"));
  ASSERT_TRUE(logo.IsOk());
  EXPECT_EQ(logo.GetWidth(), 32);
  // With NOTE_WND as the type, the logo is not found and an invalid image comes back.
  EXPECT_FALSE(load_resource_image(wxT("LOGO_32_PNG"), wxT("NOTE_WND")).IsOk());
}

TEST(Resources, LocalizedNamesFallBackToEnglish) {
  // The base is upper-cased and given the language's suffix: "welcome" in zh_CN gives
  // "WELCOME_ZH_CN_PNG".
  EXPECT_EQ(localized_resource_name(wxT("welcome"), wxT("zh_CN")), wxT("WELCOME_ZH_CN_PNG"));
  // Only English and simplified Chinese have pictures; zh_TW and fr both fall back to the EN_US
  // suffix.
  EXPECT_EQ(localized_resource_name(wxT("welcome"), wxT("zh_TW")), wxT("WELCOME_EN_US_PNG"));
  EXPECT_EQ(localized_resource_name(wxT("next_normal"), wxT("fr")), wxT("NEXT_NORMAL_EN_US_PNG"));
  // Every skin picture exists in both languages.
  for (const char* base : {"AUTO_LOGIN_CHECKED", "CANCEL_DISABLE", "FINISH_HOVER", "WIZARD_PAGE3", "SHOW_UNCHECKED"}) {
    for (const char* code : {"en_US", "zh_CN"}) {
      // Each base in each language must load, so a picture missing in either language fails here
      // with its base and code.
      EXPECT_TRUE(load_resource_image(localized_resource_name(wxString(base), wxString(code))).IsOk()) << base << code;
    }
  }
}

TEST_F(Windows, ToolTipBindersShareOneTimerAndShowTheirTip) {
  wxFrame frame(nullptr, wxID_ANY, wxT("tips"), wxPoint(100, 100), wxSize(300, 200));
  auto* target = new wxPanel(&frame, wxID_ANY, wxPoint(0, 0), wxSize(300, 200));
  frame.Show();
  // Two binders of one tip window type; the checks below show that they share a single timer.
  Tray_Windows::CToolTipBinder<Tray_Windows::CSimpleToolTipWnd> first, second;
  // The title and text the tip window shows.
  first.add_tip(L"Title", L"The text of the tip");
  // Nothing is bound yet, so the shared timer is not running.
  EXPECT_FALSE(Tray_Windows::tip_timer_running());
  first.bind(target, 100, false);
  // The first bind starts the shared timer.
  EXPECT_TRUE(Tray_Windows::tip_timer_running());
  second.bind(&frame, 100, false);
  // The count of bound binders goes to 2; the timer is not started a second time.
  EXPECT_EQ(Tray_Windows::bound_tip_binders(), 2u);
  // The mouse rests on the panel: after the delay its tip shows, beside the mouse.
  wxUIActionSimulator sim;
  bool shown = false;
  // Five seconds, measured with the toolkit's local clock.
  const auto deadline = wxGetLocalTimeMillis() + 5000;
  while (!shown && wxGetLocalTimeMillis() < deadline) {
    // Read each time: the window manager may still be placing the new frame.
    sim.MouseMove(target->GetScreenRect().GetPosition() + wxPoint(50, 50));
    wxYield();
    wxMilliSleep(20);
    // The tip shows after the delay passed to bind, once the pointer has rested on the panel.
    shown = first.tip().shown();
  }
  EXPECT_TRUE(shown);
  // The frame's binder is not shown, since the pointer rests on the panel, a child of the frame.
  EXPECT_FALSE(second.tip().shown()) << "the mouse is on the panel, not on the frame itself";
  first.unbind();
  // Unbinding hides the tip it was showing.
  EXPECT_FALSE(first.tip().shown());
  // One binder is still bound, so the shared timer keeps running.
  EXPECT_TRUE(Tray_Windows::tip_timer_running());
  second.unbind();
  // The last unbind stops the timer.
  EXPECT_FALSE(Tray_Windows::tip_timer_running());
  frame.Destroy();
}

TEST_F(Windows, ApplyEnablerAndSkinnedButtons) {
  wxFrame frame(nullptr, wxID_ANY, wxT("page"));
  auto* apply = new wxButton(&frame, wxID_APPLY, wxT("Apply"));
  // Apply starts disabled, as on a page with no changes yet.
  apply->Disable();
  auto* check = new wxCheckBox(&frame, wxID_ANY, wxT("Start with the session"));
  // The pushed handler sees the check box's events before the control's own handlers do.
  check->PushEventHandler(new EvtHandlerEnableApplyButton);
  bool reached_control = false;
  check->Bind(wxEVT_CHECKBOX, [&](wxCommandEvent&) { reached_control = true; });
  wxCommandEvent change(wxEVT_CHECKBOX, check->GetId());
  change.SetEventObject(check);
  // The event goes through the pushed handler first. Both checks below need it to enable Apply and
  // then let the event go on to the control's handler.
  check->GetEventHandler()->ProcessEvent(change);
  EXPECT_TRUE(apply->IsEnabled());
  EXPECT_TRUE(reached_control) << "the event goes on to the control";
  // PopEventHandler removes the handler without deleting it, so it is deleted here. The control
  // must have no pushed handler left when the frame destroys it.
  delete check->PopEventHandler();

  // A notes-window button skinned from its pictures takes the normal picture's size.
  auto* close = new wxBitmapButton(&frame, wxID_ANY, wxNullBitmap);
  // The base name "close" picks the notes-window pictures; false asks for no disabled picture.
  skin_bitmap_button(close, wxT("close"), false);
  // The button takes the 16x16 size of its normal picture, not a size of its own.
  EXPECT_EQ(close->GetSize(), wxSize(16, 16));
  EXPECT_TRUE(close->GetBitmapLabel().IsOk());
  // GetBitmapCurrent is the hover picture.
  EXPECT_TRUE(close->GetBitmapCurrent().IsOk());
  EXPECT_TRUE(close->GetBitmapPressed().IsOk());
  EXPECT_FALSE(close->GetBitmapDisabled().IsOk()) << "asked without the disabled picture";
  auto* cut = new wxBitmapButton(&frame, wxID_ANY, wxNullBitmap);
  // The base name matches without regard to case, and true also loads the disabled picture.
  skin_bitmap_button(cut, wxT("CUT"), true);
  EXPECT_TRUE(cut->GetBitmapDisabled().IsOk());
  frame.Destroy();
}

namespace {

// Clicks near a window's left edge: at most 8 px in, halfway down. A 100-pixel button is clicked 8
// px in, a 10-pixel control 5 px in.
void click(wxWindow* w) {
  wxUIActionSimulator sim;
  const wxRect r = w->GetScreenRect();
  sim.MouseMove(r.GetPosition() + wxPoint(std::min(r.width / 2, 8), r.height / 2));
  // The yield lets the window see the pointer arrive before the press.
  wxYield();
  sim.MouseClick();
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which
// compares unequal to any stored content.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An option window on settings in a fresh folder; message boxes are recorded and answered.
class OptionWindow : public Windows {
protected:
  // Each test gets a new folder for its settings, a fresh sync state, and a hook that records
  // message boxes instead of showing them.
  void SetUp() override {
    Windows::SetUp();
    // mkdtemp replaces the six X's in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/rq_option_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // The start-up entry the Advanced page writes goes into the test's folder.
    if (const char* old = ::getenv("XDG_CONFIG_HOME")) old_config_ = old, had_config_ = true;
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    // The settings live in the new folder; file() below is where they are written.
    settings_ = std::make_unique<Tray_App::CtrlSettings>(folder_.wstring());
    state_ = std::make_unique<Tray_App::CtrlSyncState>();
    // Every message box the option window asks for comes here. Its text is recorded, its title
    // must be the program's, a yes/no box gets answer_, and any other box gets OK.
    set_option_message_box([this](const wxString& text, const wxString& title, long style, wxWindow*) {
      messages_.push_back(text);
      EXPECT_EQ(title, wxString(Tray_App::translate(L"Ravenquill|Ravenquill for IE")));
      // style & wxYES_NO is non-zero when either flag is set; a question box has both.
      return (style & wxYES_NO) ? answer_ : wxOK;
    });
  }
  void TearDown() override {
    // A window that closed itself has already gone through on_closed and must not be destroyed a
    // second time.
    if (wnd_ != nullptr && !closed_) wnd_->Destroy();
    // Destroy is deferred, so the loop waits until the deletion has happened, before the hook and
    // the settings go away.
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
    // The hook is removed before the members it captures are destroyed.
    set_option_message_box(nullptr);
    state_.reset();
    settings_.reset();
    // The settings object is released first, so nothing writes into the folder while it is
    // removed.
    std::filesystem::remove_all(folder_);
    // The previous XDG_CONFIG_HOME is restored exactly: set again if there was one, unset if there
    // was none.
    if (had_config_) ::setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    // The base teardown runs last; it clears the modal counter's pointer and drops the language.
    Windows::TearDown();
  }
  // Each call makes a new option window on the current settings, state and language; on_closed
  // marks that it ended itself through OK or Cancel.
  void open() {
    wnd_ = new OptionWnd(nullptr);
    wnd_->on_closed = [this] { closed_ = true; };
    wnd_->Show();
    // InitDialog sends the init-dialog event, which a window shown with Show alone does not
    // receive.
    wnd_->InitDialog();
    // The checks below need the window mapped; a click on an unmapped window does nothing.
    ASSERT_TRUE(pump_until([this] { return wnd_->IsShownOnScreen(); }));
    // Five more yields let the first layout and paints finish before the test acts.
    for (int i = 0; i < 5; ++i) wxYield();
  }
  std::filesystem::path file() const { return folder_ / "settings.xml"; }

  std::filesystem::path folder_;
  std::string old_config_;
  bool had_config_ = false;
  std::unique_ptr<Tray_App::CtrlSettings> settings_;
  std::unique_ptr<Tray_App::CtrlSyncState> state_;
  // The window deletes itself; tests set this to null once it has closed or been destroyed, so
  // TearDown does not destroy it twice.
  OptionWnd* wnd_ = nullptr;
  bool closed_ = false;
  std::vector<wxString> messages_;
  // The answer to a yes/no box; wxYES unless a test changes it.
  int answer_ = wxYES;
};

}  // namespace

TEST_F(OptionWindow, AccountRulesGiveTheirMessageAndKeepTheWindowOpen) {
  struct Case {
    const char* user;
    const char* password;
    const char* message;  // empty: accepted
  } cases[] = {
      {"", "secret1", "Please enter a user name."},
      {"abc", "secret1", "The user name is too short."},
      {"abcdefghijklmnopqrstu", "secret1", "The user name is too long."},
      {"1abc", "secret1", "The user name cannot start with a digit or an underscore."},
      {"_abc", "secret1", "The user name cannot start with a digit or an underscore."},
      {"ab-cd", "secret1", "The user name contains a character that is not allowed."},
      {"alice", "", "Please enter a password."},
      {"alice", "12345", "The password is too short."},
      {"alice", "123456789012345678901", "The password is too long."},
      {"alice", "secret 1", "The password contains a character that is not allowed."},
      {"alice", "s\xC3\xA9" "cret1", "The password contains a character that is not allowed."},
      {"\xE7\x94\xA8\xE6\x88\xB7\xE5\x90\x8D", "secret1", ""},  // Chinese letters are allowed
      {"alice_01", "secret!~", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    closed_ = false;
    messages_.clear();
    // Each case starts with no settings file, so "nothing stored" below reflects only this case.
    std::filesystem::remove(file());
    open();
    // SetValue fills the fields as typing would, without moving keyboard focus.
    wnd_->general()->user_name()->SetValue(wxString::FromUTF8(c.user));
    wnd_->general()->password()->SetValue(wxString::FromUTF8(c.password));
    wnd_->notebook()->SetSelection(1);  // a failing rule brings its page back
    // The click goes through the X server, so OK's own handler runs, as for a user.
    click(wnd_->FindWindow(wxID_OK));
    // A non-empty expected message is a case the window must refuse.
    if (*c.message != 0) {
      ASSERT_TRUE(pump_until([&] { return !messages_.empty(); }));
      // Exactly one message box, with exactly that text.
      EXPECT_EQ(messages_, std::vector<wxString>{wxString::FromUTF8(c.message)});
      EXPECT_FALSE(closed_);
      // The account fields are on page 0, so a refused account brings that page back even though
      // page 1 was shown.
      EXPECT_EQ(wnd_->notebook()->GetSelection(), 0);
      EXPECT_FALSE(std::filesystem::exists(file())) << "nothing stored";
      // A refused account keeps the window open, so the test destroys it before the next case.
      wnd_->Destroy();
      pump_until([] { return wxTopLevelWindows.IsEmpty(); });
    } else {
      // An accepted account closes the window itself; on_closed sets closed_.
      ASSERT_TRUE(pump_until([&] { return closed_; }));
      EXPECT_TRUE(messages_.empty());
      std::wstring user, password;
      ASSERT_TRUE(settings_->read_account(user, password));
      EXPECT_EQ(wxString(user), wxString::FromUTF8(c.user));
      EXPECT_EQ(wxString(password), wxString::FromUTF8(c.password));
      EXPECT_TRUE(std::filesystem::exists(file()));
      // The password's bytes appear nowhere in the file, which shows that it is not written there
      // as plain text.
      EXPECT_EQ(read_file(file()).find(c.password), std::string::npos) << "the password is not stored in the clear";
      // The stored account is forgotten, so the next accepted case reads back only its own.
      settings_->forget_account();
      pump_until([] { return wxTopLevelWindows.IsEmpty(); });
    }
    // The window is gone either way, so TearDown must not touch it.
    wnd_ = nullptr;
  }
}

TEST_F(OptionWindow, ApplyOnlyAfterAChangeOkWritesCancelWritesNothing) {
  open();
  auto* apply = wnd_->apply_button();
  // Apply is disabled on a window with nothing changed.
  EXPECT_FALSE(apply->IsEnabled());
  wnd_->notebook()->SetSelection(1);
  ASSERT_TRUE(pump_until([&] { return wnd_->advanced()->allow_log()->IsShownOnScreen(); }));
  // The value before the click, so the test can check that the click inverted it and that the
  // stored value matches.
  const bool logging = wnd_->advanced()->allow_log()->GetValue();
  click(wnd_->advanced()->allow_log());
  ASSERT_TRUE(pump_until([&] { return apply->IsEnabled(); })) << "a change enables Apply";
  EXPECT_NE(wnd_->advanced()->allow_log()->GetValue(), logging);
  // A change alone writes nothing; only Apply or OK does.
  EXPECT_FALSE(std::filesystem::exists(file()));
  click(apply);
  // Apply stores and then disables itself, but leaves the window open.
  ASSERT_TRUE(pump_until([&] { return !apply->IsEnabled(); })) << "Apply disables itself";
  EXPECT_FALSE(closed_);
  ASSERT_TRUE(std::filesystem::exists(file()));
  // A new CtrlSettings reads the file again, so the check below tests what is on disk, not the old
  // object's memory.
  settings_.reset();  // read back from the file
  settings_ = std::make_unique<Tray_App::CtrlSettings>(folder_.wstring());
  EXPECT_EQ(settings_->get_bool(Tray_App::Setting::EnableLog), !logging);

  // Cancel after a change: the window closes and the file stays as it was.
  const std::string before = read_file(file());
  // A second change, made after the first Apply.
  click(wnd_->advanced()->weekly_update());
  ASSERT_TRUE(pump_until([&] { return apply->IsEnabled(); }));
  click(wnd_->FindWindow(wxID_CANCEL));
  ASSERT_TRUE(pump_until([&] { return closed_; }));
  // Cancel leaves the file byte for byte as the Apply left it.
  EXPECT_EQ(read_file(file()), before);
  wnd_ = nullptr;

  // OK after a change writes it and closes.
  closed_ = false;
  // A new window, since Cancel closed the previous one.
  open();
  wnd_->notebook()->SetSelection(1);
  ASSERT_TRUE(pump_until([&] { return wnd_->advanced()->show_welcome()->IsShownOnScreen(); }));
  const bool welcome = wnd_->advanced()->show_welcome()->GetValue();
  click(wnd_->advanced()->show_welcome());
  ASSERT_TRUE(pump_until([&] { return wnd_->apply_button()->IsEnabled(); }));
  click(wnd_->FindWindow(wxID_OK));
  ASSERT_TRUE(pump_until([&] { return closed_; }));
  // OK wrote the change, so the file differs from what it held after the Apply.
  EXPECT_NE(read_file(file()), before);
  settings_.reset();
  settings_ = std::make_unique<Tray_App::CtrlSettings>(folder_.wstring());
  // The show-welcome setting, read back from the file, is the inverse of the value the window
  // opened with.
  EXPECT_EQ(settings_->get_bool(Tray_App::Setting::ShowWelcomeAtStartup), !welcome);
  wnd_ = nullptr;
}

// A language chosen with Ctrl held becomes what automatic detection picks; chosen without Ctrl,
// detection goes back to the system's language.
TEST_F(OptionWindow, ALanguageChosenWithCtrlHeldOverridesTheSystemLanguage) {
  // os_code is what automatic detection picks; it is given in lower case, as in "zh_cn".
  const std::wstring system_code = language_->os_code();
  ASSERT_NE(system_code, L"zh_cn") << "the test needs a system language other than Chinese";
  open();
  // The language choice starts with an "Auto" entry, so a language at index i of the list is entry
  // i + 1; -1 means the code is not listed.
  auto index_of = [&](const std::wstring& code) {
    const auto list = language_->language_list();
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].code == code) return static_cast<int>(i) + 1;  // after "Auto"
    return -1;
  };
  // Both languages must be listed, or the steps below would select the wrong entries.
  const int chinese = index_of(L"zh_CN"), english = index_of(L"en_US");
  ASSERT_GT(chinese, 0);
  ASSERT_GT(english, 0);
  const struct {
    const char* name;
    int selection;
    bool ctrl;
    std::wstring detected;
  } steps[] = {
      {"Chinese with Ctrl", chinese, true, L"zh_cn"},
      {"English without Ctrl", english, false, system_code},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    wnd_->advanced()->language()->SetSelection(step.selection);
    // xdotool holds Ctrl down at the X server while apply() runs, so the window reads Ctrl as
    // held. The key is released before the ASSERT, so a failing step does not leave it down for
    // later tests.
    if (step.ctrl) run("xdotool keydown ctrl");
    // apply() is called directly and reports whether the change was applied.
    const bool applied = wnd_->apply();
    if (step.ctrl) run("xdotool keyup ctrl");
    ASSERT_TRUE(applied);
    // Chosen with Ctrl, Chinese becomes what detection reports; chosen without Ctrl, English does
    // not, and detection goes back to the system's own code.
    EXPECT_EQ(language_->os_code(), step.detected);
  }
}

TEST_F(OptionWindow, ClearingTheAccountWhileSignedInAsksAndSignsOff) {
  // Stored once: the wxNO round keeps the account, so the wxYES round starts with it too.
  settings_->store_account(L"alice", L"secret1");
  for (int answer : {wxNO, wxYES}) {
    SCOPED_TRACE(answer);
    answer_ = answer;
    closed_ = false;
    messages_.clear();
    // Signed in and in step, so the window opens in that state.
    state_->publish(Tray_App::SyncOk, true);
    open();
    EXPECT_EQ(wnd_->general()->user_name()->GetValue(), wxT("alice"));
    // With a stored account Sync now is enabled.
    EXPECT_TRUE(wnd_->general()->sync_now_button()->IsEnabled());
    wnd_->general()->user_name()->SetValue(wxEmptyString);
    // Clearing only the user name already disables Sync now.
    EXPECT_FALSE(wnd_->general()->sync_now_button()->IsEnabled()) << "one field is not enough";
    // With both fields empty, OK means "sign out" rather than "sign in".
    wnd_->general()->password()->SetValue(wxEmptyString);
    click(wnd_->FindWindow(wxID_OK));
    ASSERT_TRUE(pump_until([&] { return !messages_.empty(); }));
    // The first message box asks whether to sign out; it gets answer_.
    EXPECT_EQ(messages_[0], wxT("Are you sure you want to sign out?"));
    std::wstring user, password;
    if (answer == wxNO) {
      // Ten yields give the window the chance to close; after No it must stay open.
      for (int i = 0; i < 10; ++i) wxYield();
      EXPECT_FALSE(closed_);
      // Answered No, the stored account stays.
      EXPECT_TRUE(settings_->read_account(user, password)) << "kept";
      wnd_->Destroy();
      pump_until([] { return wxTopLevelWindows.IsEmpty(); });
    } else {
      // Answered Yes, the window closes and the account is forgotten.
      ASSERT_TRUE(pump_until([&] { return closed_; }));
      EXPECT_FALSE(settings_->read_account(user, password)) << "forgotten";
    }
    wnd_ = nullptr;
  }
}

TEST_F(OptionWindow, StateLabelsFollowTheSyncStateAndTheAnimationRunsWhileSyncing) {
  open();
  // publish updates the open window at once: the checks after it do not pump events.
  state_->publish(Tray_App::Syncing, true);
  EXPECT_TRUE(wnd_->general()->animating());
  // The state label shows the same text state_text gives for Syncing.
  EXPECT_EQ(wnd_->general()->state_label()->GetLabel(), wxString(Tray_App::CtrlSyncState::state_text(Tray_App::Syncing)));
  state_->publish(Tray_App::SyncOk, true);
  EXPECT_FALSE(wnd_->general()->animating());
  EXPECT_EQ(wnd_->general()->last_sync_label()->GetLabel(), wxString(state_->last_sync_text()));
  // After a successful sync the last-sync time is no longer N/A.
  EXPECT_NE(wnd_->general()->last_sync_label()->GetLabel(), wxT("N/A"));
  // remaining_text takes seconds: 0 gives "N/A", 42 gives "42 sec", and 299 = 4 × 60 + 59 gives "4
  // min 59 sec".
  EXPECT_EQ(OptionWndGeneral::remaining_text(0), wxT("N/A"));
  EXPECT_EQ(OptionWndGeneral::remaining_text(42), wxT("42 sec"));
  EXPECT_EQ(OptionWndGeneral::remaining_text(299), wxT("4 min 59 sec"));
}

// A sync held by the deletion guard: its words wrap in their own row above the two answers, which
// show only while it waits; in Chinese too.
TEST_F(OptionWindow, AHeldSyncShowsItsTwoAnswersInEveryLanguage) {
  // The held sync's message key, with two markers filled in by the controller.
  const std::wstring held = L"CtrlSyncState|This sync would delete ${COUNT} of ${TOTAL} bookmarks. Nothing was changed; confirm to go on.";
  // The message in the current language, with 60 and 61 in place of the markers; it is built again
  // after each language switch.
  const auto detail = [&] {
    std::wstring text = Tray_App::translate(held);
    text = Tray_App::replace_marker(text, L"${COUNT}", L"60");
    return Tray_App::replace_marker(text, L"${TOTAL}", L"61");
  };
  open();
  OptionWndGeneral* general = wnd_->general();
  // The two answers are hidden while no sync is held.
  EXPECT_FALSE(general->put_back_button()->IsShown());
  EXPECT_FALSE(general->delete_everywhere_button()->IsShown());
  // Waiting for confirmation, with its message, brings both answers onto the screen.
  state_->publish(Tray_App::WaitingForConfirmation, true, detail());
  EXPECT_TRUE(general->put_back_button()->IsShownOnScreen());
  EXPECT_TRUE(general->delete_everywhere_button()->IsShownOnScreen());
  wxString shown = general->held_label()->GetLabelText();
  shown.Replace(wxT("\n"), wxT(""));  // wrapped after blanks
  // Without the line breaks the wrap added, the label holds the whole message.
  EXPECT_EQ(shown, wxString(detail()));
  EXPECT_EQ(general->changed_label()->GetLabel(), wxT("N/A"));  // no longer cut off in that row
  // The whole text fits in the page: it wraps instead of running out of the window.
  EXPECT_LE(general->held_label()->GetScreenRect().GetRight(), general->GetScreenRect().GetRight());
  // Once the held sync is settled, the answers hide again.
  state_->publish(Tray_App::SyncOk, true);
  EXPECT_FALSE(general->put_back_button()->IsShown());
  wnd_->Destroy();
  pump_until([] { return wxTopLevelWindows.IsEmpty(); });

  // Chinese is chosen before the window is opened again, so the new window is built with Chinese
  // texts.
  ASSERT_TRUE(language_->set_language(L"zh_CN"));
  closed_ = false;
  open();
  state_->publish(Tray_App::WaitingForConfirmation, true, detail());
  const LanguageCheck check(kChinese);
  // All texts of the window, the held sync's message included, pass the Chinese check.
  EXPECT_EQ(LanguageCheck::describe(check.check(collect_shown_texts(wnd_))), "");
  EXPECT_TRUE(wnd_->general()->put_back_button()->IsShownOnScreen());
  // The screenshots are optional here: with the variable unset, the test ends after the checks
  // above.
  const char* out = ::getenv("RAVENQUILL_SCREENSHOT_DIR");
  if (out != nullptr && out[0] != '\0') {
    for (const std::wstring code : {L"zh_CN", L"en_US"}) {
      ASSERT_TRUE(language_->set_language(code));
      // The window is rebuilt after each language switch, with the held state published again.
      wnd_->Destroy();
      pump_until([] { return wxTopLevelWindows.IsEmpty(); });
      closed_ = false;
      open();
      state_->publish(Tray_App::WaitingForConfirmation, true, detail());
      shoot_area(std::string(out) + "/option_held_" + std::string(code.begin(), code.end()) + ".png", wnd_->GetScreenRect());
    }
  }
}

namespace {

// The shown static text of a window whose text, its line breaks taken out, is `text`.
wxStaticText* label_showing(wxWindow* w, const wxString& text) {
  // Searches depth first. Each child that is a static text shown on screen is compared with its
  // line breaks removed; every child is then searched, shown or not. Returns the first match, or
  // nullptr.
  for (wxWindow* child : w->GetChildren()) {
    if (auto* label = dynamic_cast<wxStaticText*>(child); label != nullptr && label->IsShownOnScreen()) {
      wxString shown = label->GetLabelText();
      shown.Replace(wxT("\n"), wxT(""));
      if (shown == text) return label;
    }
    if (wxStaticText* found = label_showing(child, text)) return found;
  }
  return nullptr;
}

// Names the shown controls of a window that reach beyond `area` (on the screen).
std::string outside(wxWindow* w, const wxRect& area) {
  // Collects, for each shown control not wholly inside `area`, its class name and label. Hidden
  // children and everything inside them are skipped. An empty result means everything fits.
  std::string out;
  for (wxWindow* child : w->GetChildren()) {
    if (!child->IsShownOnScreen()) continue;
    const wxRect r = child->GetScreenRect();
    // A group box's place on the screen is its inside's, below its title (GTK): what it holds is
    // looked at instead.
    if (dynamic_cast<wxControl*>(child) != nullptr && dynamic_cast<wxStaticBox*>(child) == nullptr && !area.Contains(r))
      out += std::string(wxString(child->GetClassInfo()->GetClassName()).utf8_str()) + " \"" +
             std::string(child->GetLabel().utf8_str()) + "\" ";
    // Nested panels are searched too, so a control deep in a sizer is caught as well.
    out += outside(child, area);
  }
  return out;
}

}  // namespace

// What a sync had to say stays readable: a failure's cause and a held sync's question wrap in a
// row of their own (never in "Bookmarks Changed"), every control stays inside the page, and the
// window keeps one width whatever the state and the language, opened in the state or told of it.
TEST_F(OptionWindow, StatusMessagesWrapInTheirOwnRowAndTheWidthStays) {
  // One sync situation. A message with a '|' is a catalogue key; any other message is shown as it
  // is.
  struct row {
    const char* name;
    Tray_App::SyncState state;
    std::wstring message;  // a key's text, or the text itself
  };
  const std::vector<row> rows = {
      {"in step", Tray_App::SyncOk, L""},
      {"busy", Tray_App::ServerError, L"CtrlSyncState|The service is busy. Please try again later."},
      {"a long cause", Tray_App::ConnectionFailed,
       L"the service at bookmarks.example.org:8080 could not be reached: the connection was refused by the "
       L"computer at 127.0.0.1:8080 after three attempts"},
      {"held", Tray_App::WaitingForConfirmation,
       L"CtrlSyncState|This sync would delete ${COUNT} of ${TOTAL} bookmarks. Nothing was changed; confirm to go on."},
      {"not signed in", Tray_App::NotSignedIn, L""},
  };
  // The first case's window width; every later case must match it.
  int width = 0;
  for (const std::wstring code : {L"en_US", L"zh_CN"}) {
    ASSERT_TRUE(language_->set_language(code));
    for (const row& r : rows) {
      // Only a key contains '|', so a free-form cause such as the connection error is shown
      // untranslated.
      std::wstring message = r.message.find(L'|') != std::wstring::npos ? Tray_App::translate(r.message) : r.message;
      // The markers get 17 and 18; texts without them are left unchanged.
      message = Tray_App::replace_marker(Tray_App::replace_marker(message, L"${COUNT}", L"17"), L"${TOTAL}", L"18");
      for (const bool opened_in_it : {true, false}) {
        SCOPED_TRACE(std::string(r.name) + (opened_in_it ? ", opened in it, " : ", told while open, ") +
                     std::string(code.begin(), code.end()));
        // Opened in the state, the window starts with it. Otherwise it opens in step and is told
        // of the state afterwards. Only NotSignedIn publishes as signed out.
        state_->publish(opened_in_it ? r.state : Tray_App::SyncOk, r.state != Tray_App::NotSignedIn,
                        opened_in_it ? message : std::wstring());
        closed_ = false;
        open();
        if (!opened_in_it) {
          // The state arrives while the window is open, as it would from the sync controller.
          state_->publish(r.state, r.state != Tray_App::NotSignedIn, message);
          for (int i = 0; i < 5; ++i) wxYield();
        }
        // A new row grows the window; under a window manager the new size and places arrive a few
        // rounds later: read them once the window has kept one size for a while.
        wxSize last = wnd_->GetSize();
        // Counts the readings in a row that gave the same size; ten unchanged readings, about 100
        // ms, count as settled. The result is ignored, so a window that never settles is measured
        // after 10 s.
        int same = 0;
        pump_until([&] {
          const wxSize now = wnd_->GetSize();
          same = now == last ? same + 1 : 0;
          last = now;
          return same >= 10;
        });
        OptionWndGeneral* general = wnd_->general();
        // Two languages, five rows and two orders make 20 cases; all must keep the first case's
        // width.
        if (width == 0) width = wnd_->GetSize().GetWidth();
        EXPECT_EQ(wnd_->GetSize().GetWidth(), width);
        // The Changed row stays N/A: the message went to its own row, not into that label.
        EXPECT_EQ(general->changed_label()->GetLabel(), wxString(Tray_App::translate(L"OptionWnd|N/A")));
        if (!message.empty()) {
          // The message is shown whole in one label, whatever line breaks the wrap put in it.
          wxStaticText* shown = label_showing(general, wxString(message));
          ASSERT_NE(shown, nullptr) << "the message is shown whole";
          EXPECT_GT(shown->GetSize().GetHeight(), 0);
        }
        // No control of the General page reaches outside the page on screen.
        EXPECT_EQ(outside(general, general->GetScreenRect()), "");
        wnd_->Destroy();
        pump_until([] { return wxTopLevelWindows.IsEmpty(); });
        wnd_ = nullptr;
      }
    }
  }
}

// "Bookmarks Changed" shows how many bookmarks the last sync changed, and keeps it through a
// failure until the next sync.
TEST_F(OptionWindow, TheChangedRowShowsTheLastSyncsCount) {
  open();
  OptionWndGeneral* general = wnd_->general();
  // Before any sync the count is N/A.
  EXPECT_EQ(general->changed_label()->GetLabel(), wxT("N/A"));
  // The last argument is the number of bookmarks the sync changed.
  state_->publish(Tray_App::SyncOk, true, std::wstring(), 16);
  EXPECT_EQ(general->changed_label()->GetLabel(), wxT("16"));
  state_->publish(Tray_App::ServerError, true, L"The service is busy. Please try again later.", 16);
  // A failure keeps the last count and shows its own message in the message row.
  EXPECT_EQ(general->changed_label()->GetLabel(), wxT("16"));
  EXPECT_EQ(general->message_label()->GetLabelText(), wxT("The service is busy. Please try again later."));
  state_->publish(Tray_App::SyncOk, true, std::wstring(), 0);
  // Zero changes shows "0", not N/A.
  EXPECT_EQ(general->changed_label()->GetLabel(), wxT("0"));
  // After a success the message row is hidden again.
  EXPECT_FALSE(general->message_label()->IsShown());
  state_->publish(Tray_App::NotSignedIn, false);
  // Signing out shows N/A again.
  EXPECT_EQ(general->changed_label()->GetLabel(), wxT("N/A"));
}

// The option window's pages for the README: RAVENQUILL_SCREENSHOT_DIR names the folder (skipped
// without it).
TEST_F(OptionWindow, Screenshots) {
  const char* out = ::getenv("RAVENQUILL_SCREENSHOT_DIR");
  if (out == nullptr || out[0] == '\0') GTEST_SKIP() << "RAVENQUILL_SCREENSHOT_DIR is not set";
  // A stored account, so the General page shows the signed-in state.
  settings_->store_account(L"alice", L"secret1");
  for (const std::wstring code : {L"en_US", L"zh_CN"}) {
    ASSERT_TRUE(language_->set_language(code));
    state_->publish(Tray_App::SyncOk, true);
    closed_ = false;
    open();
    const char* pages[3] = {"general", "advanced", "about"};
    for (int i = 0; i < 3; ++i) {
      // The notebook's pages in order: General, Advanced, About.
      wnd_->notebook()->SetSelection(static_cast<size_t>(i));
      shoot_area(std::string(out) + "/option_" + pages[i] + "_" + std::string(code.begin(), code.end()) + ".png",
                 wnd_->GetScreenRect());
    }
    wnd_->Destroy();
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
    wnd_ = nullptr;
  }
}

namespace {

using Tray_App::Setting;

// The setup wizard and the welcome window on settings in a fresh folder (the option window's
// fixture: its autostart entry goes into that folder too).
class SetupWindows : public OptionWindow {
protected:
  // Reads the mark's pixel at (6, 1): more green than red means the mark is green, the "passes"
  // mark.
  static bool mark_green(wxStaticBitmap* mark) {
    const wxImage i = mark->GetBitmap().ConvertToImage();
    return i.IsOk() && i.GetGreen(6, 1) > i.GetRed(6, 1);
  }
  // The same pixels as the named resource picture.
  static bool same_picture(const wxBitmap& b, const wxString& resource) {
    // Compares only the RGB bytes, three per pixel, so alpha is not compared; a different size or
    // an unreadable picture is "not the same".
    const wxImage shown = b.ConvertToImage();
    const wxImage expected = load_resource_image(resource);
    if (!shown.IsOk() || !expected.IsOk() || shown.GetSize() != expected.GetSize()) return false;
    return std::equal(shown.GetData(), shown.GetData() + 3 * shown.GetWidth() * shown.GetHeight(), expected.GetData());
  }
  static wxBitmapButton* next_of(WizardWnd* w) {
    // Page 0 and page 1 each have a Next button; the last page has Finish instead.
    return w->shown_page() == 0 ? w->page1()->next_button() : w->page2()->next_button();
  }
  // Checks on disk for the file autostart_file names.
  bool autostart_exists() const { return std::filesystem::exists(std::filesystem::path(Tray_App::autostart_file())); }
};

}  // namespace

TEST_F(SetupWindows, AccountRulesMarkTheFieldsGiveTheirTipAndEnableNext) {
  struct Case {
    const char* user;
    const char* password;
    const char* user_message;  // empty: passes
    const char* password_message;
  } cases[] = {
      {"", "", "Please enter a user name.", "Please enter a password."},
      {"abc", "secret1", "The user name is too short.", ""},
      {"abcdefghijklmnopqrstu", "secret1", "The user name is too long.", ""},
      {"1abc", "secret1", "The user name cannot start with a digit or an underscore.", ""},
      {"ab-cd", "12345", "The user name contains a character that is not allowed.", "The password is too short."},
      {"alice", "secret 1", "", "The password contains a character that is not allowed."},
      {"alice", "123456789012345678901", "", "The password is too long."},
      {"alice_01", "secret!~", "", ""},
  };
  std::vector<int> pages;
  // The callback receives the page code each link asks to open.
  auto* w = new WizardWnd(nullptr, wxT("wizard"), [&](int page) { pages.push_back(page); });
  w->Show();
  // Pages count from 0, so page 1 is the account page.
  w->show_page(1);
  WizardWndPage2* p = w->page2();
  ASSERT_TRUE(pump_until([&] { return p->IsShownOnScreen(); }));
  // With no stored account both fields are empty, so Next is disabled.
  EXPECT_FALSE(p->next_button()->IsEnabled()) << "no stored account";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    p->user_name()->SetValue(wxString::FromUTF8(c.user));
    p->password()->SetValue(wxString::FromUTF8(c.password));
    // Next is enabled only when both fields pass their rules.
    EXPECT_EQ(p->next_button()->IsEnabled(), !*c.user_message && !*c.password_message);
    struct Field {
      const char* message;
      wxStaticBitmap* mark;
      CToolTipBinder<CSimpleToolTipWnd>& tip;
    } fields[] = {{c.user_message, p->user_mark(), p->user_tip()}, {c.password_message, p->password_mark(), p->password_tip()}};
    // For each field, its mark and its tip must agree with whether its rule passed.
    for (auto& f : fields) {
      const bool ok = *f.message == 0;
      // A passing field gets the green mark, and its tip is disabled.
      EXPECT_EQ(mark_green(f.mark), ok);
      EXPECT_EQ(f.tip.enabled(), !ok);
      if (!ok) {
        // A failing field's tip is titled "Error" and shows the rule's message.
        EXPECT_EQ(wxString(f.tip.tip().title), wxT("Error"));
        EXPECT_EQ(wxString(f.tip.tip().text), wxString::FromUTF8(f.message));
      }
    }
  }

  // Resting on the mark of a short user name shows the balloon with the rule's message.
  p->user_name()->SetValue(wxT("abc"));
  // A real pointer over the mark makes the tip binder show the balloon after its delay.
  wxUIActionSimulator sim;
  const wxPoint mark = p->user_mark()->GetScreenRect().GetPosition() + wxPoint(6, 6);
  // The pointer is moved again each round, because the window manager may still be placing the
  // window and moving the mark.
  ASSERT_TRUE(pump_until([&] {
    sim.MouseMove(mark);
    return p->user_tip().tip().shown();
  }));
  bool message_shown = false;
  // The balloon's window shows the message in one of its static texts.
  for (wxWindow* child : p->user_tip().tip().window()->GetChildren())
    if (auto* t = dynamic_cast<wxStaticText*>(child); t && t->GetLabel() == wxT("The user name is too short.")) message_shown = true;
  EXPECT_TRUE(message_shown);
  // A valid name takes the tip away.
  p->user_name()->SetValue(wxT("alice"));
  // A valid name hides the balloon at once, without pumping.
  EXPECT_FALSE(p->user_tip().tip().shown());

  // The two links open the password and the registration pages.
  click(p->forgot_password_button());
  // Each link click calls the page callback once.
  ASSERT_TRUE(pump_until([&] { return pages.size() == 1; }));
  click(p->create_account_button());
  ASSERT_TRUE(pump_until([&] { return pages.size() == 2; }));
  // Forgot-password opens the password page, and create-account the registration page, in that
  // order.
  EXPECT_EQ(pages, (std::vector<int>{Tray_App::PageRetrievePassword, Tray_App::PageRegister}));
  w->Destroy();
}

TEST_F(SetupWindows, CancelOnAnyPageStoresNothing) {
  enum Action { ClickCancel, PressEscape, CloseBox };
  struct Case {
    int page;
    Action action;
  } cases[] = {{0, ClickCancel}, {1, ClickCancel}, {1, PressEscape}, {2, PressEscape}, {2, CloseBox}};
  // The values before the wizard runs; Cancel must leave them as they were.
  const bool auto_login = settings_->get_bool(Setting::EnableAutoLogin);
  const bool auto_start = settings_->get_bool(Setting::AutoStart);
  for (const auto& c : cases) {
    // The trace prints the page number and the action's number.
    SCOPED_TRACE(::testing::Message() << "page " << c.page << " action " << c.action);
    // clicked_on is the page on which Next was last clicked; the step waits until the wizard has
    // left that page. -1 means no click yet.
    int rounds = 0, clicked_on = -1, count_seen = -1;
    bool typed = false, toggled = false;
    wxUIActionSimulator sim;
    Driver driver([&] {
      auto* w = find_shown<WizardWnd>();
      // The step waits for the wizard, for it to leave the page just clicked, and for it to
      // settle, in that order.
      if (w == nullptr || w->shown_page() == clicked_on || !settled(rounds)) return false;
      count_seen = count_;
      // On the account page, a valid account is typed once and auto-login toggled: changes that
      // Cancel must still throw away.
      if (w->shown_page() == 1 && !typed) {
        // A valid account and a changed switch: still nothing may be stored.
        w->page2()->user_name()->SetValue(wxT("alice"));
        w->page2()->password()->SetValue(wxT("secret1"));
        click(w->page2()->auto_login_button());
        typed = true;
        // Returning false lets the next tick carry on from the new state.
        return false;
      }
      // On the last page the auto-run switch is toggled once.
      if (w->shown_page() == 2 && !toggled) {
        click(w->page3()->auto_run_button());
        toggled = true;
        return false;
      }
      // Next is clicked until the case's page is reached.
      if (w->shown_page() < c.page) {
        clicked_on = w->shown_page();
        // A new page must settle again before it is used.
        rounds = 0;
        click(next_of(w));
        return false;
      }
      switch (c.action) {
        case ClickCancel:
          // Cancel cases stop on page 0 or page 1; each page has its own Cancel button.
          click(w->shown_page() == 0 ? w->page1()->cancel_button() : w->page2()->cancel_button());
          break;
        case PressEscape:
          // The pointer is put on the wizard, 20 px in and 200 px down, so the simulated Escape
          // goes to it.
          sim.MouseMove(w->GetScreenRect().GetPosition() + wxPoint(20, 200));
          wxYield();
          sim.Char(WXK_ESCAPE);
          break;
        case CloseBox:
          w->Close();
          break;
      }
      return true;
    });
    // However the wizard ends without Finish, run_wizard_modal returns wxID_CANCEL.
    EXPECT_EQ(run_wizard_modal(nullptr), wxID_CANCEL);
    EXPECT_TRUE(driver.done());
    // The account was typed only when the case reached page 1, and auto-run toggled only when it
    // reached page 2.
    EXPECT_EQ(typed, c.page >= 1);
    EXPECT_EQ(toggled, c.page >= 2);
    // The wizard raised the modal counter while it ran and lowered it on every way out.
    EXPECT_EQ(count_seen, 1) << "the wizard counts as modal while it runs";
    EXPECT_EQ(count_, 0);
    std::wstring user, password;
    // Neither the account, the two switches, the start-up entry nor the settings file was written.
    EXPECT_FALSE(settings_->read_account(user, password));
    EXPECT_EQ(settings_->get_bool(Setting::EnableAutoLogin), auto_login);
    EXPECT_EQ(settings_->get_bool(Setting::AutoStart), auto_start);
    EXPECT_FALSE(autostart_exists());
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
}

TEST_F(SetupWindows, FinishStoresAccountAutoLoginAndAutoStart) {
  for (const bool auto_start : {false, true}) {
    SCOPED_TRACE(auto_start);
    settings_->forget_account();
    // The setting and the start-up entry are made to agree before the wizard runs, once for each
    // value.
    settings_->set_bool(Setting::AutoStart, auto_start);
    ASSERT_TRUE(auto_start ? Tray_App::register_auto_start() : Tray_App::remove_auto_start());
    // Read before the wizard, to check that Finish stores the toggled value.
    const bool auto_login = settings_->get_bool(Setting::EnableAutoLogin);
    std::vector<wxString> titles;
    std::vector<int> shown;
    int rounds = 0, clicked_on = -1;
    bool typed = false, toggled = false;
    Driver driver([&] {
      auto* w = find_shown<WizardWnd>();
      if (w == nullptr || w->shown_page() == clicked_on || !settled(rounds)) return false;
      // Pages are reached in order 0, 1, 2, so this adds each page's title once, on its first
      // settled tick.
      if (titles.size() <= static_cast<size_t>(w->shown_page())) titles.push_back(w->GetTitle());
      if (w->shown_page() == 1 && !typed) {
        w->page2()->user_name()->SetValue(wxT("alice_01"));
        w->page2()->password()->SetValue(wxT("secret1"));
        click(w->page2()->auto_login_button());
        typed = true;
        return false;
      }
      // Next is clicked until the last page is reached.
      if (w->shown_page() < 2) {
        clicked_on = w->shown_page();
        rounds = 0;
        click(next_of(w));
        return false;
      }
      if (!toggled) {
        click(w->page3()->auto_run_button());
        toggled = true;
        return false;
      }
      // Finish is clicked only after the auto-run switch was toggled.
      click(w->page3()->finish_button());
      return true;
    });
    // The third argument is called with each page index as the wizard shows it.
    EXPECT_EQ(run_wizard_modal(nullptr, nullptr, [&](int index) { shown.push_back(index); }), wxID_OK);
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(shown, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(titles, (std::vector<wxString>{wxT("Settings Wizard - 1/3"), wxT("Settings Wizard - 2/3"),
                                             wxT("Settings Wizard - 3/3")}));
    std::wstring user, password;
    ASSERT_TRUE(settings_->read_account(user, password));
    EXPECT_EQ(user, L"alice_01");
    EXPECT_EQ(password, L"secret1");
    // Auto-login, auto-start and the start-up entry are each the inverse of their starting value,
    // since each was toggled once.
    EXPECT_EQ(settings_->get_bool(Setting::EnableAutoLogin), !auto_login);
    EXPECT_EQ(settings_->get_bool(Setting::AutoStart), !auto_start);
    EXPECT_EQ(autostart_exists(), !auto_start);
  }
}

// Page 2's "Advanced" link reveals the service field; Finish stores the address, and the next run
// of the wizard shows the stored one at once.
TEST_F(SetupWindows, AdvancedRevealsTheServiceFieldAndFinishStoresIt) {
  settings_->forget_account();
  // No stored address, so the first round starts with the service field hidden.
  settings_->set_string(Setting::ServiceAddress, L"");
  // The first round types an address; the second starts with it stored and must show the field at
  // once.
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    int rounds = 0, clicked_on = -1;
    bool typed = false, hidden_at_first = false, shown_at_first = false;
    Driver driver([&] {
      auto* w = find_shown<WizardWnd>();
      if (w == nullptr || w->shown_page() == clicked_on || !settled(rounds)) return false;
      WizardWndPage2* page = w->page2();
      if (w->shown_page() == 1 && !typed) {
        // Hidden at first means the field is hidden and the link shown; shown at first is the
        // reverse.
        hidden_at_first = !page->service()->IsShown() && page->advanced_link()->IsShown();
        shown_at_first = page->service()->IsShown() && !page->advanced_link()->IsShown();
        if (!stored) {
          // The link's event is sent directly, as a click on it would send it.
          wxHyperlinkEvent e(page->advanced_link(), page->advanced_link()->GetId(), wxEmptyString);
          page->advanced_link()->GetEventHandler()->ProcessEvent(e);
          // The address has blanks around it; what is stored has them trimmed.
          page->service()->SetValue(wxT(" bookmarks.example:9000 "));
        }
        page->user_name()->SetValue(wxT("alice_01"));
        page->password()->SetValue(wxT("secret1"));
        typed = true;
        return false;
      }
      if (w->shown_page() < 2) {
        clicked_on = w->shown_page();
        rounds = 0;
        click(next_of(w));
        return false;
      }
      click(w->page3()->finish_button());
      return true;
    });
    EXPECT_EQ(run_wizard_modal(nullptr, nullptr, [](int) {}), wxID_OK);
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(hidden_at_first, !stored);
    EXPECT_EQ(shown_at_first, stored);
    // The trimmed address is stored after the first round and still there after the second.
    EXPECT_EQ(settings_->service_address(), L"bookmarks.example:9000");
  }
}

TEST_F(SetupWindows, WelcomeWindowButtonsAndTheStartUpSwitch) {
  int closed = 0, settings_opened = 0, wizard_runs = 0;
  bool hidden_during_wizard = false;
  std::vector<int> pages;
  auto* w = new WelcomeWnd(nullptr);
  w->on_closed = [&] { ++closed; };
  w->on_settings = [&] { ++settings_opened; };
  w->open_page = [&](int page) { pages.push_back(page); };
  w->run_wizard = [&] {
    ++wizard_runs;
    hidden_during_wizard = !w->IsShown();
    return wxID_CANCEL;
  };
  w->Show();
  ASSERT_TRUE(pump_until([&] { return w->IsShownOnScreen(); }));
  // The welcome window's client area has a fixed size of 632x425.
  EXPECT_EQ(w->GetClientSize(), wxSize(632, 425));
  EXPECT_EQ(w->GetTitle(), wxT("Welcome to Ravenquill"));
  EXPECT_EQ(w->wizard_button()->GetPosition(), wxPoint(54, 85));
  EXPECT_EQ(w->show_button()->GetPosition(), wxPoint(45, 238));
  // The settings button is exactly the size of its picture.
  EXPECT_EQ(w->settings_button()->GetSize(), w->settings_button()->GetBitmapLabel().GetSize());

  // The switch inverts the setting and its picture; twice leaves both as they were.
  const bool before = settings_->get_bool(Setting::ShowWelcomeAtStartup);
  // The expected picture follows the setting: checked while it is on.
  const wxString picture_before = before ? wxT("SHOW_CHECKED_EN_US_PNG") : wxT("SHOW_UNCHECKED_EN_US_PNG");
  const wxString picture_after = before ? wxT("SHOW_UNCHECKED_EN_US_PNG") : wxT("SHOW_CHECKED_EN_US_PNG");
  EXPECT_TRUE(same_picture(w->show_button()->GetBitmapLabel(), picture_before));
  click(w->show_button());
  // A click inverts the stored setting.
  ASSERT_TRUE(pump_until([&] { return settings_->get_bool(Setting::ShowWelcomeAtStartup) != before; }));
  // The picture changes with the setting.
  EXPECT_TRUE(same_picture(w->show_button()->GetBitmapLabel(), picture_after));
  click(w->show_button());
  // A second click restores both setting and picture.
  ASSERT_TRUE(pump_until([&] { return settings_->get_bool(Setting::ShowWelcomeAtStartup) == before; }));
  EXPECT_TRUE(same_picture(w->show_button()->GetBitmapLabel(), picture_before));

  click(w->settings_button());
  ASSERT_TRUE(pump_until([&] { return settings_opened == 1; }));
  click(w->help_button());
  ASSERT_TRUE(pump_until([&] { return pages.size() == 1; }));
  // The help button asks for the help page.
  EXPECT_EQ(pages[0], Tray_App::PageHelp);
  click(w->wizard_button());
  ASSERT_TRUE(pump_until([&] { return wizard_runs == 1; }));
  // The welcome window was hidden while the wizard ran.
  EXPECT_TRUE(hidden_during_wizard);
  ASSERT_TRUE(pump_until([&] { return w->IsShownOnScreen(); })) << "shown again after the wizard";

  // Escape closes it: told once, then gone.
  wxUIActionSimulator sim;
  // The pointer is put on the window, 400 px in and 300 px down, so the simulated Escape goes to
  // it.
  sim.MouseMove(w->GetScreenRect().GetPosition() + wxPoint(400, 300));
  wxYield();
  sim.Char(WXK_ESCAPE);
  // Escape closes the welcome window and calls on_closed.
  ASSERT_TRUE(pump_until([&] { return closed == 1; }));
  EXPECT_TRUE(pump_until([] { return wxTopLevelWindows.IsEmpty(); }));
  // Still 1 after the window was deleted: on_closed was not called a second time.
  EXPECT_EQ(closed, 1);
  wnd_ = nullptr;
}

// An open welcome window's start-up switch follows what Apply or OK in the settings window stored.
TEST_F(SetupWindows, TheWelcomeSwitchFollowsApplyAndOkInTheSettingsWindow) {
  auto* welcome = new WelcomeWnd(nullptr);
  welcome->Show();
  // The welcome window stays open while the settings window changes the same setting.
  ASSERT_TRUE(pump_until([&] { return welcome->IsShownOnScreen(); }));
  const bool before = settings_->get_bool(Setting::ShowWelcomeAtStartup);
  const wxString picture_before = before ? wxT("SHOW_CHECKED_EN_US_PNG") : wxT("SHOW_UNCHECKED_EN_US_PNG");
  const wxString picture_after = before ? wxT("SHOW_UNCHECKED_EN_US_PNG") : wxT("SHOW_CHECKED_EN_US_PNG");
  ASSERT_TRUE(same_picture(welcome->show_button()->GetBitmapLabel(), picture_before));

  // The option window is opened beside it, on the same settings.
  open();
  wnd_->notebook()->SetSelection(1);
  ASSERT_TRUE(pump_until([&] { return wnd_->advanced()->show_welcome()->IsShownOnScreen(); }));
  click(wnd_->advanced()->show_welcome());
  ASSERT_TRUE(pump_until([&] { return wnd_->apply_button()->IsEnabled(); }));
  click(wnd_->apply_button());
  // Apply stored the inverted setting.
  ASSERT_TRUE(pump_until([&] { return settings_->get_bool(Setting::ShowWelcomeAtStartup) != before; }));
  // The open welcome window's picture already shows the new value.
  EXPECT_TRUE(same_picture(welcome->show_button()->GetBitmapLabel(), picture_after)) << "after Apply";

  click(wnd_->advanced()->show_welcome());
  ASSERT_TRUE(pump_until([&] { return wnd_->apply_button()->IsEnabled(); }));
  // The second change is stored by OK, which also closes the option window.
  click(wnd_->FindWindow(wxID_OK));
  ASSERT_TRUE(pump_until([&] { return closed_; }));
  EXPECT_EQ(settings_->get_bool(Setting::ShowWelcomeAtStartup), before);
  // After OK the welcome picture is back to the first value.
  EXPECT_TRUE(same_picture(welcome->show_button()->GetBitmapLabel(), picture_before)) << "after OK";
  wnd_ = nullptr;
  welcome->Destroy();
}

TEST_F(SetupWindows, TheWelcomeWizardButtonRunsTheWizardCountedAsModal) {
  auto* w = new WelcomeWnd(nullptr);
  bool hidden = false;
  w->run_wizard = [&] {
    hidden = !w->IsShown();
    return run_wizard_modal(nullptr);
  };
  w->Show();
  ASSERT_TRUE(pump_until([&] { return w->IsShownOnScreen(); }));
  int rounds = 0, count_seen = -1;
  // Once the wizard is shown and settled, the step reads the modal count and closes the wizard.
  Driver driver([&] {
    auto* wizard = find_shown<WizardWnd>();
    if (wizard == nullptr || !settled(rounds)) return false;
    count_seen = count_;
    wizard->Close();
    return true;
  });
  // The click's handler runs the modal loop; sent from here rather than through the mouse, so
  // that no yield runs around it.
  wxCommandEvent e(wxEVT_BUTTON, ID_WELCOME_WIZARD);
  // The event is processed synchronously: it returns only after the wizard's modal loop has ended,
  // so the checks below see the final state.
  e.SetEventObject(w->wizard_button());
  w->wizard_button()->GetEventHandler()->ProcessEvent(e);
  EXPECT_TRUE(driver.done());
  EXPECT_TRUE(hidden);
  // The count was 1 while the wizard ran and is 0 afterwards.
  EXPECT_EQ(count_seen, 1);
  EXPECT_EQ(count_, 0);
  // The welcome window is shown again once the wizard ends.
  EXPECT_TRUE(w->IsShown());
  w->Destroy();
}

TEST_F(SetupWindows, PicturesFollowTheLanguageWithEnglishForAnyOther) {
  // A French catalogue of one entry, so that French is the current language.
  const std::filesystem::path lang = folder_ / "lang";
  // A French catalogue in the test's folder; the test's own CtrlLanguage is pointed at it below.
  std::filesystem::create_directories(lang);
  // The first entry is the header, declaring UTF-8; the second is one message, just enough for
  // French to be a usable language.
  std::ofstream(lang / "fr.po") << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                                   "msgid \"WizardWnd|Error\"\nmsgstr \"Erreur\"\n";
  int st = -1;
  // msgfmt compiles the .po file into the .mo the language object loads; its exit status comes
  // back through st.
  run("msgfmt -o '" + (lang / "fr.mo").string() + "' '" + (lang / "fr.po").string() + "'", &st);
  ASSERT_EQ(st, 0);
  struct Case {
    const wchar_t* code;
    bool own_folder;
    const char* suffix;
  } cases[] = {{L"en_US", false, "_EN_US_PNG"}, {L"zh_CN", false, "_ZH_CN_PNG"}, {L"fr", true, "_EN_US_PNG"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    // The old language object is released before the new one is built, so only one exists at a
    // time.
    language_.reset();
    // French is looked up in the test's folder; the empty string means the program's own
    // catalogues.
    language_ = std::make_unique<Tray_App::CtrlLanguage>(c.own_folder ? lang.wstring() : std::wstring());
    ASSERT_TRUE(language_->set_language(c.code));
    // The language is really in effect, so a picture fallback below is not a failed switch.
    ASSERT_EQ(language_->current_code(), c.code);
    auto* welcome = new WelcomeWnd(nullptr);
    // Chinese has pictures of its own; French, having none, gets the English ones.
    EXPECT_TRUE(same_picture(welcome->picture()->GetBitmap(), wxString(wxT("WELCOME")) + c.suffix));
    EXPECT_TRUE(same_picture(welcome->help_button()->GetBitmapLabel(), wxString(wxT("HELP_NORMAL")) + c.suffix));
    welcome->Destroy();
    auto* wizard = new WizardWnd(nullptr, wxT("wizard"));
    EXPECT_TRUE(same_picture(wizard->page2()->next_button()->GetBitmapLabel(), wxString(wxT("NEXT_NORMAL")) + c.suffix));
    EXPECT_TRUE(same_picture(wizard->page3()->finish_button()->GetBitmapLabel(), wxString(wxT("FINISH_NORMAL")) + c.suffix));
    wizard->Destroy();
    // Both windows are deleted before the next language builds new ones.
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
  }
}

// Every wizard page and the welcome window for the README: RAVENQUILL_SCREENSHOT_DIR names the
// folder (skipped without it).
TEST_F(SetupWindows, Screenshots) {
  const char* out = ::getenv("RAVENQUILL_SCREENSHOT_DIR");
  if (out == nullptr || out[0] == '\0') GTEST_SKIP() << "RAVENQUILL_SCREENSHOT_DIR is not set";
  // Shoots one window, border included, into the folder under the given name.
  auto shoot = [&](wxWindow* w, const std::string& name) {
    shoot_area(std::string(out) + "/" + name + ".png", w->GetScreenRect());
  };
  for (const std::wstring code : {L"en_US", L"zh_CN"}) {
    ASSERT_TRUE(language_->set_language(code));
    const std::string lang(code.begin(), code.end());
    auto* welcome = new WelcomeWnd(nullptr);
    welcome->Show();
    ASSERT_TRUE(pump_until([&] { return welcome->IsShownOnScreen(); }));
    shoot(welcome, "welcome_" + lang);
    welcome->Destroy();
    auto* wizard = new WizardWnd(nullptr, wxT("wizard"));
    wizard->Show();
    ASSERT_TRUE(pump_until([&] { return wizard->IsShownOnScreen(); }));
    shoot(wizard, "wizard_page1_" + lang);
    // On the account page a three-letter name fails its rule, so the name field's mark has a
    // balloon to show.
    wizard->show_page(1);
    wizard->page2()->user_name()->SetValue(wxT("abc"));
    wizard->page2()->password()->SetValue(wxT("secret1"));
    // The balloon of the user-name mark, as the user sees it after resting on the mark.
    wxUIActionSimulator sim;
    const wxPoint mark = wizard->page2()->user_mark()->GetScreenRect().GetPosition() + wxPoint(6, 6);
    ASSERT_TRUE(pump_until([&] {
      sim.MouseMove(mark);
      return wizard->page2()->user_tip().tip().shown();
    }));
    // The balloon may reach outside the wizard, so the picture covers the union of the two
    // rectangles.
    shoot_area(std::string(out) + "/wizard_page2_" + lang + ".png",
               wizard->GetScreenRect().Union(wizard->page2()->user_tip().tip().window()->GetScreenRect()));
    sim.MouseMove(wxPoint(0, 0));
    // The last page is shot after the pointer has left the mark.
    wizard->show_page(2);
    shoot(wizard, "wizard_page3_" + lang);
    wizard->Destroy();
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
  }
}

// Every page of the window in Chinese: nothing left in English, every character drawn. The same
// window in English is caught by the same check.
TEST_F(OptionWindow, EveryPageSpeaksChineseAndEnglishIsCaught) {
  const LanguageCheck check(kChinese);
  // A stored account and an in-step state, so the pages show signed-in texts.
  settings_->store_account(L"alice", L"secret1");
  state_->publish(Tray_App::SyncOk, true);
  open();
  // check can walk the window itself. In English, texts that are their own source must be
  // reported.
  const auto english = check.check(wnd_);
  bool caught = false;
  for (const auto& p : english)
    caught = caught || (p.text == L"Synchronizes your bookmarks across computers." && p.problem == L"still its English source");
  // The English description of the program is reported as "still its English source", which shows
  // that the check sees the About page's text.
  EXPECT_TRUE(caught) << LanguageCheck::describe(english);
  wnd_->Destroy();
  pump_until([] { return wxTopLevelWindows.IsEmpty(); });

  ASSERT_TRUE(language_->set_language(L"zh_CN"));
  closed_ = false;
  open();
  // After the switch to Chinese, a new window's texts are collected from all three pages.
  const auto texts = collect_shown_texts(wnd_);
  // All three pages are looked at, the title and the language list included.
  for (const char* shown : {"\xe5\xb8\xb8\xe8\xa7\x84", "\xe9\xab\x98\xe7\xba\xa7", "\xe5\x85\xb3\xe4\xba\x8e",
                            "\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87",
                            "Ravenquill \xe8\xae\xbe\xe7\xbd\xae",
                            "\xe8\xae\xbf\xe9\x97\xae\xe5\x9c\xa8\xe7\xba\xbf\xe5\xb8\xae\xe5\x8a\xa9"})
    EXPECT_TRUE(has_text(texts, shown)) << shown;
  // No Chinese text is reported: none left in English and none without a glyph.
  EXPECT_EQ(LanguageCheck::describe(check.check(texts)), "");
}

// The wizard's pages (titles, tips of the marks) and the welcome window in Chinese: nothing left in
// English, every character drawn.
TEST_F(SetupWindows, WizardAndWelcomeSpeakChinese) {
  ASSERT_TRUE(language_->set_language(L"zh_CN"));
  const LanguageCheck check(kChinese);
  // The title is given translated, as the program creates the wizard.
  auto* wizard = new WizardWnd(nullptr, wxString(Tray_App::translate(L"WizardWnd|Settings Wizard")));
  wizard->Show();
  ASSERT_TRUE(pump_until([&] { return wizard->IsShownOnScreen(); }));
  // A short name, so the mark's tip carries a rule's message to check.
  wizard->page2()->user_name()->SetValue(wxT("abc"));  // a rule's message in the mark's tip
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    // Each page is shown in turn; collect_shown_texts sees only the page on screen.
    wizard->show_page(page);
    auto texts = collect_shown_texts(wizard);
    if (page == 1) {
      // The marks' balloons are our own popups, not toolkit tooltips: add what they would show.
      const auto& tip = wizard->page2()->user_tip().tip();
      ASSERT_FALSE(tip.text.empty());
      // The balloon's title and text are added by hand, with the font they are drawn in.
      texts.push_back({L"user-name tip title", tip.title, "Sans 10"});
      texts.push_back({L"user-name tip", tip.text, "Sans 10"});
    }
    // Each page's title carries its number out of three.
    EXPECT_TRUE(has_text(texts, (std::string("\xe8\xae\xbe\xe7\xbd\xae\xe5\x90\x91\xe5\xaf\xbc - ") +
                                 std::to_string(page + 1) + "/3").c_str()))
        << "the title (设置向导 - n/3)";
    EXPECT_EQ(LanguageCheck::describe(check.check(texts)), "");
  }
  wizard->Destroy();
  auto* welcome = new WelcomeWnd(nullptr);
  // check walks the welcome window directly.
  EXPECT_EQ(LanguageCheck::describe(check.check(welcome)), "");
  welcome->Destroy();
  pump_until([] { return wxTopLevelWindows.IsEmpty(); });
}

namespace {

// A notes window on a signed-in controller whose notes live in a fresh folder (no service: the
// window only loads and saves).
class NotesWindow : public Windows {
protected:
  // Runs once for the suite: the core modules the controller uses are registered and started
  // before any notes test, and stopped and released after the last.
  static void SetUpTestSuite() {
    Core_Common::register_core(Core_Common::host_kind::tray);
    Core_Common::start_all();
  }
  static void TearDownTestSuite() {
    Core_Common::stop_all();
    Core_Common::release_all();
  }
  // Each test gets a new folder, a controller storing notes under its data folder, and a signed-in
  // client.
  void SetUp() override {
    Windows::SetUp();
    char pattern[] = "/tmp/rq_notes_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    settings_ = std::make_unique<Tray_App::CtrlSettings>(folder_.wstring());
    state_ = std::make_unique<Tray_App::CtrlSyncState>();
    // The controller keeps its notes under folder_/data; the first two arguments are null.
    controller_ = std::make_unique<Tray_App::CtrlRavenquill>(nullptr, nullptr, (folder_ / "data").wstring());
    // The client is a shared global, so TearDown signs it out again for the tests that follow.
    Core_RavenquillClient::the_client->user_name = L"alice";
    Core_RavenquillClient::the_client->signed_in = true;
    // Signed in and in step, which is what the notes window expects when it opens.
    state_->publish(Tray_App::SyncOk, true);
  }
  void TearDown() override {
    // frame_ is null when the window closed itself, since on_close clears it.
    if (frame_ != nullptr) frame_->Destroy();
    // Nulled before pumping, so on_close cannot run against an old pointer.
    frame_ = nullptr;
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
    Core_RavenquillClient::the_client->signed_in = false;
    Core_RavenquillClient::the_client->user_name.clear();
    // The controller goes before the folder its notes live in.
    controller_.reset();
    state_.reset();
    settings_.reset();
    std::filesystem::remove_all(folder_);
    Windows::TearDown();
  }
  void open() {
    closed_ = false;
    // 300x240 is also the minimum size the grip test below runs into.
    frame_ = new NoteFrame(wxString(Tray_App::translate(L"NoteWnd|Ravenquill Notes")), wxSize(300, 240));
    // On close, the frame is destroyed and forgotten, so TearDown and later calls see it gone.
    frame_->on_close = [this] {
      closed_ = true;
      frame_->Destroy();
      frame_ = nullptr;
    };
    frame_->Show();
    frame_->InitDialog();
    // The content window is a window of its own; the test waits until it, not just the frame, is
    // on screen.
    ASSERT_TRUE(pump_until([this] { return frame_->content()->IsShownOnScreen(); }));
    for (int i = 0; i < 5; ++i) wxYield();
  }
  // Notes go through the controller, as the window itself saves them.
  void store(const std::vector<Tray_App::Note>& notes) { ASSERT_TRUE(controller_->save_notes(notes)); }
  // Reads the notes back through the controller, in their stored order.
  std::vector<Tray_App::Note> stored() {
    std::vector<Tray_App::Note> out;
    controller_->load_notes(out);
    return out;
  }
  NoteWnd* content() const { return frame_->content(); }
  // Types at the end of the note's text with the keyboard.
  void type(const char* keys) {
    // Types at the end of the text through the X server, so the window handles real key events.
    wxTextCtrl* t = content()->text();
    // The text before typing, to compare each keystroke's result against.
    const wxString before = t->GetValue();
    // Without a window manager the keys go to the window under the pointer.
    wxUIActionSimulator sim;
    // The pointer is put 40 px in and 20 px down on the text control.
    sim.MouseMove(t->GetScreenRect().GetPosition() + wxPoint(40, 20));
    t->SetFocus();
    t->SetInsertionPointEnd();
    pump_rounds();
    // Keys are lost until the window has the keyboard focus: a space that arrives shows it has.
    ASSERT_TRUE(pump_until([&] {
      // A space is typed each round until one arrives; the text changing shows that the control
      // has the keyboard focus.
      sim.Char(' ');
      pump_rounds();
      return t->GetValue() != before;
    }));
    // Backspace removes the probe space, and the test waits until the text is back to what it was.
    sim.Char(WXK_BACK);
    ASSERT_TRUE(pump_until([&] { return t->GetValue() == before; }));
    sim.Text(keys);
    // The text must end exactly as before plus the typed characters, converted from UTF-8.
    ASSERT_TRUE(pump_until([&] { return t->GetValue() == before + wxString::FromUTF8(keys); })) << t->GetValue();
  }
  // Sends the button's click event directly, without the pointer; the handler has run by the time
  // press returns.
  void press(wxWindow* button) {
    wxCommandEvent e(wxEVT_BUTTON, button->GetId());
    e.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(e);
  }
  // A real drag with the pointer from `from` by `by` (screen coordinates).
  void drag(wxPoint from, wxSize by) {
    wxUIActionSimulator sim;
    sim.MouseMove(from);
    pump_rounds();
    sim.MouseDown();
    pump_rounds();
    for (int step = 1; step <= 4; ++step) {
      sim.MouseMove(from + wxSize(by.x * step / 4, by.y * step / 4));
      pump_rounds();
    }
    sim.MouseUp();
    pump_rounds();
  }
  // Five rounds of a yield and 10 ms, about 50 ms, after each pointer or key event.
  static void pump_rounds() {
    for (int i = 0; i < 5; ++i) {
      wxYield();
      wxMilliSleep(10);
    }
  }

  std::filesystem::path folder_;
  std::unique_ptr<Tray_App::CtrlSettings> settings_;
  std::unique_ptr<Tray_App::CtrlSyncState> state_;
  std::unique_ptr<Tray_App::CtrlRavenquill> controller_;
  NoteFrame* frame_ = nullptr;
  bool closed_ = false;
};

using Rows = std::vector<std::tuple<std::string, std::wstring, std::wstring>>;
// Turns notes into (id, title, content) rows in stored order, so whole lists compare at once.
Rows rows_of(const std::vector<Tray_App::Note>& notes) {
  Rows out;
  for (const auto& n : notes) out.emplace_back(n.id, n.title, n.content);
  return out;
}

}  // namespace

TEST_F(NotesWindow, WithoutStoredNotesOneEmptyTabWithTheDefaultTitle) {
  open();
  // Without stored notes the window starts one empty note.
  ASSERT_EQ(content()->entries().size(), 1u);
  ASSERT_NE(content()->text(), nullptr);
  EXPECT_EQ(content()->text()->GetValue(), wxT(""));
  EXPECT_EQ(content()->tabs()->tab_count(), 1u);
  // Its tab carries the translated default title.
  EXPECT_EQ(content()->tabs()->tab_text(content()->text()), wxString(Tray_App::translate(L"CtrlRavenquill|Note")));
  // Nothing has changed yet, so Save is disabled.
  EXPECT_FALSE(content()->save_button()->IsEnabled());
  EXPECT_TRUE(content()->close_button()->IsEnabled());
  EXPECT_EQ(frame_->GetSize(), wxSize(300, 240));
  // The content window sits 10 px inside the frame on each side: 300 − 20 = 280 and 240 − 20 =
  // 220.
  EXPECT_EQ(content()->GetRect(), wxRect(frame_->GetPosition() + wxPoint(10, 10), wxSize(280, 220)));
  // Closing an untouched empty note stores nothing.
  press(content()->close_button());
  // The close handler ran synchronously, inside press.
  EXPECT_TRUE(closed_);
  // An untouched empty note is not stored.
  EXPECT_TRUE(stored().empty());
}

TEST_F(NotesWindow, ShowsTheLastOfThreeNotesAndSavesAllThreeBack) {
  // Each note is given as content, title and id; the contents end with a blank line written as
  // "\r\n\r\n".
  store({{L"first\r\n\r\n", L"One", "n1"}, {L"second\r\n\r\n", L"Two", "n2"}, {L"third\r\nline\r\n\r\n", L"Three", "n3"}});
  open();
  ASSERT_EQ(content()->entries().size(), 3u);
  // Only the last note has a text control; the other two are kept as data.
  EXPECT_EQ(content()->entries()[0].text, nullptr);
  EXPECT_EQ(content()->entries()[1].text, nullptr);
  ASSERT_EQ(content()->entries()[2].text, content()->text());
  // The stored "\r\n" line ends show as "\n" in the control.
  EXPECT_EQ(content()->text()->GetValue(), wxT("third\nline\n\n"));
  EXPECT_EQ(content()->tabs()->tab_text(content()->text()), wxT("Three"));
  EXPECT_EQ(content()->tabs()->tab_count(), 1u) << "one page, not one per note";

  // Renaming the tab alone enables nothing; the new title is stored together with changed text.
  content()->tabs()->set_tab_text(content()->text(), wxT("Third"));
  // A new tab title alone is not a change that enables Save.
  EXPECT_FALSE(content()->save_button()->IsEnabled());
  // Typing enables Save; Save disables it and stores; the next keystroke enables it again.
  type("more");
  // Typing enabled Save.
  EXPECT_TRUE(content()->save_button()->IsEnabled());
  press(content()->save_button());
  // Save stores and then disables itself.
  EXPECT_FALSE(content()->save_button()->IsEnabled());
  // The first two notes come back unchanged. The third has its new title, and "more" appended to
  // its text, written with "\r\n" line ends plus a closing "\r\n\r\n".
  EXPECT_EQ(rows_of(stored()), (Rows{{"n1", L"One", L"first\r\n\r\n"},
                                     {"n2", L"Two", L"second\r\n\r\n"},
                                     {"n3", L"Third", L"third\r\nline\r\n\r\nmore\r\n\r\n"}}));
  type("!");
  // One more keystroke enables Save again.
  EXPECT_TRUE(content()->save_button()->IsEnabled());
}

TEST_F(NotesWindow, ASyncThatChangesTheNotesKeepsUnsavedTextAsANewNote) {
  store({{L"mine\r\n\r\n", L"Mine", "n1"}});
  open();
  type("unsaved");
  // Another computer's edit arrives; the controller calls refresh.
  store({{L"theirs\r\n\r\n", L"Mine", "n1"}});
  // refresh reloads the notes after a sync, as the controller calls it.
  content()->refresh();
  ASSERT_EQ(content()->entries().size(), 2u);
  // The stored note now holds the other computer's text.
  EXPECT_EQ(content()->entries()[0].note.content, L"theirs\r\n\r\n");
  // The unsaved text is kept as a second entry: the old content plus "unsaved", under the old
  // title.
  EXPECT_EQ(content()->entries()[1].note.content, L"mine\r\n\r\nunsaved");
  EXPECT_EQ(content()->entries()[1].note.title, L"Mine");
  // The control still shows the unsaved text, with "\n" line ends.
  EXPECT_EQ(content()->text()->GetValue(), wxT("mine\n\nunsaved")) << "the unsaved text stays on screen";
  // Closing stores it beside the other computer's note.
  press(content()->close_button());
  const auto after = stored();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].content, L"theirs\r\n\r\n");
  // On close the kept text is stored with a closing "\r\n\r\n".
  EXPECT_EQ(after[1].content, L"mine\r\n\r\nunsaved\r\n\r\n");
  // It gets a new id, so it does not overwrite the other computer's note.
  EXPECT_NE(after[1].id, "n1");
}

TEST_F(NotesWindow, SavingWhileSignedOutStoresNothingAndKeepsTheText) {
  open();
  type("kept");
  // While signed out, Save stores nothing.
  Core_RavenquillClient::the_client->signed_in = false;
  press(content()->save_button());
  // The text is still marked as modified, so nothing was lost.
  EXPECT_TRUE(content()->text()->IsModified()) << "nothing was stored: the text is still unsaved";
  Core_RavenquillClient::the_client->signed_in = true;
  // Signed in again, store_notes stores the kept text.
  content()->store_notes();
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].content, L"kept\r\n\r\n");
}

TEST_F(NotesWindow, TheGripResizesNeverBelowTheMinimumElsewhereADragMoves) {
  open();
  // A known position, so the grip's screen points below can be computed.
  frame_->Move(100, 100);
  pump_rounds();
  // The 30x30 grip lies in the bottom-right corner: 300 − 30 = 270 and 240 − 30 = 210.
  ASSERT_EQ(frame_->grip(), wxRect(270, 210, 30, 30));
  // Bigger from the grip (the content window's margin there passes the mouse on to the frame).
  drag(frame_->GetPosition() + wxPoint(287, 227), wxSize(60, 40));
  // The drag starts 17 px into the grip (287 = 270 + 17); dragging by (60, 40) gives 360x280.
  EXPECT_EQ(frame_->GetSize(), wxSize(360, 280));
  // The content window follows, 20 px smaller each way: 340x260.
  ASSERT_TRUE(pump_until([&] { return content()->GetSize() == wxSize(340, 260); }));
  // Once resizing has settled, the content window is thawed and drawn again.
  ASSERT_TRUE(pump_until([&] { return !frame_->settling() && !content()->IsFrozen(); })) << "redrawn once settled";
  // Smaller than the minimum: stops at 300 x 240.
  drag(frame_->GetPosition() + wxPoint(347, 267), wxSize(-200, -150));
  // The drag would give 160x130, below the minimum, so the size stops at 300x240.
  EXPECT_EQ(frame_->GetSize(), wxSize(300, 240));
  // The title moves the window; the content window keeps its place on the frame.
  const wxPoint before = frame_->GetPosition();
  // The drag starts on the title window, 60 px in and 8 px down.
  drag(content()->title_window()->GetScreenRect().GetPosition() + wxPoint(60, 8), wxSize(40, 30));
  // A drag there moves the window by exactly the drag and leaves its size alone.
  EXPECT_EQ(frame_->GetPosition(), before + wxPoint(40, 30));
  EXPECT_EQ(frame_->GetSize(), wxSize(300, 240));
  // The content window catches up with the frame, 10 px inside it.
  ASSERT_TRUE(pump_until([&] { return content()->GetPosition() == frame_->GetPosition() + wxPoint(10, 10); }));
}

TEST_F(NotesWindow, CutCopyAndPasteGoThroughTheClipboard) {
  store({{L"hello world\r\n\r\n", L"Note", "n1"}});
  open();
  wxTextCtrl* text = content()->text();
  // The clipboard is emptied, so no text from earlier shows through.
  ASSERT_TRUE(wxTheClipboard->Open());
  wxTheClipboard->Clear();
  wxTheClipboard->Close();
  // The buttons' states follow the clipboard and the selection asynchronously, hence the polling
  // here and below.
  ASSERT_TRUE(pump_until([&] { return !content()->paste_button()->IsEnabled(); })) << "no text: no paste";
  // Copy with a selection.
  text->SetSelection(0, 5);
  // A selection enables both Copy and Cut.
  ASSERT_TRUE(pump_until([&] { return content()->copy_button()->IsEnabled() && content()->cut_button()->IsEnabled(); }));
  press(content()->copy_button());
  // After Copy the clipboard has text, so Paste is enabled.
  ASSERT_TRUE(pump_until([&] { return content()->paste_button()->IsEnabled(); }));
  wxString got;
  ASSERT_TRUE(wxTheClipboard->Open());
  wxTextDataObject data;
  EXPECT_TRUE(wxTheClipboard->GetData(data));
  wxTheClipboard->Close();
  // Positions 0 to 5 select "hello".
  EXPECT_EQ(data.GetText(), wxT("hello"));
  // Cut the word " world", then paste it at the start.
  text->SetSelection(5, 11);
  // Positions 5 to 11 hold " world", so Cut leaves "hello\n\n".
  press(content()->cut_button());
  EXPECT_EQ(text->GetValue(), wxT("hello\n\n"));
  text->SetInsertionPoint(0);
  press(content()->paste_button());
  // Pasted at position 0, " world" comes before "hello".
  EXPECT_EQ(text->GetValue(), wxT(" worldhello\n\n"));
  // Cut and Paste both changed the note, so Save is enabled.
  EXPECT_TRUE(content()->save_button()->IsEnabled());
  // Text put on the clipboard from elsewhere enables Paste; no selection disables cut and copy.
  text->SetInsertionPoint(0);
  // With no selection, Copy and Cut are disabled.
  ASSERT_TRUE(pump_until([&] { return !content()->copy_button()->IsEnabled() && !content()->cut_button()->IsEnabled(); }));
  ASSERT_TRUE(wxTheClipboard->Open());
  wxTheClipboard->Clear();
  wxTheClipboard->Close();
  // The emptied clipboard disables Paste.
  ASSERT_TRUE(pump_until([&] { return !content()->paste_button()->IsEnabled(); }));
  ASSERT_TRUE(wxTheClipboard->Open());
  // The clipboard takes the data object; text put there from outside the window enables Paste too.
  wxTheClipboard->SetData(new wxTextDataObject(wxT("from elsewhere")));
  wxTheClipboard->Close();
  ASSERT_TRUE(pump_until([&] { return content()->paste_button()->IsEnabled(); }));

  // The context menu's commands: select all, then delete the selection.
  press(content()->save_button());
  // Sends a menu command to the text control, as the context menu does.
  auto command = [&](int id) {
    wxCommandEvent e(wxEVT_MENU, id);
    e.SetEventObject(text);
    text->GetEventHandler()->ProcessEvent(e);
  };
  command(wxID_SELECTALL);
  // Select all selects the whole text.
  EXPECT_EQ(text->GetStringSelection(), text->GetValue());
  command(wxID_CLEAR);
  // Delete removes the selection, which was the whole text.
  EXPECT_EQ(text->GetValue(), wxT(""));
  // Save was pressed before these commands, so it is the deletion that enabled it again.
  EXPECT_TRUE(content()->save_button()->IsEnabled());
}

TEST_F(NotesWindow, AStoredPositionIsUsedAMalformedOrSmallOneIsIgnored) {
  // The display area without the panel; the default position is centred in it.
  const wxRect screen = wxGetClientDisplayRect();
  struct Case {
    const wchar_t* stored;
    bool used;
  } cases[] = {{L"100,120,400,300", true}, {L"100,120,400", false}, {L"100,x,400,300,", false},
               {L"100,120,200,100", false}, {L"", false}};
  // The first entry is a full x,y,width,height entry and is used. The others lack a value, carry a
  // non-number, are smaller than 300x240, or are empty, and each is ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(Core_Common::wide_to_utf8(c.stored));
    // Stored as the string the window reads when it opens.
    settings_->set_string(Tray_App::Setting::NoteWndLastPosition, c.stored);
    open();
    if (c.used) {
      EXPECT_EQ(frame_->GetRect(), wxRect(100, 120, 400, 300));
    } else {
      EXPECT_EQ(frame_->GetSize(), wxSize(300, 240));
      // Ignored entries give the default size, centred: on a 1024x743 area that is ((1024 − 300) /
      // 2, (743 − 240) / 2) = (362, 251).
      EXPECT_EQ(frame_->GetPosition(), wxPoint((screen.width - 300) / 2, (screen.height - 240) / 2)) << "centred";
    }
    frame_->Destroy();
    frame_ = nullptr;
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
  }
}

TEST_F(NotesWindow, SigningOutClosesTheWindowAndDropsUnsavedText) {
  store({{L"kept\r\n\r\n", L"Note", "n1"}});
  open();
  type("dropped");
  // A successful sync leaves the window open.
  state_->publish(Tray_App::SyncOk, true);
  EXPECT_FALSE(closed_);
  // Signing out closes it at once, inside publish.
  state_->publish(Tray_App::NotSignedIn, false);
  EXPECT_TRUE(closed_);
  // The unsaved text is dropped; only the stored note remains.
  EXPECT_EQ(rows_of(stored()), (Rows{{"n1", L"Note", L"kept\r\n\r\n"}}));
}

// The notes window for the README in both languages (RAVENQUILL_SCREENSHOT_DIR names the folder).
// The notes window in Chinese: title, the buttons' tips, the tab of a new note and the context
// menu; nothing left in English, every character drawn.
TEST_F(NotesWindow, SpeaksChinese) {
  ASSERT_TRUE(language_->set_language(L"zh_CN"));
  const LanguageCheck check(kChinese);
  open();
  NoteWnd* w = frame_->content();
  // The frame's texts and the content window's are gathered into one list.
  auto texts = collect_shown_texts(frame_);
  const auto content_texts = collect_shown_texts(w);
  texts.insert(texts.end(), content_texts.begin(), content_texts.end());
  // The titles are drawn by the windows themselves, in the title window's font, whose native
  // description goes with them.
  const std::string font = w->title_window()->GetFont().GetNativeFontInfoDesc().ToStdString();
  // Drawn by the windows themselves, not toolkit labels: added as the user sees them.
  texts.push_back({L"title", w->title_window()->GetLabel().ToStdWstring(), font});
  texts.push_back({L"tab", w->tabs()->tab_text(w->text()).ToStdWstring(), font});
  wxMenu menu;
  // fill_context_menu is static, so the menu can be filled and read without opening it.
  NoteWnd::fill_context_menu(menu);
  for (const wxMenuItem* item : menu.GetMenuItems())
    if (!item->IsSeparator()) texts.push_back({L"context menu", item->GetItemLabel().ToStdWstring(), "Sans 10"});
  // Both the window's title and the select-all item, mnemonic included, must appear translated.
  EXPECT_TRUE(has_text(texts, "Ravenquill \xe4\xbe\xbf\xe7\xac\xba")) << "the title (Ravenquill 便笺)";
  EXPECT_TRUE(has_text(texts, "\xe5\x85\xa8\xe9\x80\x89(&A)")) << "select all (全选)";
  EXPECT_EQ(LanguageCheck::describe(check.check(texts)), "");
}

TEST_F(NotesWindow, Screenshots) {
  const char* out = ::getenv("RAVENQUILL_SCREENSHOT_DIR");
  if (out == nullptr || out[0] == '\0') GTEST_SKIP() << "RAVENQUILL_SCREENSHOT_DIR is not set";
  for (const std::wstring code : {L"en_US", L"zh_CN"}) {
    ASSERT_TRUE(language_->set_language(code));
    // The note's content is given in the language being shot, with "\r\n" line ends as the
    // controller stores them.
    const std::wstring shown = code == L"zh_CN" ? L"\u661f\u671f\u4e94\u524d\u4ea4\u62a5\u544a\u3002\r\n\u4e70\u725b\u5976\u3002"
                                                : L"Send the report before Friday.\r\nBuy milk.";
    controller_->save_notes({{shown, Tray_App::translate(L"CtrlRavenquill|Note"), "shot"}});
    open();
    // A fixed place and size, larger than the minimum, so both languages' pictures match.
    frame_->SetSize(120, 100, 360, 280);
    // The caret at the end, after the last line.
    content()->text()->SetInsertionPointEnd();
    for (int k = 0; k < 40; ++k) {
      wxYield();
      wxMilliSleep(10);
    }
    // The resize must have settled, so the skin is drawn at the new size.
    ASSERT_TRUE(pump_until([&] { return !frame_->settling(); }));
    pump_rounds();
    // Inflated by 10 px to include what lies round the window, and with no added border.
    shoot_area(std::string(out) + "/notes_" + std::string(code.begin(), code.end()) + ".png",
               frame_->GetScreenRect().Inflate(10), 0);
    frame_->Destroy();
    frame_ = nullptr;
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
  }
}

namespace {

// A w×h image of one colour with an alpha channel set to `a` everywhere; the default 255 is
// opaque.
wxImage solid(int w, int h, unsigned char r, unsigned char g, unsigned char b, unsigned char a = 255) {
  wxImage image(w, h);
  image.SetRGB(wxRect(0, 0, w, h), r, g, b);
  image.SetAlpha();
  // The alpha channel is one byte per pixel, so w * h bytes are filled.
  std::fill(image.GetAlpha(), image.GetAlpha() + w * h, a);
  return image;
}

}  // namespace

// Nine pieces in row order: corners are 4x3, the top and bottom edges 2x3, the left and right
// edges 4x2 and the centre 2x2. Each piece has its own red value, 10 to 90.
TEST(NoteSkinTest, NineSlicesKeepCornersStretchEdgesAndFillTheCentre) {
  // Corners 4 x 3 in four colours, edges and centre in their own; the top-left corner's first
  // pixel is transparent black.
  std::vector<wxImage> pieces = {solid(4, 3, 10, 0, 0),   solid(2, 3, 20, 0, 0), solid(4, 3, 30, 0, 0),
                                 solid(4, 2, 40, 0, 0),   solid(2, 2, 50, 0, 0), solid(4, 2, 60, 0, 0),
                                 solid(4, 3, 70, 0, 0),   solid(2, 3, 80, 0, 0), solid(4, 3, 90, 0, 0)};
  // The top-left corner's pixel (0, 0) is black and fully transparent.
  pieces[0].SetRGB(0, 0, 0, 0, 0);
  pieces[0].SetAlpha(0, 0, 0);
  // At 20x16 the corners stay 4x3. The top and bottom edges stretch to 20 − 8 = 12 columns (x 4 to
  // 15), the side edges to 16 − 6 = 10 rows (y 3 to 12), and the centre fills the 12x10 between
  // them.
  const wxImage out = NoteSkin::compose(pieces, wxSize(20, 16));
  ASSERT_TRUE(out.IsOk());
  ASSERT_EQ(out.GetSize(), wxSize(20, 16));
  struct Probe {
    int x, y;
    unsigned char red;
  } probes[] = {{3, 2, 10},  {4, 0, 20},  {15, 2, 20},  {16, 0, 30},  {19, 2, 30}, {0, 3, 40}, {3, 12, 40},
                {4, 3, 50},  {15, 12, 50}, {16, 3, 60}, {19, 12, 60}, {0, 13, 70}, {4, 15, 80}, {15, 13, 80},
                {16, 13, 90}, {19, 15, 90}};
  // Each probe checks a piece's first and last pixel, so a stretch one column or row too short or
  // too long is caught.
  for (const Probe& p : probes) EXPECT_EQ(out.GetRed(p.x, p.y), p.red) << p.x << "," << p.y;
  // The transparent pixel kept its alpha.
  EXPECT_EQ(out.GetAlpha(0, 0), 0) << "drawn with its transparency";
  // Smaller than the corners: every stretched piece keeps at least one pixel, nothing breaks.
  EXPECT_EQ(NoteSkin::compose(pieces, wxSize(5, 4)).GetSize(), wxSize(5, 4));
  // A zero width gives no image.
  EXPECT_FALSE(NoteSkin::compose(pieces, wxSize(0, 10)).IsOk());
  // Fewer than nine pieces give no image.
  EXPECT_FALSE(NoteSkin::compose({pieces[0]}, wxSize(10, 10)).IsOk()) << "an incomplete skin composes nothing";
}

TEST(NoteSkinTest, TheProgramsSkinLeavesItsShadowOutOfTheRegion) {
  // get returns the program's one skin, made from its NOTE_WND resources.
  NoteSkin& skin = NoteSkin::get();
  ASSERT_TRUE(skin.complete());
  // The grip is 30x30, as in the notes window test.
  EXPECT_EQ(skin.grip_size(), wxSize(30, 30));
  // set_size composes the skin's picture and region for that size.
  skin.set_size(wxSize(300, 240));
  ASSERT_EQ(skin.bitmap().GetSize(), wxSize(300, 240));
  const wxRegion region = skin.region();
  // The skin's outer margin is its shadow, which is black, so the region leaves it out.
  EXPECT_EQ(region.Contains(0, 0), wxOutRegion) << "the soft shadow is black: the shape leaves it out";
  EXPECT_EQ(region.Contains(5, 120), wxOutRegion);
  for (const wxPoint& p : {wxPoint(10, 10), wxPoint(150, 30), wxPoint(150, 120), wxPoint(289, 229)})
    EXPECT_EQ(region.Contains(p), wxInRegion) << p.x << "," << p.y;
  // The region's box starts 10 px in on each side: 300 − 20 = 280 and 240 − 20 = 220.
  EXPECT_EQ(region.GetBox(), wxRect(10, 10, 280, 220));
  skin.set_size(wxSize(400, 300));
  // A new size composes again: 400x300 gives a 380x280 box.
  EXPECT_EQ(skin.region().GetBox(), wxRect(10, 10, 380, 280)) << "composed again for the new size";
}

TEST_F(Windows, TabCtrlAddsEachPageOnceAndEditsALabelInPlace) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, wxT("tabs"), wxDefaultPosition, wxSize(400, 300));
  auto* tabs = new TabCtrl(frame);
  tabs->SetSize(0, 0, 400, 300);
  // Created on the frame; add_tab moves it into the control.
  auto* first = new wxPanel(frame);
  auto* second = new wxPanel(tabs);
  tabs->add_tab(first, wxT("First"));
  EXPECT_EQ(first->GetParent(), tabs) << "the page moves into the control";
  EXPECT_EQ(tabs->selected(), first);
  // Adding a page again adds no tab and keeps the old label.
  tabs->add_tab(first, wxT("Again"));
  EXPECT_EQ(tabs->tab_count(), 1u) << "a page has one tab";
  EXPECT_EQ(tabs->tab_text(first), wxT("First"));
  tabs->add_tab(second, wxT("Second"));
  // The newest page is selected and the previous one hidden.
  EXPECT_EQ(tabs->selected(), second);
  EXPECT_FALSE(first->IsShown());
  const int h = tabs->tab_height();
  // The selected page fills the control above the tab strip of height h.
  EXPECT_EQ(second->GetRect(), wxRect(0, 0, 400, 300 - h));
  // The tab windows lie one pixel above the strip's top: with h = 24 both are at y 275, at x 40
  // and 225.
  EXPECT_EQ(tabs->tab_window(first)->GetPosition(), wxPoint(40, 300 - h - 1));
  EXPECT_EQ(tabs->tab_window(second)->GetPosition(), wxPoint(225, 300 - h - 1));
  // A page with no tab has an empty label.
  EXPECT_EQ(tabs->tab_text(nullptr), wxT(""));
  // Editing the first tab's label selects its page; the text becomes the label when it ends.
  tabs->begin_edit(first);
  // Starting to edit a tab selects its page.
  EXPECT_EQ(tabs->selected(), first);
  ASSERT_TRUE(tabs->editor()->IsShown());
  EXPECT_EQ(tabs->editor()->GetValue(), wxT("First"));
  // ChangeValue sets the text without sending a text event, as if the user had typed it.
  tabs->editor()->ChangeValue(wxT("Renamed"));
  // Enter in the editor ends the edit.
  wxCommandEvent enter(wxEVT_TEXT_ENTER, tabs->editor()->GetId());
  enter.SetEventObject(tabs->editor());
  tabs->editor()->GetEventHandler()->ProcessEvent(enter);
  EXPECT_FALSE(tabs->editor()->IsShown());
  // The editor's text becomes the tab's label.
  EXPECT_EQ(tabs->tab_text(first), wxT("Renamed"));
  frame->Destroy();
  pump_until([] { return wxTopLevelWindows.IsEmpty(); });
}

namespace {

// The answer changes with whether a compositing manager runs, as the test below shows by starting
// one. The probe frame is never shown and goes away at the end of the call.
bool screen_composites() {
  wxFrame probe(nullptr, wxID_ANY, wxEmptyString);
  return probe.IsTransparentBackgroundSupported();
}

// The brightness of the screen at a point.
int grey_at(int x, int y) {
  const std::vector<unsigned char> rgb = XSession::pixels(x, y, 1, 1);
  // Averages the three channels: (200, 100, 0) gives 100. A wrong-sized answer gives -1, which is
  // never in a range a test accepts.
  return rgb.size() == 3 ? (rgb[0] + rgb[1] + rgb[2]) / 3 : -1;
}

}  // namespace

// On a white window the frame's soft shadow shows as grey where a compositing manager runs, and
// not at all (the shape leaves it out) where none does.
TEST_F(NotesWindow, TheShadowIsBlendedWhereTheScreenCompositesAndLeftOutElsewhere) {
  // A white borderless window behind the note's place, from (50, 50) to (550, 450), so shadow
  // pixels are read against white.
  auto* white = new wxFrame(nullptr, wxID_ANY, wxT("white"), wxPoint(50, 50), wxSize(500, 400), wxBORDER_NONE);
  white->SetBackgroundColour(*wxWHITE);
  white->Show();
  // The point later read in the shadow must be white before the note opens.
  ASSERT_TRUE(pump_until([&] { return white->IsShownOnScreen() && grey_at(105, 220) == 255; })) << "white behind";
  // The note opens at (100, 100) with its default size.
  settings_->set_string(Tray_App::Setting::NoteWndLastPosition, L"100,100,300,240");
  // Five pixels into the note's left margin, where the region leaves out the shadow, halfway down.
  const wxPoint shadow(100 + 5, 100 + 120);  // in the shadow, left of the border
  for (const bool composite : {false, true}) {
    SCOPED_TRACE(composite);
    pid_t manager = -1;
    if (composite) {
      // xcompmgr is started only for the composite round; the first round runs without it.
      manager = spawn({"xcompmgr"});
      ASSERT_TRUE(pump_until([] { return screen_composites(); })) << "xcompmgr did not start";
    } else {
      // Without a compositing manager the screen must not composite, or the first round would test
      // nothing.
      ASSERT_FALSE(screen_composites());
    }
    open();
    // The window uses per-pixel alpha exactly when the screen composites.
    EXPECT_EQ(frame_->per_pixel_alpha(), composite);
    ASSERT_EQ(frame_->GetPosition(), wxPoint(100, 100));
    // (120, 160) lies inside the note; it turns darker than white once the note is drawn.
    ASSERT_TRUE(pump_until([&] { return grey_at(120, 160) < 255; })) << "the note is drawn";
    if (composite) {
      EXPECT_TRUE(pump_until([&] {
        const int g = grey_at(shadow.x, shadow.y);
        // Composited, the shadow shows as grey between 40 and 250, blended over white.
        return g > 40 && g < 250;
      })) << grey_at(shadow.x, shadow.y);
    } else {
      // Without compositing, the margin is outside the shape, so the white behind shows through.
      EXPECT_TRUE(pump_until([&] { return grey_at(shadow.x, shadow.y) == 255; })) << grey_at(shadow.x, shadow.y);
    }
    // At (110, 160), 10 px into the note, lies its border, which is dark in both rounds.
    EXPECT_LT(grey_at(110, 160), 120) << "the border";
    frame_->Destroy();
    frame_ = nullptr;
    // Only the white window remains once the note is gone.
    pump_until([] { return wxTopLevelWindows.GetCount() == 1; });
    if (manager > 0) {
      // The manager is stopped and reaped, and the test waits until compositing has ended before
      // the next round.
      kill_and_wait(manager, SIGTERM);
      ASSERT_TRUE(pump_until([] { return !screen_composites(); }));
    }
  }
  white->Destroy();
}

// ---- the windows under the window manager and the panel -----------------------------------------

namespace {

// Destroys a window when the test ends, also when an assertion ends it early.
template <typename T>
struct DestroyAtEnd {
  // A reference to the test's own pointer. Tests set it to null after destroying the window
  // themselves, or point it at a new window that is then destroyed at the end.
  T*& window;
  ~DestroyAtEnd() {
    // A window already pending deletion is not destroyed a second time.
    if (window != nullptr && !window->IsBeingDeleted()) window->Destroy();
  }
};

// A top-level window as the X server has it: the client area's absolute rectangle and the frame
// the window manager draws round it (_NET_FRAME_EXTENTS: left, right, top, bottom).
struct XWindow {
  std::string id;
  wxRect client;
  int left = 0, right = 0, top = 0, bottom = 0;
  // The frame is the client area grown by the extents: a client at (100, 130), 400x300, with
  // extents 4, 4, 26, 4 gives (96, 104), 408x330.
  wxRect frame() const { return wxRect(client.x - left, client.y - top, client.width + left + right, client.height + top + bottom); }
};

// Declared here because x_windows uses it before its definition below.
bool x_window_by_id(const std::string& id, XWindow& out);

// The shown windows with exactly this title.
std::vector<XWindow> x_windows(const wxString& title) {
  // The title becomes a regular expression anchored at both ends, so only exact titles match;
  // xdotool prints one window id per line, and errors are discarded.
  const std::string ids = run("xdotool search --onlyvisible --name '^" + std::string(title.utf8_str()) + "$' 2>/dev/null");
  std::istringstream lines(ids);
  std::vector<XWindow> out;
  // Each id is looked up; windows whose geometry or frame cannot be read are left out.
  for (std::string id; std::getline(lines, id);) {
    XWindow x;
    if (!id.empty() && x_window_by_id(id, x)) out.push_back(x);
  }
  return out;
}

// The shown window with exactly this title (the newest when there are several); false when none.
bool x_window(const wxString& title, XWindow& out) {
  const std::vector<XWindow> all = x_windows(title);
  if (all.empty()) return false;
  out = all.back();
  return true;
}

bool x_window_by_id(const std::string& last, XWindow& out) {
  out.id = last;
  const std::string info = run("xwininfo -id " + last + " 2>/dev/null");
  // Reads the number after a label in xwininfo's output; -1 when the label is missing.
  auto value = [&](const char* label) {
    const size_t at = info.find(label);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(label));
  };
  // The client area's absolute position and size, as xwininfo reports them.
  out.client = wxRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:"));
  // _NET_FRAME_EXTENTS is set by the window manager; its four numbers follow the '=' as left,
  // right, top and bottom.
  const std::string extents = run("xprop -id " + last + " _NET_FRAME_EXTENTS 2>/dev/null");
  const size_t eq = extents.find('=');
  // No property, or fewer than four numbers, gives false; the callers then wait and ask again.
  if (eq == std::string::npos ||
      std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &out.left, &out.right, &out.top, &out.bottom) != 4)
    return false;
  // A window with no width does not count.
  return out.client.width > 0;
}

// Gives a window the keyboard focus as a click on it would (the window manager may keep a new
// window from taking it).
bool activate(const wxString& title) {
  XWindow x;
  if (!x_window(title, x)) return false;
  int status = -1;
  // --sync waits until the window is active; status 0 means it became active.
  run("xdotool windowactivate --sync " + x.id + " >/dev/null 2>&1", &status);
  return status == 0;
}

wxRect free_area() {
  // The work area the session reports: the screen without the panel.
  const ScreenRect r = XSession::work_area();
  return wxRect(r.x, r.y, r.width, r.height);
}

// The first modal wx dialog that is shown.
wxDialog* shown_modal() {
  // Returns the first modal toolkit dialog in wxTopLevelWindows that is on screen, or nullptr.
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal() && d->IsShownOnScreen()) return d;
  return nullptr;
}

// The largest picture among a window's children (at any depth).
wxImage largest_picture(wxWindow* w) {
  // Searches at any depth and keeps the static bitmap with the largest area; an empty image means
  // none was found.
  wxImage best;
  for (wxWindow* c : w->GetChildren()) {
    if (auto* b = dynamic_cast<wxStaticBitmap*>(c); b && b->GetBitmap().IsOk()) {
      const wxImage i = b->GetBitmap().ConvertToImage();
      if (!best.IsOk() || i.GetWidth() * i.GetHeight() > best.GetWidth() * best.GetHeight()) best = i;
    }
    const wxImage inner = largest_picture(c);
    if (inner.IsOk() && (!best.IsOk() || inner.GetWidth() * inner.GetHeight() > best.GetWidth() * best.GetHeight()))
      best = inner;
  }
  return best;
}

bool same_pixels(const wxImage& a, const wxImage& b) {
  // Equal sizes and equal RGB bytes, three per pixel; alpha is not compared.
  return a.GetSize() == b.GetSize() &&
         std::equal(a.GetData(), a.GetData() + 3 * a.GetWidth() * a.GetHeight(), b.GetData());
}

}  // namespace

TEST(WindowsDesktop, AWindowManagerAndABottomPanelRun) {
  // The session's window manager is Xfwm4, which the title-bar tests below assume.
  EXPECT_EQ(XSession::window_manager_name(), "Xfwm4");
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(XSession::panel(x, y, w, h));
  // The panel's bottom edge is the display's bottom edge.
  EXPECT_EQ(y + h, wxGetDisplaySize().y) << "the panel lies along the bottom edge";
  // The free area is everything above the panel's top: from (0, 0), the display's width wide and y
  // high.
  EXPECT_EQ(free_area(), wxRect(0, 0, wxGetDisplaySize().x, y)) << "windows keep off the panel";
}

TEST_F(Windows, MessageBoxesCarryTheIconOfTheirKind) {
  const long kinds[] = {wxICON_INFORMATION, wxICON_WARNING, wxICON_ERROR, wxICON_QUESTION};
  std::vector<wxImage> icons;
  for (const long kind : kinds) {
    SCOPED_TRACE(kind);
    wxImage icon;
    wxRect frame;
    int steps = 0;
    // The step waits for the program's own modal box and its X window, reads its frame and largest
    // picture, and ends it.
    Driver driver([&] {
      wxDialog* box = shown_modal();
      if (box == nullptr) {
        // A box of the desktop's own is no window of the toolkit's: Escape ends it.
        if (++steps == 60) run("xdotool key Escape");
        return false;
      }
      XWindow x;
      // The box's X window, found by its title, gives the frame the window manager drew.
      if (!x_window(wxT("Box caption"), x)) return false;
      frame = x.frame();
      icon = largest_picture(box);
      box->EndModal(wxID_OK);
      return true;
    });
    // A question box gets Yes and No buttons, the others OK.
    show_message_box(wxT("Something to say."), wxT("Box caption"), (kind == wxICON_QUESTION ? wxYES_NO : wxOK) | kind);
    EXPECT_TRUE(driver.done()) << "no box of the program's own";
    ASSERT_TRUE(icon.IsOk()) << "the box shows no icon";
    EXPECT_GE(icon.GetWidth(), 32);
    // The whole frame, title bar included, lies inside the free area.
    EXPECT_TRUE(free_area().Contains(frame)) << "on screen with its title bar";
    icons.push_back(icon);
  }
  // Four kinds give six pairs; no two may show the same picture.
  for (size_t i = 0; i < icons.size(); ++i)
    for (size_t j = i + 1; j < icons.size(); ++j) {
      EXPECT_FALSE(same_pixels(icons[i], icons[j])) << "kinds " << i << " and " << j << " share an icon";
    }
}

TEST_F(Windows, TheBookmarkFileChooserFitsTheScreenAboveThePanel) {
  const long styles[] = {wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxFD_OPEN | wxFD_FILE_MUST_EXIST};
  for (const long style : styles) {
    SCOPED_TRACE(style);
    // The size the program gives the chooser: its preferred 1096x822 cut down to fit the free
    // area.
    const wxSize fitting = fitted_chooser_size(wxSize(1096, 822), free_area().GetSize());
    XWindow x;
    bool found = false;
    int rounds = 0;
    Driver driver([&] {
      // The step waits for the chooser's X window and lets it settle first.
      if (!x_window(wxT("Export bookmarks file"), x) || !settled(rounds)) return false;
      // The chooser and the window manager size it as it opens: looked at once it is in place, or
      // after five seconds.
      if ((x.client.GetSize() != fitting || !free_area().Contains(x.frame())) && rounds < 100) return false;
      found = true;
      // Escape is the chooser's Cancel (it has the keyboard focus under the window manager).
      run("xdotool key Escape");
      return true;
    });
    // Cancelled, choose_file returns an empty string.
    EXPECT_EQ(choose_file(nullptr, wxT("Export bookmarks file"), wxT("bookmarks.html"), wxT("HTML (*.html)|*.html"), style),
              wxT(""));
    ASSERT_TRUE(found);
    // Whole on screen, at the size the program gave it (not one the window manager had to cut down).
    EXPECT_EQ(x.client.GetSize(), fitting);
    // The frame lies wholly inside the free area.
    EXPECT_TRUE(free_area().Contains(x.frame())) << "frame " << x.frame().x << "," << x.frame().y << " "
                                                 << x.frame().width << "x" << x.frame().height;
  }
  // 1096x822 in an 800x571 area shrinks to 720x513, while 600x400 already fits and is left as it
  // is.
  EXPECT_EQ(fitted_chooser_size(wxSize(1096, 822), wxSize(800, 571)), wxSize(720, 513));
  EXPECT_EQ(fitted_chooser_size(wxSize(600, 400), wxSize(800, 571)), wxSize(600, 400));
}

TEST_F(Windows, ButtonDialogsOpenOverTheirWindowOrTheScreensMiddle) {
  struct Case {
    const char* name;
    bool parent_shown;
    wxPoint parent_at;
  } cases[] = {{"over a shown window", true, wxPoint(380, 140)}, {"over a shown window at the left", true, wxPoint(30, 60)},
               {"hidden main window", false, wxPoint(0, 0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 380x300 at the case's position; the third case never shows it.
    auto* parent = new wxFrame(nullptr, wxID_ANY, wxT("Parent window"), c.parent_at, wxSize(380, 300));
    if (c.parent_shown) {
      parent->Show();
      XWindow p;
      // The parent's frame is known only once the X server shows the window.
      ASSERT_TRUE(pump_until([&] { return x_window(wxT("Parent window"), p); }));
    }
    XWindow parent_x, dialog_x;
    if (c.parent_shown) {
      ASSERT_TRUE(x_window(wxT("Parent window"), parent_x));
    }
    Driver driver([&] {
      // The step waits for the dialog's X window, records it and ends the modal loop.
      if (!x_window(wxT("Update check"), dialog_x)) return false;
      if (auto* d = shown_modal()) d->EndModal(wxID_CANCEL);
      return true;
    });
    auto* d = new CommonButtonDialog(parent, wxT("CommonButtonDialog"), wxSize(400, 300));
    const wxBitmap icon(load_resource_image(wxT("LOGO_32_PNG")));
    d->show_choices(wxT("Update check"), icon, wxT("A newer version"), wxT("Version 1.70 can be installed."),
                    {{wxT("Update Now!"), icon}, {wxT("Later"), icon}});
    // ShowModal returns once the step has ended it.
    d->ShowModal();
    ASSERT_TRUE(driver.done());
    const wxRect area = free_area();
    const wxRect frame = dialog_x.frame();
    EXPECT_TRUE(area.Contains(frame));
    // Centred on the parent's frame (moved inside the screen where it would leave it), or the screen's.
    const wxPoint centre = frame.GetPosition() + wxPoint(frame.width / 2, frame.height / 2);
    // Without a shown parent the dialog is centred on the free area.
    wxPoint wanted = area.GetPosition() + wxPoint(area.width / 2, area.height / 2);
    if (c.parent_shown) {
      const wxRect pf = parent_x.frame();
      wanted = pf.GetPosition() + wxPoint(pf.width / 2, pf.height / 2);
      // The wanted centre is moved inside the area by half the frame's size. A parent centred at x
      // 190 with a 420-pixel dialog frame gives x 210, so the dialog's left edge is the area's.
      wanted.x = std::clamp(wanted.x, area.x + frame.width / 2, area.GetRight() - frame.width / 2);
      wanted.y = std::clamp(wanted.y, area.y + frame.height / 2, area.GetBottom() - frame.height / 2);
    }
    // The toolkit places a window before the window manager has told it the frame's size: the
    // frame may sit up to its own borders off.
    EXPECT_NEAR(centre.x, wanted.x, dialog_x.left + dialog_x.right);
    EXPECT_NEAR(centre.y, wanted.y, dialog_x.top + dialog_x.bottom);
    d->Destroy();
    parent->Destroy();
    // Parent and dialog are gone before the next case places a new pair.
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
  }
}

TEST_F(Windows, ConflictPicturesHaveNoBoxBehindThem) {
  // Built but never shown: only the buttons' pictures are read.
  DialogConflictReminder d(wxT("Bookmarks Merge"));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const wxImage label = d.button(i)->GetBitmapLabel().ConvertToImage();
    ASSERT_TRUE(label.IsOk());
    // The picture's left column (nothing is drawn there) shows the button's own background.
    const int top = (label.GetHeight() - 32) / 2;
    int opaque = 0;
    for (int y = top; y < top + 32; ++y)
      for (int x = 0; x < 2; ++x)
        if (!label.IsTransparent(x, y)) ++opaque;
    EXPECT_EQ(opaque, 0);
  }
  d.Destroy();
}

TEST_F(SetupWindows, TheMarksShowOnlyOnceTheirFieldWasTouched) {
  WizardWnd* w = new WizardWnd(nullptr, wxT("wizard"));
  // The guard destroys whichever window w points to when the test ends, also after a failed
  // ASSERT.
  DestroyAtEnd<WizardWnd> guard{w};
  w->Show();
  w->show_page(1);
  WizardWndPage2* p = w->page2();
  ASSERT_TRUE(pump_until([&] { return p->IsShownOnScreen(); }));
  // Neither field has been touched, so neither mark shows.
  EXPECT_FALSE(p->user_mark()->IsShown()) << "nothing typed yet";
  EXPECT_FALSE(p->password_mark()->IsShown()) << "nothing typed yet";
  // Next stays disabled while both fields are empty.
  EXPECT_FALSE(p->next_button()->IsEnabled());
  // Typing a short name marks that field alone.
  p->user_name()->SetValue(wxT("abc"));
  // Touching the user name shows its mark, red for a short name, and leaves the password's mark
  // hidden.
  EXPECT_TRUE(p->user_mark()->IsShown());
  EXPECT_FALSE(mark_green(p->user_mark()));
  EXPECT_FALSE(p->password_mark()->IsShown());
  // A password typed and taken back again is touched: empty, it is marked.
  p->password()->SetValue(wxT("x"));
  // Set and cleared again, the password counts as touched; empty, it gets a red mark.
  p->password()->SetValue(wxEmptyString);
  EXPECT_TRUE(p->password_mark()->IsShown());
  EXPECT_FALSE(mark_green(p->password_mark()));
  w->Destroy();
  // Nulled so the guard does not destroy the deleted window.
  w = nullptr;
  pump_until([] { return wxTopLevelWindows.IsEmpty(); });

  // A stored account was typed once: both marks show at once.
  settings_->store_account(L"alice", L"secret1");
  // With a stored account both fields are filled at once, so both marks show from the start.
  w = new WizardWnd(nullptr, wxT("wizard"));
  w->Show();
  w->show_page(1);
  ASSERT_TRUE(pump_until([&] { return w->page2()->IsShownOnScreen(); }));
  EXPECT_TRUE(w->page2()->user_mark()->IsShown());
  EXPECT_TRUE(mark_green(w->page2()->user_mark()));
  EXPECT_TRUE(w->page2()->password_mark()->IsShown());
  w->Destroy();
  w = nullptr;
}

TEST_F(SetupWindows, BackReturnsToThePreviousPageAndKeepsWhatWasTyped) {
  WizardWnd* w = new WizardWnd(nullptr, wxT("wizard"));
  DestroyAtEnd<WizardWnd> guard{w};
  w->Show();
  // The first page has no Back button at all.
  EXPECT_EQ(w->page1()->FindWindow(ID_PAGE_BACK), nullptr) << "the first page has nowhere to go back to";
  struct Case {
    int from;
    wxBitmapButton* back;
  } cases[] = {{2, w->page3()->back_button()}, {1, w->page2()->back_button()}};
  w->show_page(1);
  // A name typed on page 1 before going back from page 2 and then from page 1.
  w->page2()->user_name()->SetValue(wxT("alice_01"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    // The case's page is shown before its Back button is clicked.
    w->show_page(c.from);
    ASSERT_TRUE(pump_until([&] { return c.back->IsShownOnScreen(); }));
    // Both Back buttons sit at the same place, 73x22.
    EXPECT_EQ(c.back->GetPosition(), wxPoint(40, 355));
    EXPECT_EQ(c.back->GetSize(), wxSize(73, 22));
    click(c.back);
    // Back shows the page before.
    ASSERT_TRUE(pump_until([&] { return w->shown_page() == c.from - 1; }));
    // The title counts from 1, so going back from page index 2 shows "2/3".
    EXPECT_EQ(w->GetTitle(), wxString::Format(wxT("Settings Wizard - %d/3"), c.from));
  }
  // The typed name survived both moves.
  EXPECT_EQ(w->page2()->user_name()->GetValue(), wxT("alice_01"));
  w->Destroy();
  w = nullptr;
}

TEST_F(SetupWindows, EnterMovesOnAndFinishes) {
  settings_->forget_account();
  WizardWnd* w = new WizardWnd(nullptr, wxT("wizard"));
  DestroyAtEnd<WizardWnd> guard{w};
  w->Show();
  // The wizard must be the active window, or the window manager keeps the keys from it.
  ASSERT_TRUE(pump_until([&] { return w->IsShownOnScreen() && activate(w->GetTitle()); }));
  // Enter is sent through the X server, as a keyboard would send it.
  auto enter = [] { run("xdotool key Return"); };
  enter();
  // Enter on the first page moves on.
  ASSERT_TRUE(pump_until([&] { return w->shown_page() == 1; })) << "Enter on the first page";
  WizardWndPage2* p = w->page2();
  p->user_name()->SetValue(wxT("alice_01"));
  p->password()->SetValue(wxT("123"));  // too short: Enter stays
  // The focus is set again each round until the field has it.
  ASSERT_TRUE(pump_until([&] {
    p->password()->SetFocus();
    return p->password()->HasFocus();
  }));
  enter();
  // Twenty rounds of a yield and 10 ms give a wrong move time to happen.
  for (int i = 0; i < 20; ++i) wxYield(), wxMilliSleep(10);
  EXPECT_EQ(w->shown_page(), 1) << "a refused account stays";
  // Enter was not typed into the field.
  EXPECT_EQ(p->password()->GetValue(), wxT("123")) << "Enter typed nothing into the field";
  p->password()->SetValue(wxT("secret1"));
  ASSERT_TRUE(pump_until([&] {
    p->password()->SetFocus();
    return p->password()->HasFocus();
  }));
  enter();
  // A valid account lets Enter in the password field move on.
  ASSERT_TRUE(pump_until([&] { return w->shown_page() == 2; })) << "Enter in the password field";
  // Enter on the last page finishes: the account is stored.
  enter();
  std::wstring user, password;
  // Finish stores the account; polling waits until it is readable.
  ASSERT_TRUE(pump_until([&] { return settings_->read_account(user, password); })) << "Enter on the last page";
  EXPECT_EQ(user, L"alice_01");
  EXPECT_EQ(password, L"secret1");
  w->Destroy();
  w = nullptr;
}

TEST_F(SetupWindows, ThePictureButtonsShowTheKeyboardFocus) {
  // A stored account, so Next is enabled and can take the focus.
  settings_->store_account(L"alice", L"secret1");
  WizardWnd* w = new WizardWnd(nullptr, wxT("wizard"));
  DestroyAtEnd<WizardWnd> guard{w};
  w->Show();
  w->show_page(1);
  WizardWndPage2* p = w->page2();
  ASSERT_TRUE(pump_until([&] { return p->IsShownOnScreen(); }));
  // The focus frame is the amber of the product's pictures, two pixels wide round the picture.
  auto framed = [](wxWindow* b) {
    // Reads one screen pixel at the button's left edge, halfway down, and compares it with the
    // focus frame's colour.
    const wxRect r = b->GetScreenRect();
    const std::vector<unsigned char> px = XSession::pixels(r.x, r.y + r.height / 2, 1, 1);
    return px.size() == 3 && px[0] == 0xe3 && px[1] == 0x9a && px[2] == 0x1c;
  };
  // Not under the pointer: a button under it shows its hover picture instead.
  wxUIActionSimulator().MouseMove(wxPoint(2, 2));
  // The wizard must be active for any button to have the focus.
  ASSERT_TRUE(pump_until([&] { return activate(w->GetTitle()); }));
  wxWindow* buttons[] = {p->next_button(), p->cancel_button(), p->back_button(), p->auto_login_button(),
                         p->forgot_password_button(), p->create_account_button()};
  for (wxWindow* b : buttons) {
    SCOPED_TRACE(b->GetId());
    // At first only the button with the focus, if any, shows the frame.
    EXPECT_EQ(framed(b), b->HasFocus());
  }
  for (wxWindow* b : buttons) {
    SCOPED_TRACE(b->GetId());
    ASSERT_TRUE(pump_until([&] {
      // The focus is set again each round until the button has it.
      b->SetFocus();
      return b->HasFocus();
    }));
    // The focused button shows the frame.
    EXPECT_TRUE(pump_until([&] { return framed(b); })) << "the focus shows";
    // No other button shows it at the same time.
    for (wxWindow* other : buttons) {
      if (other != b) {
        EXPECT_FALSE(framed(other)) << other->GetId() << " shows a focus it has not";
      }
    }
  }
  w->Destroy();
  w = nullptr;
}

TEST_F(SetupWindows, TheWelcomeWindowClosesFromItsTitleBar) {
  int closed = 0;
  auto* w = new WelcomeWnd(nullptr);
  // Counts the calls, to show it is told exactly once.
  w->on_closed = [&] { ++closed; };
  w->Show();
  XWindow x;
  // The X window gives the frame's extents, including the title bar's height.
  ASSERT_TRUE(pump_until([&] { return x_window(w->GetTitle(), x); }));
  // The window manager draws a title bar with a close button at its right end.
  ASSERT_GT(x.top, 10) << "no title bar";
  EXPECT_TRUE(free_area().Contains(x.frame()));
  // The window manager allows the close action on this window.
  const std::string actions = run("xprop -id " + x.id + " _NET_WM_ALLOWED_ACTIONS 2>/dev/null");
  EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
  // A click on the rightmost button of the title bar (xfwm4's default layout ends in close).
  wxUIActionSimulator sim;
  // The point lies 9 px left of the client area's right edge, halfway down the title bar: a frame
  // ending at x 707 with a 4-pixel right border gives x 695.
  const wxPoint close_button(x.frame().GetRight() - x.right - 8, x.frame().y + x.top / 2);
  sim.MouseMove(close_button);
  wxYield();
  sim.MouseClick();
  // Clicking the title bar's close button calls on_closed.
  ASSERT_TRUE(pump_until([&] { return closed > 0; })) << "the close button did not close it";
  EXPECT_TRUE(pump_until([] { return wxTopLevelWindows.IsEmpty(); }));
  // Still once after the window was deleted.
  EXPECT_EQ(closed, 1) << "told once";
  wnd_ = nullptr;
}

TEST_F(NotesWindow, CtrlSSavesLikeTheSaveButton) {
  store({{L"first\r\n\r\n", L"One", "n1"}});
  open();
  type("more");
  ASSERT_TRUE(content()->save_button()->IsEnabled());
  // Ctrl+S goes through the X server to the window with the focus, as the typing above left it.
  run("xdotool key ctrl+s");
  ASSERT_TRUE(pump_until([&] { return !content()->save_button()->IsEnabled(); })) << "Ctrl+S did not save";
  EXPECT_EQ(rows_of(stored()), (Rows{{"n1", L"One", L"first\r\n\r\nmore\r\n\r\n"}}));
  // The control shows the stored text with "\n" line ends plus "more", and no "s".
  EXPECT_EQ(content()->text()->GetValue(), wxT("first\n\nmore")) << "no \"s\" typed into the note";
  // Nothing changed since: Ctrl+S stores nothing again.
  store({{L"other\r\n\r\n", L"One", "n1"}});
  // The store just above changed the note behind the window; a second Ctrl+S with nothing changed
  // in the window must not write over it.
  run("xdotool key ctrl+s");
  pump_rounds();
  // The stored note is still the one written directly, so the second Ctrl+S stored nothing.
  EXPECT_EQ(rows_of(stored()), (Rows{{"n1", L"One", L"other\r\n\r\n"}}));
}

TEST_F(NotesWindow, ItOpensWhereItWasUnderTheWindowManager) {
  struct Case {
    const wchar_t* stored;
    wxRect expected;  // where the X server shows it
  } cases[] = {{L"100,120,400,300", wxRect(100, 120, 400, 300)},
               {L"380,200,300,240", wxRect(380, 200, 300, 240)},
               {L"20,300,320,260", wxRect(20, 300, 320, 260)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Core_Common::wide_to_utf8(c.stored));
    settings_->set_string(Tray_App::Setting::NoteWndLastPosition, c.stored);
    open();
    // The frame and its content window share the title; the frame is the larger one.
    XWindow x;
    // The frame and the content window share the title, so exactly two windows must be found; the
    // wider is the frame.
    auto frame_window = [&] {
      const std::vector<XWindow> all = x_windows(frame_->GetTitle());
      if (all.size() != 2) return false;
      x = all[0].client.width > all[1].client.width ? all[0] : all[1];
      return true;
    };
    // Polled, since the window manager may place the window a few rounds after it is shown.
    EXPECT_TRUE(pump_until([&] { return frame_window() && x.client == c.expected; }))
        << x.client.x << "," << x.client.y << " " << x.client.width << "x" << x.client.height;
    // No title bar: the top extent is 0.
    EXPECT_EQ(x.top, 0) << "the skin is its frame: no title bar";
    // The rectangle the program reports is where the X server shows it, so what it stores on close
    // is accurate.
    EXPECT_EQ(frame_->GetRect(), c.expected) << "what the program stores when it closes";
    frame_->Destroy();
    frame_ = nullptr;
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
  }
}

// Each picture of the update dialog's buttons stands out from the dialog's background: some of its
// drawn pixels differ clearly in brightness from it.
TEST_F(Windows, TheUpdateDialogsPicturesStandOutFromTheBackground) {
  CommonButtonDialog d(nullptr, wxT("CommonButtonDialog"), wxSize(400, 300));
  const wxColour bg = d.GetBackgroundColour();
  // Brightness with the 0.299, 0.587, 0.114 weights of ITU-R BT.601: a background of (240, 240,
  // 240) gives 240.
  const double bg_light = 0.299 * bg.Red() + 0.587 * bg.Green() + 0.114 * bg.Blue();
  for (const auto picture : {Tray_App::UpdatePicture::Update, Tray_App::UpdatePicture::Changelog,
                             Tray_App::UpdatePicture::Cancel, Tray_App::UpdatePicture::Ok}) {
    SCOPED_TRACE(static_cast<int>(picture));
    const wxImage i = Tray_GUI::update_button_picture(picture).ConvertToImage();
    ASSERT_TRUE(i.IsOk());
    int strong = 0;
    for (int y = 0; y < i.GetHeight(); ++y)
      for (int x = 0; x < i.GetWidth(); ++x) {
        // Pixels that are more than half transparent, or masked out, are not drawn and are
        // skipped.
        if (i.HasAlpha() && i.GetAlpha(x, y) < 128) continue;
        if (i.HasMask() && i.IsTransparent(x, y)) continue;
        const double light = 0.299 * i.GetRed(x, y) + 0.587 * i.GetGreen(x, y) + 0.114 * i.GetBlue(x, y);
        // A pixel stands out when its brightness differs from the background's by more than 110 of
        // 255.
        if (std::abs(light - bg_light) > 110) ++strong;
      }
    // At least 24 such pixels.
    EXPECT_GE(strong, 24) << "too faint to see";
  }
  d.Destroy();
}

TEST_F(NotesWindow, AnUntouchedTabTitleFollowsALanguageSwitch) {
  struct Case {
    const wchar_t* stored_title;  // empty: no stored note, the window starts a new one
    const char* english;          // the tab after the switch
  } cases[] = {{L"", "Note"}, {L"Shopping", "Shopping"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Core_Common::wide_to_utf8(c.stored_title));
    ASSERT_TRUE(language_->set_language(L"zh_CN"));
    // The stored title is only used when it is non-empty; otherwise the window starts a new note
    // with the default title.
    if (*c.stored_title) store({{L"list\r\n\r\n", c.stored_title, "n1"}});
    open();
    const wxString chinese_default = wxString(Tray_App::translate(L"CtrlRavenquill|Note"));
    // In Chinese, a new note's tab shows the Chinese default, and a stored note its own title.
    EXPECT_EQ(content()->tabs()->tab_text(content()->text()), *c.stored_title ? wxString(c.stored_title) : chinese_default);
    ASSERT_TRUE(language_->set_language(L"en_US"));
    // retranslate applies the language switch to the open window.
    content()->retranslate();
    // The default title follows into English; a stored title stays as it is.
    EXPECT_EQ(content()->tabs()->tab_text(content()->text()), wxString::FromUTF8(c.english));
    // The window's title follows the switch too.
    EXPECT_EQ(content()->GetTitle(), wxString(Tray_App::translate(L"NoteWnd|Ravenquill Notes")));
    frame_->Destroy();
    frame_ = nullptr;
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
  }
}

// The conflict question, a message box and the bookmark-file chooser on the whole screen, in both
// languages: RAVENQUILL_SCREENSHOT_DIR names the folder (skipped without it).
TEST_F(Windows, DialogScreenshotsUnderTheWindowManager) {
  const char* out = ::getenv("RAVENQUILL_SCREENSHOT_DIR");
  if (out == nullptr || out[0] == '\0') GTEST_SKIP() << "RAVENQUILL_SCREENSHOT_DIR is not set";
  for (const std::wstring code : {L"en_US", L"zh_CN"}) {
    ASSERT_TRUE(language_->set_language(code));
    const std::string lang(code.begin(), code.end());
    auto tr = [](const wchar_t* key) { return wxString(Tray_App::translate(key)); };
    {
      DialogConflictReminder d(tr(L"DialogConflictReminder|Bookmarks Merge"));
      d.Show();
      ASSERT_TRUE(pump_until([&] { return d.IsShownOnScreen(); }));
      // Thirty rounds of a yield and 10 ms let the dialog finish drawing before the screen is
      // shot.
      for (int i = 0; i < 30; ++i) wxYield(), wxMilliSleep(10);
      ASSERT_TRUE(XSession::screenshot(std::string(out) + "/screen_conflict_" + lang + ".png"));
      // Hidden before it is destroyed at the end of the block.
      d.Hide();
    }
    int rounds = 0;
    // Shoots the screen once the message box has settled, then ends it with OK.
    Driver box([&] {
      if (shown_modal() == nullptr || !settled(rounds)) return false;
      XSession::screenshot(std::string(out) + "/screen_message_box_" + lang + ".png");
      shown_modal()->EndModal(wxID_OK);
      return true;
    });
    // A warning box with the program's title, in the current language.
    show_message_box(tr(L"OptionWnd|No program was found to show the log file."), tr(L"Ravenquill|Ravenquill for IE"),
                     wxOK | wxICON_WARNING);
    EXPECT_TRUE(box.done());
    rounds = 0;
    // Shoots the screen once the chooser's X window has settled, then sends Escape, the chooser's
    // Cancel.
    Driver chooser([&] {
      XWindow x;
      if (!x_window(wxT("Export"), x) || !settled(rounds)) return false;
      XSession::screenshot(std::string(out) + "/screen_file_chooser_" + lang + ".png");
      run("xdotool key Escape");
      return true;
    });
    choose_file(nullptr, wxT("Export"), wxT("bookmarks.html"), wxT("HTML (*.html)|*.html"), wxFD_SAVE);
    EXPECT_TRUE(chooser.done());
    // Nothing may be left for the next language's pictures.
    pump_until([] { return wxTopLevelWindows.IsEmpty(); });
  }
}
