#include "tray/app/web_pages.h"

#include <cstdlib>
#include <mutex>

#include "core/bookmarks/url_forms.h"
#include "core/common/text.h"
#include "tray/app/language.h"
#include "tray/app/settings.h"

namespace Tray_App {

const char* const kProgramVersion = RQ_PROGRAM_VERSION;  // the project version in CMakeLists.txt

namespace {

// The settings are function-local statics, so they are built on first use rather than depending on
// static initialisation order.
std::mutex& host_mutex() {
  static std::mutex m;
  return m;
}
std::string& site_setting() {
  static std::string s = "127.0.0.1:8081";
  return s;
}
std::string& account_site_setting() {
  static std::string s;
  return s;
}

// Indexed by WebPage number, so the order must match the enum from 0 to 7, the range page_address
// accepts.
const wchar_t* const kTemplates[] = {
    L"/client/manage/?l=${LANG_ID}&u=${USER_NAME}",
    L"/client/retrievepassword/?l=${LANG_ID}",
    L"/client/register/?l=${LANG_ID}",
    L"/client/home/?l=${LANG_ID}",
    L"/client/help/?l=${LANG_ID}",
    L"/client/download/?l=${LANG_ID}",
    L"/client/update/?lang=${LANG_ID}&ver=${VERSION}",
    L"/client/update-changelog/?lang=${LANG_ID}&ver=${VERSION}",
};

}  // namespace

std::string site_host() {
  // An environment variable that is set but empty falls back to the stored setting.
  if (const char* env = std::getenv("RAVENQUILL_SITE_HOST"); env && *env) return env;
  std::lock_guard<std::mutex> g(host_mutex());
  return site_setting();
}

void set_site_host(const std::string& host) {
  std::lock_guard<std::mutex> g(host_mutex());
  site_setting() = host;
}

std::string account_site_host() {
  if (const char* env = std::getenv("RAVENQUILL_ACCOUNT_SITE_HOST"); env && *env) return env;
  {
    std::lock_guard<std::mutex> g(host_mutex());
    // The lock is released before calling site_host, which takes the same non-recursive mutex and
    // would otherwise block forever.
    if (!account_site_setting().empty()) return account_site_setting();
  }
  return site_host();
}

void set_account_site_host(const std::string& host) {
  std::lock_guard<std::mutex> g(host_mutex());
  account_site_setting() = host;
}

std::wstring page_address(int page) {
  if (page < 0 || page > 7) return std::wstring();
  // No language object, or an empty code, gives en_US.
  std::wstring lang = g_language ? g_language->current_code() : std::wstring();
  if (lang.empty()) lang = L"en_US";
  std::wstring user, password;
  if (page == PageManage && g_settings && !g_settings->read_account(user, password)) user.clear();
  const std::string host = (page == PageRetrievePassword || page == PageRegister) ? account_site_host() : site_host();
  std::wstring text = kTemplates[page];
  text = replace_marker(text, L"${LANG_ID}", lang);
  text = replace_marker(text, L"${USER_NAME}", Core_Common::utf8_to_wide(Core_Bookmarks::percent_encode_text(user)));
  text = replace_marker(text, L"${VERSION}", Core_Common::utf8_to_wide(kProgramVersion));
  return L"http://" + Core_Common::utf8_to_wide(host) + text;
}

void open_page(InterfaceBrowser& browser, int page) {
  const std::wstring url = page_address(page);
  if (!url.empty()) browser.open_url(url);
}

}  // namespace Tray_App
