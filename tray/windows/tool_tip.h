#pragma once
// Balloon tips: CSimpleToolTipWnd shows one tip (title and text) at a point; CToolTipBinder shows
// its tip when the mouse rests on a window for the delay. One process-wide 50 ms timer serves all
// bound binders and runs only while at least one is bound.
#include <wx/popupwin.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <string>
#include <utility>
#include <vector>

namespace Tray_Windows {

class CSimpleToolTipWnd {
public:
  CSimpleToolTipWnd() = default;
  ~CSimpleToolTipWnd();
  CSimpleToolTipWnd(const CSimpleToolTipWnd&) = delete;
  CSimpleToolTipWnd& operator=(const CSimpleToolTipWnd&) = delete;

  std::wstring title;
  std::wstring text;

  void show(wxWindow* owner, const wxPoint& point);
  void hide();
  bool shown() const { return shown_; }
  wxWindow* window() const { return tip_; }

private:
  wxWindow* owner_ = nullptr;
  wxPopupWindow* tip_ = nullptr;
  bool shown_ = false;
  wxPoint position_;
  std::wstring built_title_, built_text_;
};

template <typename Tip>
class CToolTipBinder;

// The binders that are bound now, and whether the shared timer runs (for tests).
size_t bound_tip_binders();
bool tip_timer_running();

template <>
class CToolTipBinder<CSimpleToolTipWnd> {
public:
  CToolTipBinder() = default;
  ~CToolTipBinder() { unbind(); }
  CToolTipBinder(const CToolTipBinder&) = delete;
  CToolTipBinder& operator=(const CToolTipBinder&) = delete;

  void bind(wxWindow* window, int delay_ms, bool anywhere);
  void unbind();
  void enable(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  void add_tip(const std::wstring& title, const std::wstring& text);
  bool bound() const { return bound_; }
  CSimpleToolTipWnd& tip() { return tip_; }

  // One timer tick for this binder: hover (when the mouse is on the window), then check.
  void tick(wxWindow* under_mouse, const wxPoint& mouse);

private:
  wxWindow* window_ = nullptr;
  int delay_ = -1;
  bool anywhere_ = false;
  bool enabled_ = true;
  wxLongLong last_show_ = 0;
  CSimpleToolTipWnd tip_;
  std::vector<std::pair<std::wstring, std::wstring>> tips_;
  bool bound_ = false;
};

}  // namespace Tray_Windows
