#pragma once
// CtrlAutoUpdate: asks the product web site whether a newer version exists and offers the
// download page or the change log. Checks once at start-up when the weekly check is on and a
// week has passed (or the clock went back), and whenever the user asks.
//
// No windows here: the questions go to the generic button dialog through InterfaceUpdateDialog
// and pages open through InterfaceBrowser; the tray program implements both.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common/http.h"
#include "core/common/singleton.h"

namespace Tray_App {

class InterfaceBrowser;

// The 16 x 16 picture a button carries.
enum class UpdatePicture : int { Update = 0, Changelog = 1, Cancel = 2, Ok = 3 };

struct update_button_t {
  std::wstring text;  // translated; also what clicked_text() returns for it
  UpdatePicture picture;
  bool operator==(const update_button_t& o) const { return text == o.text && picture == o.picture; }
};

// A modal run ended by Escape.
constexpr int kDialogEscapeCode = 5101;

// The generic button dialog as the update check uses it. At most one exists at a time.
class InterfaceUpdateDialog {
public:
  virtual ~InterfaceUpdateDialog() = default;
  // Creates the dialog (title "CommonButtonDialog", 400 x 300, the main window as parent);
  // false when there is no main window, and then nothing is shown.
  virtual bool create() = 0;
  // Sets the content: window title, logo resource name, heading, message and buttons in order.
  // While a modal run is going on the new content replaces the old one inside that run.
  virtual void show_choices(const std::wstring& title, const std::string& logo, const std::wstring& heading,
                            const std::wstring& message, const std::vector<update_button_t>& buttons) = 0;
  virtual bool is_shown() const = 0;
  // Runs the dialog modally (raising the program's modal-dialog count around the run) until a
  // button is clicked, Escape (kDialogEscapeCode) or destroy(); the message queue keeps being
  // pumped meanwhile.
  virtual int show_modal() = 0;
  virtual std::wstring clicked_text() const = 0;
  // Destroys the dialog; a modal run still going on ends.
  virtual void destroy() = 0;
};

class CtrlAutoUpdate : public Core_Common::HTTP_Async, public Core_Common::Singleton<CtrlAutoUpdate> {
public:
  // Both interfaces must outlive the object. Sets g_auto_update while it lives.
  CtrlAutoUpdate(InterfaceUpdateDialog* dialog, InterfaceBrowser* browser);
  ~CtrlAutoUpdate() override;

  // Once at the end of start-up: checks (automatically) when ApplicationUpdateEveryWeek is on and
  // seven days have passed since ApplicationLastUpdateTime, or the clock is before it.
  void weekly_check();
  // The option window's "Check Now" passes true. A check while a request runs shares its answer.
  void check_for_update(bool manual);
  void on_http_response(const Core_Common::HTTP::http_response_t& response) override;

  // Seconds since 1970 of the computer's local date and time; tests replace the source.
  using clock_fn = std::function<int64_t()>;
  void set_clock(clock_fn clock) { clock_ = std::move(clock); }
  static int64_t local_now();

  // The version rule: from the first of "-0123456789." the run of "0123456789.", as a float; 0
  // when there is none or it does not read as a number.
  static float version_number(const std::string& text);

  bool manual() const { return manual_; }

private:
  void show_question(const std::wstring& heading, const std::wstring& message,
                     const std::vector<update_button_t>& buttons);
  void destroy_dialog();
  std::vector<update_button_t> offer_buttons() const;

  InterfaceUpdateDialog* dialog_;
  InterfaceBrowser* browser_;
  clock_fn clock_;
  bool manual_ = false;
  bool dialog_exists_ = false;
  std::vector<update_button_t> offer_buttons_;
};

extern CtrlAutoUpdate* g_auto_update;

}  // namespace Tray_App
