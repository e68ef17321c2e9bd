/*
 * Checks the product web site for a newer version and leads the user through the answer in the
 * generic button dialog. check_for_update starts the request; on_http_response reads the version
 * and calls show_question, which creates the dialog on first use and either runs it modally or
 * swaps the content of a run already going. offer_buttons_ carries the offer's buttons over to the
 * click handling.
 */
#include "tray/app/auto_update.h"

#include <ctime>
#include <memory>

#include "core/common/text.h"
#include "core/common/xml_node.h"
#include "tray/app/language.h"
#include "tray/app/settings.h"
#include "tray/app/web_pages.h"

namespace Tray_App {

CtrlAutoUpdate* g_auto_update = nullptr;

namespace {
// Seven days: 7 x 24 x 3600 = 604800 seconds.
constexpr int64_t kWeekSeconds = 604800;
const wchar_t* const kHeadingKey = L"AutoUpdatePrompt|Checking For Updates";
}  // namespace

CtrlAutoUpdate::CtrlAutoUpdate(InterfaceUpdateDialog* dialog, InterfaceBrowser* browser)
    : dialog_(dialog), browser_(browser), clock_(&CtrlAutoUpdate::local_now) {
  g_auto_update = this;
}

CtrlAutoUpdate::~CtrlAutoUpdate() {
  stop_request();  // before the members the queued answer would use go
  if (g_auto_update == this) g_auto_update = nullptr;
}

int64_t CtrlAutoUpdate::local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Adding tm_gmtoff shifts the UTC count to local wall time, e.g. UTC+2 adds 7200; the stored and
  // compared times here all come from clock_, so they share this base.
  return static_cast<int64_t>(now) + static_cast<int64_t>(local.tm_gmtoff);
}

float CtrlAutoUpdate::version_number(const std::string& text) {
  const size_t start = text.find_first_of("-0123456789.");
  // Example: "v1.75" starts at '1' and gives 1.75; "-3" keeps the leading minus and gives -3; for
  // "2.5.1" stof stops after "2.5", and since 3 used is not the run's 5, the result is 0.
  if (start == std::string::npos) return 0.0f;
  const size_t end = text.find_first_not_of("0123456789.", start + 1);
  const std::string run = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  try {
    size_t used = 0;
    const float v = std::stof(run, &used);
    return used == run.size() ? v : 0.0f;
  } catch (const std::exception&) {
    return 0.0f;
  }
}

void CtrlAutoUpdate::weekly_check() {
  if (!g_settings || !g_settings->get_bool(Setting::ApplicationUpdateEveryWeek)) return;
  const int64_t last = g_settings->get_int64(Setting::ApplicationLastUpdateTime);
  const int64_t now = clock_();
  // now < last counts as a clock set back, e.g. last 1000 and now 500, and forces a check rather
  // than waiting a week from a future time.
  if (now - last >= kWeekSeconds || now < last) check_for_update(false);
}

void CtrlAutoUpdate::check_for_update(bool manual) {
  manual_ = manual;
  // A new request starts only when get_progress reports state 0; otherwise the running request
  // answers this call too, read with the manual_ just set.
  if (get_progress().state == 0) {
    Core_Common::HTTP::http_request_t request;
    request.url = Core_Common::wide_to_utf8(page_address(PageUpdate));
    request.agent = std::string("Ravenquill/") + kProgramVersion;
    start_request(request);
  }
  if (manual)
    show_question(translate(kHeadingKey), translate(L"AutoUpdatePrompt|Checking if a new version is available..."),
                  {{translate(L"Common|&Cancel"), UpdatePicture::Cancel}});
}

std::vector<update_button_t> CtrlAutoUpdate::offer_buttons() const {
  return {{translate(L"AutoUpdatePrompt|Update Now!"), UpdatePicture::Update},
          {translate(L"AutoUpdatePrompt|Read Changelogs"), UpdatePicture::Changelog},
          {translate(L"Common|&Cancel"), UpdatePicture::Cancel}};
}

void CtrlAutoUpdate::on_http_response(const Core_Common::HTTP::http_response_t& response) {
  // A failed automatic check stays silent and leaves ApplicationLastUpdateTime alone, so the next
  // start-up checks again.
  if (response.error || response.status != 200) {
    if (manual_)
      show_question(translate(kHeadingKey), translate(L"AutoUpdatePrompt|Connect server failed! Please try again later."),
                    {{translate(L"Common|&OK"), UpdatePicture::Ok}});
    return;
  }
  Core_Common::xml_node_t doc;
  if (!doc.parse(response.body)) {
    destroy_dialog();
    return;
  }
  if (g_settings) g_settings->set_int64(Setting::ApplicationLastUpdateTime, clock_());
  // The path starts below the document element, whatever its name.
  const Core_Common::xml_node_t* version = doc.find_path(L"AutoUpdate/PackageVersion/Version");
  if (!version) {
    destroy_dialog();
    return;
  }
  const std::string text = version->text_utf8();
  if (version_number(kProgramVersion) < version_number(text)) {
    offer_buttons_ = offer_buttons();
    show_question(translate(kHeadingKey),
                  translate(L"AutoUpdatePrompt|The lastest version is ") + Core_Common::utf8_to_wide(text),
                  offer_buttons_);
  } else if (manual_) {
    show_question(translate(kHeadingKey), translate(L"AutoUpdatePrompt|No updates available."),
                  {{translate(L"Common|&OK"), UpdatePicture::Ok}});
  }
}

void CtrlAutoUpdate::show_question(const std::wstring& heading, const std::wstring& message,
                                   const std::vector<update_button_t>& buttons) {
  if (!dialog_) return;
  if (!dialog_exists_) {
    if (!dialog_->create()) {
      offer_buttons_.clear();  // not shown: a later question must not take its buttons for these
      return;
    }
    dialog_exists_ = true;
  }
  dialog_->show_choices(translate(L"Ravenquill|Ravenquill for IE"), "LOGO_32_PNG", heading, message, buttons);
  // The checking question of a manual call is still in its modal run when the answer arrives, so
  // the answer's question only replaces the content, and the click is handled below when that
  // outer run returns.
  if (dialog_->is_shown()) return;  // the running modal loop shows the new content
  const int code = dialog_->show_modal();
  if (code != kDialogEscapeCode && dialog_exists_) {
    const std::wstring clicked = dialog_->clicked_text();
    // A non-empty offer_buttons_ means the content shown is the offer: index 0 is Update Now,
    // index 1 the change log, and Cancel does nothing.
    if (!offer_buttons_.empty()) {
      if (clicked == offer_buttons_[0].text) {
        if (browser_) open_page(*browser_, PageDownload);
      } else if (clicked == offer_buttons_[1].text) {
        if (browser_) open_page(*browser_, PageChangelog);
      }
    } else if (clicked == translate(L"Common|&Cancel")) {
      // Cancel on the checking question drops the request still running.
      stop_request();
    }
  }
  offer_buttons_.clear();
  destroy_dialog();
}

void CtrlAutoUpdate::destroy_dialog() {
  if (!dialog_exists_) return;
  // Cleared before destroy() so the modal run it ends returns to a show_question that sees no
  // dialog and skips the click handling.
  dialog_exists_ = false;
  dialog_->destroy();
}

}  // namespace Tray_App
