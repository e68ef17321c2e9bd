/*
 * Implements the balloon tip and the binder that shows it on hover. bind puts the binder on a
 * process-wide list and starts the shared timer when the list goes from empty to one entry; unbind
 * takes it off and stops the timer once the list is empty. Every 50 ms the timer looks up the
 * window under the mouse and passes it to each bound binder's tick. tick shows the tip when the
 * delay has passed, and hides it as soon as the mouse is over another window. show builds the
 * popup on first use and rebuilds it only when the owner, title or text has changed.
 */
#include "tray/windows/tool_tip.h"

#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>
#include <memory>

namespace Tray_Windows {

namespace {

using Binder = CToolTipBinder<CSimpleToolTipWnd>;

// A function-local static, so the list is created on first use whatever order the file's statics
// are initialised in.
std::vector<Binder*>& binders() {
  static std::vector<Binder*> list;
  return list;
}

class TipTimer : public wxTimer {
public:
  void Notify() override {
    const wxPoint mouse = wxGetMousePosition();
    wxWindow* under = wxFindWindowAtPoint(mouse);
    // A copy: a tick may unbind.
    const std::vector<Binder*> list = binders();
    for (Binder* b : list) b->tick(under, mouse);
  }
};

// Created on the first bind and kept after Stop, so later binds restart the same timer.
std::unique_ptr<TipTimer>& tip_timer() {
  static std::unique_ptr<TipTimer> timer;
  return timer;
}

}  // namespace

size_t bound_tip_binders() { return binders().size(); }
bool tip_timer_running() { return tip_timer() && tip_timer()->IsRunning(); }

CSimpleToolTipWnd::~CSimpleToolTipWnd() {
  if (tip_) tip_->Destroy();
}

void CSimpleToolTipWnd::show(wxWindow* owner, const wxPoint& point) {
  // With no owner, nothing is shown and the tip's state stays as it was.
  if (owner == nullptr) return;
  // A tip built for another owner or with other words is built again.
  if (tip_ && (owner_ != owner || built_title_ != title || built_text_ != text)) {
    tip_->Destroy();
    tip_ = nullptr;
  }
  owner_ = owner;
  // Hiding first means a tip that is already up is shown again at the new point rather than left
  // where it was.
  hide();
  if (tip_ == nullptr) {
    tip_ = new wxPopupWindow(owner, wxBORDER_SIMPLE);
    tip_->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOBK));
    // The theme's tip text colour: its tip background may be dark.
    const wxColour ink = wxSystemSettings::GetColour(wxSYS_COLOUR_INFOTEXT);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* heading = new wxStaticText(tip_, wxID_ANY, wxString(title));
    wxFont bold = heading->GetFont();
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    heading->SetFont(bold);
    heading->SetForegroundColour(ink);
    sizer->Add(heading, 0, wxLEFT | wxRIGHT | wxTOP, 6);
    auto* body = new wxStaticText(tip_, wxID_ANY, wxString(text));
    body->SetForegroundColour(ink);
    sizer->Add(body, 0, wxALL, 6);
    tip_->SetSizerAndFit(sizer);
    built_title_ = title;
    built_text_ = text;
  }
  position_ = point;
  // Places the popup against a box 16 pixels high that starts at the point, so the tip clears the
  // cursor.
  tip_->Position(point, wxSize(0, 16));
  tip_->Show();
  shown_ = true;
}

void CSimpleToolTipWnd::hide() {
  if (!shown_) return;
  if (tip_) tip_->Hide();
  shown_ = false;
}

void Binder::bind(wxWindow* window, int delay_ms, bool anywhere) {
  if (bound_) unbind();
  window_ = window;
  delay_ = delay_ms;
  anywhere_ = anywhere;
  // The delay is measured from the bind or from the last show, not from when the hover began. With
  // a 500 ms delay, a mouse that arrives 800 ms after the bind gets the tip on the next tick.
  last_show_ = wxGetLocalTimeMillis();
  bound_ = true;
  binders().push_back(this);
  // Only the move from no binders to one starts the timer; later binds join the timer that is
  // already running.
  if (binders().size() == 1) {
    if (!tip_timer()) tip_timer() = std::make_unique<TipTimer>();
    tip_timer()->Start(50);
  }
}

void Binder::unbind() {
  if (!bound_) return;
  tip_.hide();
  auto& list = binders();
  // The earlier unbind in bind keeps at most one entry per binder, so this removes it completely.
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  bound_ = false;
  if (list.empty() && tip_timer()) tip_timer()->Stop();
}

// The newest pair becomes the tip's words; a popup built with older words is rebuilt on its next
// show.
void Binder::add_tip(const std::wstring& title, const std::wstring& text) {
  tips_.emplace_back(title, text);
  tip_.title = title;
  tip_.text = text;
}

void Binder::tick(wxWindow* under_mouse, const wxPoint& mouse) {
  if (under_mouse == window_ && window_ != nullptr) {
    const bool waited = wxGetLocalTimeMillis() - last_show_ >= delay_;
    // With anywhere_ set, the rectangle check is skipped and being over the window is enough.
    const bool inside = anywhere_ || window_->GetScreenRect().Contains(mouse);
    if (waited && enabled_ && !tip_.shown() && inside) {
      last_show_ = wxGetLocalTimeMillis();
      tip_.show(window_, mouse);
    }
  }
  // This also runs when no window is under the mouse, so the tip goes once the pointer leaves the
  // window.
  if (under_mouse != window_) tip_.hide();
}

}  // namespace Tray_Windows
