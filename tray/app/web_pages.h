#pragma once
// The program's web pages: eight address templates on the product web site, expanded with the
// language, the user name and the program version, and opened in the browser through an
// interface the front end implements.
#include <string>

namespace Tray_App {

// The program's own version, used by the update check and in page addresses.
extern const char* const kProgramVersion;  // "1.65"

// "host[:port]" of the product web site: $RAVENQUILL_SITE_HOST, else the value set, else
// "127.0.0.1:8081" (the reference deployment's site).
std::string site_host();
void set_site_host(const std::string& host);
// "host[:port]" of the account service's web site (pages 1 and 2): $RAVENQUILL_ACCOUNT_SITE_HOST,
// else the value set, else the product web site.
std::string account_site_host();
void set_account_site_host(const std::string& host);

enum WebPage : int {
  PageManage = 0,
  PageRetrievePassword = 1,
  PageRegister = 2,
  PageHome = 3,
  PageHelp = 4,
  PageDownload = 5,
  PageUpdate = 6,
  PageChangelog = 7,
};

// The expanded address of a page; empty for any other number. ${LANG_ID} is the current
// language code, ${USER_NAME} the stored user name in UTF-8, percent-encoded, ${VERSION} the
// program version.
std::wstring page_address(int page);

// Opens addresses in the default browser (the tray program) or records them (tests).
class InterfaceBrowser {
public:
  virtual ~InterfaceBrowser() = default;
  virtual void open_url(const std::wstring& url) = 0;
};

void open_page(InterfaceBrowser& browser, int page);

}  // namespace Tray_App
