/*
 * Shows a skinned, borderless notes window made of two top-level windows. NoteFrame draws a
 * nine-piece skin and handles moving and resizing; NoteWnd floats kInset pixels inside it and
 * carries the title, the edit buttons and a tab control holding the note text. NoteSkin, a single
 * shared instance, composes the pieces at the frame's size and caches the result: the frame paints
 * it, and the content window and its children paint the part of it that lies behind them. Mouse
 * presses anywhere on the content are forwarded to the frame, which moves or resizes itself and
 * then pulls the content along through follow_frame. Notes are loaded from and saved to the global
 * controller, and closing stores them and closes both windows.
 */
#include "tray/windows/note_wnd.h"

#include <wx/clipbrd.h>
#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <string>

#include "core/client/ravenquill_client.h"
#include "tray/app/language.h"
#include "tray/app/settings.h"
#include "tray/windows/images.h"
#include "tray/windows/tab_ctrl.h"

namespace Tray_Windows {

using namespace Tray_App;

namespace {

constexpr int kInset = 10;  // the content window floats this far inside the frame's edges
// How often, in milliseconds, the content window asks whether the clipboard holds text, which
// decides whether Paste is enabled.
constexpr int kClipboardCheckMs = 250;

wxString tr(const wchar_t* key) { return wxString(translate(key)); }

// The loading order of the frame pieces.
const char* const kLoadOrder[9] = {"top_right",     "top_left",    "top_center",  "center_right", "center_left",
                                   "center_center", "bottom_right", "bottom_left", "bottom_center"};
// The order compose() takes them in: row by row, left to right.
const char* const kGridOrder[9] = {"top_left",    "top_center",    "top_right",   "center_left", "center_center",
                                   "center_right", "bottom_left", "bottom_center", "bottom_right"};

// Draws `piece` over `into` at (x, y) with its transparency.
void blend(wxImage& into, const wxImage& piece, int at_x, int at_y) {
  // A piece without alpha counts as fully opaque.
  const bool piece_alpha = piece.HasAlpha();
  for (int y = 0; y < piece.GetHeight(); ++y) {
    const int ty = at_y + y;
    if (ty < 0 || ty >= into.GetHeight()) continue;
    for (int x = 0; x < piece.GetWidth(); ++x) {
      const int tx = at_x + x;
      if (tx < 0 || tx >= into.GetWidth()) continue;
      const unsigned a = piece_alpha ? piece.GetAlpha(x, y) : 255u;
      if (a == 0) continue;
      const unsigned b = into.GetAlpha(tx, ty);
      // Over compositing with straight (not premultiplied) alpha: a piece pixel of alpha 128 over
      // a target pixel of alpha 255 gives 128 + 255·127/255 = 255.
      const unsigned out_a = a + b * (255 - a) / 255;
      auto mix = [&](unsigned s, unsigned d) {
        // Each colour is the alpha-weighted mean of both pixels: over a fully transparent target
        // (b = 0) the piece's colour comes through unchanged, since s·a/a = s. out_a is zero only
        // when both alphas are, hence the guard.
        return static_cast<unsigned char>(out_a == 0 ? 0 : (s * a + d * b * (255 - a) / 255) / out_a);
      };
      into.SetRGB(tx, ty, mix(piece.GetRed(x, y), into.GetRed(tx, ty)), mix(piece.GetGreen(x, y), into.GetGreen(tx, ty)),
                  mix(piece.GetBlue(x, y), into.GetBlue(tx, ty)));
      into.SetAlpha(tx, ty, static_cast<unsigned char>(out_a));
    }
  }
}

wxImage stretched(const wxImage& piece, int width, int height) {
  // A frame smaller than its corner pieces would ask for a zero or negative size; keeping at least
  // one pixel keeps Scale valid.
  width = std::max(1, width);
  height = std::max(1, height);
  // A piece that already has the right size is returned without resampling.
  if (piece.GetWidth() == width && piece.GetHeight() == height) return piece;
  return piece.Scale(width, height, wxIMAGE_QUALITY_NORMAL);
}

// The title: its text in its font over the skin.
class NoteTitle : public wxWindow {
public:
  NoteTitle(NoteWnd* owner, const wxString& text)
      : wxWindow(owner, ID_NOTE_TITLE, wxDefaultPosition, wxSize(150, 20), wxBORDER_NONE), owner_(owner) {
    SetLabel(text);
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetFont(wxFont(10, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false,
                   wxString::FromUTF8("\xe6\x96\xb0\xe5\xae\x8b\xe4\xbd\x93")));
    // The owner's skin is painted first so the title blends into the frame, then the label is
    // drawn in white at the top left.
    Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
      wxAutoBufferedPaintDC dc(this);
      owner_->paint_skin(dc, this);
      dc.SetFont(GetFont());
      dc.SetTextForeground(*wxWHITE);
      dc.DrawText(GetLabel(), 0, 0);
    });
  }

private:
  NoteWnd* owner_;
};

}  // namespace

// ---- skin ------------------------------------------------------------------------------------

NoteSkin& NoteSkin::get() {
  static NoteSkin* skin = new NoteSkin;  // kept until the process ends
  return *skin;
}

NoteSkin::NoteSkin() {
  std::vector<wxImage> loaded;
  for (const char* name : kLoadOrder) {
    wxImage image = load_resource_image(wxString::FromAscii(name), wxT("NOTE_WND"));
    // Loading stops at the first missing or broken piece; the skin is then incomplete, and every
    // later call falls back to plain drawing.
    if (!image.IsOk()) break;
    loaded.push_back(image);
  }
  complete_ = loaded.size() == 9;
  if (!complete_) return;
  // Reorders the pieces into grid order, so pieces_[0] is top_left and pieces_[8] is bottom_right,
  // the layout that compose() and grip_size() index by.
  for (const char* name : kGridOrder)
    for (size_t i = 0; i < 9; ++i)
      if (std::string(kLoadOrder[i]) == name) pieces_.push_back(loaded[i]);
}

void NoteSkin::set_size(const wxSize& size) { size_ = size; }

// The bottom-right corner piece doubles as the resize grip.
wxSize NoteSkin::grip_size() const { return complete_ ? pieces_[8].GetSize() : wxSize(0, 0); }

wxImage NoteSkin::compose(const std::vector<wxImage>& p, const wxSize& size) {
  const int W = size.x, H = size.y;
  if (p.size() != 9 || W <= 0 || H <= 0) return wxImage();
  wxImage out(W, H);
  // The canvas starts black and fully transparent; pixels that no piece covers stay pure black,
  // and region() leaves them outside the window's shape.
  out.SetRGB(wxRect(0, 0, W, H), 0, 0, 0);
  out.SetAlpha();
  std::fill(out.GetAlpha(), out.GetAlpha() + static_cast<size_t>(W) * H, 0);
  const wxImage &tl = p[0], &tc = p[1], &tr = p[2], &cl = p[3], &cc = p[4], &cr = p[5], &bl = p[6], &bc = p[7],
                &br = p[8];
  // The centre goes first, then the four edges stretched along their length, then the corners at
  // their own size, so each later piece is blended over what lies beneath it.
  blend(out, stretched(cc, W - cl.GetWidth() - cr.GetWidth(), H - tc.GetHeight() - bc.GetHeight()), cl.GetWidth(),
        tc.GetHeight());
  blend(out, stretched(tc, W - tl.GetWidth() - tr.GetWidth(), tc.GetHeight()), tl.GetWidth(), 0);
  blend(out, stretched(bc, W - bl.GetWidth() - br.GetWidth(), bc.GetHeight()), bl.GetWidth(), H - bc.GetHeight());
  blend(out, stretched(cl, cl.GetWidth(), H - tl.GetHeight() - bl.GetHeight()), 0, tl.GetHeight());
  blend(out, stretched(cr, cr.GetWidth(), H - tr.GetHeight() - br.GetHeight()), W - cr.GetWidth(), tr.GetHeight());
  blend(out, tl, 0, 0);
  blend(out, tr, W - tr.GetWidth(), 0);
  blend(out, bl, 0, H - bl.GetHeight());
  blend(out, br, W - br.GetWidth(), H - br.GetHeight());
  return out;
}

const wxImage& NoteSkin::image() {
  // The empty image means there is no skin: callers test IsOk() and draw without it.
  if (!complete_ || size_.x <= 0 || size_.y <= 0) {
    static const wxImage none;
    return none;
  }
  // The skin is composed again only when the size has changed since the last composition, so
  // repeated paints at one size reuse the cached image and its bitmap.
  if (composed_size_ != size_ || !image_.IsOk()) {
    image_ = compose(pieces_, size_);
    bitmap_ = wxBitmap(image_);
    composed_size_ = size_;
  }
  return image_;
}

const wxBitmap& NoteSkin::bitmap() {
  static const wxBitmap none;
  // bitmap_ is rebuilt together with image_, so it matches the current size whenever it is
  // returned.
  return image().IsOk() ? bitmap_ : none;
}

// The window's shape when per-pixel alpha is not available: each run of non-black pixels in a row
// becomes a rectangle one pixel high, so a row of black, three coloured pixels, then black adds
// one rectangle 3 wide. Black pixels inside a piece also fall outside the shape.
wxRegion NoteSkin::region() {
  const wxImage& img = image();
  wxRegion region;
  if (!img.IsOk()) return region;
  const unsigned char* rgb = img.GetData();
  for (int y = 0; y < img.GetHeight(); ++y) {
    int x = 0;
    while (x < img.GetWidth()) {
      auto black = [&](int px) {
        const unsigned char* p = rgb + (static_cast<size_t>(y) * img.GetWidth() + px) * 3;
        return p[0] == 0 && p[1] == 0 && p[2] == 0;
      };
      while (x < img.GetWidth() && black(x)) ++x;
      const int start = x;
      while (x < img.GetWidth() && !black(x)) ++x;
      if (x > start) region.Union(start, y, x - start, 1);
    }
  }
  return region;
}

// ---- frame -----------------------------------------------------------------------------------

NoteFrame::NoteFrame(const wxString& title, const wxSize& size) {
  // Per-pixel alpha needs a visual with alpha, chosen when the window is made: a window that is
  // never shown asks whether the screen composites now (a compositor may come and go).
  {
    // The probe lives only for this block and is never shown.
    wxFrame probe(nullptr, wxID_ANY, wxEmptyString);
    alpha_ = probe.IsTransparentBackgroundSupported();
  }
  // The background style has to be chosen before Create for a transparent background to take
  // effect.
  SetBackgroundStyle(alpha_ ? wxBG_STYLE_TRANSPARENT : wxBG_STYLE_PAINT);
  Create(nullptr, wxID_ANY, title, wxDefaultPosition, size,
         wxBORDER_NONE | wxSTAY_ON_TOP | wxSYSTEM_MENU | wxCLOSE_BOX | wxFRAME_SHAPED, wxT("frame"));
  // The skin is the whole frame. Asked before the window is shown, a window manager may answer
  // with the frame of a decorated window, which the toolkit then takes off this window's size and
  // position for good: it is shown at once, with no frame to ask about.
  m_deferShow = false;
  set_product_icons(this);
  settle_timer_.SetOwner(this, ID_NOTE_SETTLE_TIMER);

  // The content is a separate top-level window, a child of this frame, placed kInset pixels inside
  // it on every side: a 300×200 frame gets a 280×180 content window.
  content_ = new NoteWnd(this, title, GetPosition() + wxPoint(kInset, kInset), GetSize() - wxSize(2 * kInset, 2 * kInset));
  // The size the frame is created with becomes its smallest size; both resizing by the grip and a
  // stored size are held to it.
  SetMinSize(GetSize());

  const wxRect screen = wxDisplay(static_cast<unsigned>(0)).GetGeometry();
  note_position_t stored;
  // A stored place is used only when the settings have one for the first display's size and it is
  // no smaller than the minimum; otherwise the frame is centred.
  if (g_settings && g_settings->note_window_position(screen.width, screen.height, stored) &&
      stored.width >= GetMinSize().x && stored.height >= GetMinSize().y) {
    SetSize(stored.x, stored.y, stored.width, stored.height);
  } else {
    Centre(wxBOTH);
  }
  // Brings the skin, the shape and the content into line with the size and place just chosen,
  // before any event arrives.
  follow_frame();

  Bind(wxEVT_INIT_DIALOG, &NoteFrame::on_init_dialog, this);
  Bind(wxEVT_CLOSE_WINDOW, &NoteFrame::on_close_event, this);
  Bind(wxEVT_MOVE, &NoteFrame::on_move, this);
  Bind(wxEVT_SIZE, &NoteFrame::on_size, this);
  Bind(wxEVT_TIMER, &NoteFrame::on_timer, this, ID_NOTE_SETTLE_TIMER);
  Bind(wxEVT_PAINT, &NoteFrame::on_paint, this);
  auto mouse = [this](wxMouseEvent& e) { mouse_event(e, this); };
  Bind(wxEVT_LEFT_DOWN, mouse);
  Bind(wxEVT_LEFT_UP, mouse);
  Bind(wxEVT_MOTION, mouse);
  Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { dragging_ = false; });
  Bind(wxEVT_SET_CURSOR, [this](wxSetCursorEvent& e) { set_cursor_event(e, this); });
  // The frame observes the sync state so that signing out closes the note (see state_changed).
  if (g_sync_state) g_sync_state->add_observer(this);
}

NoteFrame::~NoteFrame() {
  settle_timer_.Stop();
  // When Destroy() has already run it has detached; this covers a frame deleted without it, so the
  // observers are removed only once.
  if (!detached_) {
    if (g_sync_state) g_sync_state->remove_observer(this);
    if (content_) content_->detach();
  }
}

bool NoteFrame::Show(bool show) {
  // The content window is a top-level window of its own, so it has to be shown and hidden along
  // with the frame.
  const bool changed = wxFrame::Show(show);
  if (content_) {
    follow_frame();
    content_->Show(show);
  }
  return changed;
}

bool NoteFrame::Destroy() {
  // Gone for every observer at once, though the toolkit deletes the windows later.
  if (!detached_) {
    detached_ = true;
    if (g_sync_state) g_sync_state->remove_observer(this);
    if (content_) content_->detach();
  }
  settle_timer_.Stop();
  return wxFrame::Destroy();
}

void NoteFrame::state_changed() {
  // Only a change that leaves the user signed out closes the window.
  if (g_sync_state && g_sync_state->signed_in()) return;
  // The owner's callback, when one is set, decides how the window goes; otherwise the frame
  // destroys itself.
  if (on_close) on_close();
  else Destroy();
}

void NoteFrame::on_close_event(wxCloseEvent&) {
  if (on_close) on_close();
  else Destroy();
}

void NoteFrame::on_init_dialog(wxInitDialogEvent&) {
  if (content_) content_->prepare();
}

void NoteFrame::skin_update(const wxSize& size) {
  NoteSkin& skin = NoteSkin::get();
  skin.set_size(size);
  const wxSize g = skin.grip_size();
  // The grip is the bottom-right corner piece's rectangle placed at the frame's bottom-right
  // corner: with a 16×16 piece, a 300×200 frame has its grip at (284, 184, 16, 16).
  grip_ = skin.complete() ? wxRect(size.x - g.x, size.y - g.y, g.x, g.y) : wxRect();
  // With per-pixel alpha, the transparent skin shapes the window by itself; otherwise the window
  // is clipped to the skin's non-black pixels.
  if (!alpha_) SetShape(skin.region());
  Refresh(false);
}

void NoteFrame::follow_frame() {
  const wxRect r = GetRect();
  // Only a real size change composes the skin again; a move only repositions the content.
  if (r.GetSize() != applied_size_) {
    applied_size_ = r.GetSize();
    skin_update(r.GetSize());
    if (content_) {
      // The content redraws once the size has settled, not at every step of a drag.
      if (!content_->IsFrozen()) content_->Freeze();
      settled_ = false;
      content_->SetSize(r.width - 2 * kInset, r.height - 2 * kInset);
      // Each resize resets settled_, and the timer ticks every 100 ms, so the content thaws on the
      // second tick that has no resize in between, 100 to 200 ms after the last resize.
      if (!settle_timer_.IsRunning()) settle_timer_.Start(100, wxTIMER_CONTINUOUS);
    }
  }
  if (content_ && content_->GetPosition() != r.GetPosition() + wxPoint(kInset, kInset))
    content_->Move(r.GetPosition() + wxPoint(kInset, kInset));
}

void NoteFrame::on_move(wxMoveEvent& e) {
  follow_frame();
  e.Skip();
}

void NoteFrame::on_size(wxSizeEvent& e) {
  follow_frame();
  e.Skip();
}

void NoteFrame::on_timer(wxTimerEvent& e) {
  if (e.GetId() != ID_NOTE_SETTLE_TIMER) {
    e.Skip();
    return;
  }
  // A tick that still finds settled_ true has seen no resize since the tick before it.
  if (settled_) {
    if (content_ && content_->IsFrozen()) content_->Thaw();
    settle_timer_.Stop();
  } else {
    settled_ = true;
  }
}

void NoteFrame::on_paint(wxPaintEvent&) {
  wxPaintDC dc(this);
  const wxBitmap& skin = NoteSkin::get().bitmap();
  if (skin.IsOk()) dc.DrawBitmap(skin, 0, 0, true);
}

// Taken from the global mouse position rather than from the event, so the point is in frame
// coordinates whichever child window the event came from.
wxPoint NoteFrame::frame_point() const { return wxGetMousePosition() - GetPosition(); }

void NoteFrame::mouse_event(wxMouseEvent& e, wxWindow* from) {
  const wxPoint p = frame_point();
  if (e.GetEventType() == wxEVT_LEFT_DOWN) {
    // A press on the grip resizes and a press anywhere else moves. For a resize the offset is the
    // distance from the press to the bottom-right corner: pressing at x 290 in a 300-wide frame
    // gives 10, and the cursor later at x 350 makes the frame 360 wide.
    resize_mode_ = grip_.Contains(p);
    drag_offset_ = resize_mode_ ? wxPoint(GetSize().x - p.x, GetSize().y - p.y) : p;
    dragging_ = true;
    // Capturing the mouse keeps motion events coming when the cursor leaves the window during a
    // fast drag.
    if (!from->HasCapture()) from->CaptureMouse();
    return;
  }
  if (e.GetEventType() == wxEVT_LEFT_UP) {
    dragging_ = false;
    if (from->HasCapture()) from->ReleaseMouse();
    return;
  }
  // e.Dragging() makes sure the button is still down, so a missed button-up does not keep the drag
  // going.
  if (e.GetEventType() == wxEVT_MOTION && dragging_ && e.Dragging()) {
    if (resize_mode_) {
      // The new size is clamped to the minimum size in each direction.
      SetSize(std::max(GetMinSize().x, p.x + drag_offset_.x), std::max(GetMinSize().y, p.y + drag_offset_.y));
    } else {
      Move(p + GetPosition() - drag_offset_);  // the point under the cursor stays put
    }
    // The skin and the content follow a move or resize at once, rather than waiting for the events
    // it causes.
    follow_frame();
    return;
  }
  e.Skip();
}

void NoteFrame::set_cursor_event(wxSetCursorEvent& e, wxWindow* from) {
  // The position of the child's event, converted to frame coordinates so it can be tested against
  // grip_.
  const wxPoint p = from->ClientToScreen(wxPoint(e.GetX(), e.GetY())) - GetScreenPosition();
  if (grip_.Contains(p)) e.SetCursor(wxCursor(wxCURSOR_SIZENWSE));
  else e.Skip();
}

// ---- content window --------------------------------------------------------------------------

NoteWnd::NoteWnd(NoteFrame* frame, const wxString& title, const wxPoint& pos, const wxSize& size)
    : frame_(frame) {
  // Registered before the window exists; detach() undoes it only when observing_ is set.
  if (g_controller) {
    g_controller->add_notes_observer(this);
    observing_ = true;
  }
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Create(frame, wxID_ANY, title, pos, size, wxFRAME_NO_TASKBAR | wxFRAME_FLOAT_ON_PARENT | wxBORDER_NONE | wxCLIP_CHILDREN,
         wxT("frame"));
  m_deferShow = false;  // no frame either (see NoteFrame)

  title_ = new NoteTitle(this, tr(L"NoteWnd|Ravenquill Notes"));
  // Builds a skinned picture button. A button with_disabled starts disabled and is enabled later
  // by edits, the selection or the clipboard. The translation key of its tip is kept so
  // retranslate() can set the tip again.
  auto button = [this](int id, const wxChar* skin, bool with_disabled, const wchar_t* tip) {
    auto* b = new wxBitmapButton(this, id, wxNullBitmap, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                                 wxDefaultValidator, wxT("button"));
    skin_bitmap_button(b, skin, with_disabled);
    if (tip) {
      b->SetToolTip(tr(tip));
      tip_keys_.emplace_back(b, tip);
    }
    b->SetCursor(wxCursor(wxCURSOR_HAND));
    if (with_disabled) b->Disable();
    return b;
  };
  close_ = button(wxID_CLOSE, wxT("close"), false, nullptr);
  cut_ = button(wxID_CUT, wxT("cut"), true, L"NoteWnd|Cut");
  copy_ = button(wxID_COPY, wxT("copy"), true, L"NoteWnd|Copy");
  paste_ = button(wxID_PASTE, wxT("paste"), true, L"NoteWnd|Paste");
  line_ = new wxStaticLine(this, ID_NOTE_LINE, wxDefaultPosition, wxSize(-1, 13), wxLI_VERTICAL | wxBORDER_NONE);
  save_ = button(wxID_SAVE, wxT("save"), true, L"NoteWnd|Save");
  tabs_ = new TabCtrl(this, wxT("panel"));
  // The tabs paint the same skin as the window behind them, so the skin looks continuous across
  // them.
  tabs_->paint_background = [this](wxDC& dc, wxWindow* w) { paint_skin(dc, w); };

  auto* rows = new wxBoxSizer(wxVERTICAL);
  auto* row1 = new wxBoxSizer(wxHORIZONTAL);
  row1->Add(10, 5);
  row1->Add(title_, 0, wxTOP | wxALIGN_TOP, 1);
  row1->AddStretchSpacer();
  row1->Add(close_, 0, wxALIGN_TOP);
  rows->Add(row1, 0, wxEXPAND);
  auto* row2 = new wxBoxSizer(wxHORIZONTAL);
  row2->Add(15, 5, 0, wxALIGN_CENTER_VERTICAL);
  row2->Add(cut_, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
  row2->Add(copy_, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
  row2->Add(paste_, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
  row2->Add(line_, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
  row2->Add(save_, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
  row2->AddStretchSpacer();
  rows->Add(row2, 0, wxEXPAND);
  rows->Add(tabs_, 1, wxEXPAND | wxALL, 5);
  SetSizer(rows);

  Bind(wxEVT_CLOSE_WINDOW, &NoteWnd::on_close, this);
  Bind(wxEVT_PAINT, &NoteWnd::on_paint, this);
  // Erasing is skipped, because every paint covers the whole area with the skin.
  Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent&) {});
  Bind(wxEVT_BUTTON, &NoteWnd::on_button, this);
  Bind(wxEVT_CHAR_HOOK, &NoteWnd::on_char_hook, this);
  // Pressing anywhere on the window, its title or its tabs drags or resizes the frame.
  pass_mouse_on(this);
  pass_mouse_on(title_);
  pass_mouse_on(tabs_);

  // Fills the tabs before the first layout, so there is always one note to show.
  refresh();

  // The clipboard sends no notice of a change here: it is looked at while the window is open.
  clipboard_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { check_clipboard(); });
  clipboard_timer_.Start(kClipboardCheckMs);
  check_clipboard();
  Layout();
}

// detach() clears observing_, so running it again after on_close or the frame's Destroy does not
// remove the observer a second time.
NoteWnd::~NoteWnd() { detach(); }

void NoteWnd::detach() {
  if (observing_ && g_controller) g_controller->remove_notes_observer(this);
  observing_ = false;
  clipboard_timer_.Stop();
}

void NoteWnd::pass_mouse_on(wxWindow* w) {
  auto mouse = [this, w](wxMouseEvent& e) { frame_->mouse_event(e, w); };
  w->Bind(wxEVT_LEFT_DOWN, mouse);
  w->Bind(wxEVT_LEFT_UP, mouse);
  w->Bind(wxEVT_MOTION, mouse);
  // Losing the capture ends the drag the same way a button-up would.
  w->Bind(wxEVT_MOUSE_CAPTURE_LOST, [this, w](wxMouseCaptureLostEvent&) {
    wxMouseEvent up(wxEVT_LEFT_UP);
    frame_->mouse_event(up, w);
  });
  w->Bind(wxEVT_SET_CURSOR, [this, w](wxSetCursorEvent& e) { frame_->set_cursor_event(e, w); });
}

void NoteWnd::paint_skin(wxDC& dc, wxWindow* w) {
  const wxBitmap& skin = NoteSkin::get().bitmap();
  if (!skin.IsOk()) {
    // Without a complete skin, the window is filled with plain background colour.
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    return;
  }
  wxPoint at(0, 0);
  // Sums the positions up to this window, then draws the frame's skin bitmap shifted by that sum
  // and by kInset so the part behind w lines up: a child at (10, 30) draws the bitmap at (-20,
  // -40).
  for (wxWindow* p = w; p != nullptr && p != this; p = p->GetParent()) at += p->GetPosition();
  dc.DrawBitmap(skin, -(at.x + kInset), -(at.y + kInset), false);
}

void NoteWnd::on_paint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  paint_skin(dc, this);
}

wxString NoteWnd::shown_text(const std::wstring& content) {
  wxString s(content);
  s.Replace(wxT("\r\n"), wxT("\n"));
  return s;
}

std::wstring NoteWnd::stored_text(const wxString& shown) {
  wxString s(shown);
  s.Replace(wxT("\r\n"), wxT("\n"));
  // CRLF is first reduced to LF so that line ends already in CRLF are not doubled: "a\r\nb\nc"
  // becomes "a\r\nb\r\nc".
  s.Replace(wxT("\n"), wxT("\r\n"));
  return s.ToStdWstring();
}

wxTextCtrl* NoteWnd::text() const {
  // The selected tab's page, or null when that page is not a text control.
  return tabs_ ? dynamic_cast<wxTextCtrl*>(tabs_->selected()) : nullptr;
}

wxTextCtrl* NoteWnd::new_text(const Note& note) {
  auto* t = new wxTextCtrl(tabs_, wxID_ANY, shown_text(note.content), wxDefaultPosition, wxDefaultSize,
                           wxTE_MULTILINE | wxTE_RICH2 | wxBORDER_NONE, wxDefaultValidator, wxT("text"));
  t->SetBackgroundColour(wxColour(0xfb, 0xf7, 0xe9));
  t->SetForegroundColour(wxColour(0x1f, 0x2a, 0x44));
  // The text as loaded counts as unmodified; only the user's edits set the mark that store_notes
  // and refresh look for.
  t->DiscardEdits();
  t->Bind(wxEVT_TEXT, [this](wxCommandEvent& e) {
    // Typing enables Save, which save() treats as the sign of unsaved changes.
    save_->Enable();
    if (on_event) on_event(wxT("changed"));
    e.Skip();
  });
  // Cut and Copy follow the selection at idle time.
  t->Bind(wxEVT_IDLE, [this, t](wxIdleEvent& e) {
    cut_->Enable(t->CanCut());
    copy_->Enable(t->CanCopy());
    e.Skip();
  });
  t->Bind(wxEVT_CONTEXT_MENU, &NoteWnd::on_context_menu, this);
  // The page window keeps its children's events to itself: the text takes Ctrl+S here.
  t->Bind(wxEVT_CHAR_HOOK, &NoteWnd::on_char_hook, this);
  t->Bind(wxEVT_MENU, [this, t](wxCommandEvent&) { cut(t); }, wxID_CUT);
  t->Bind(wxEVT_MENU, [this, t](wxCommandEvent&) { copy(t); }, wxID_COPY);
  t->Bind(wxEVT_MENU, [this, t](wxCommandEvent&) { paste(t); }, wxID_PASTE);
  t->Bind(wxEVT_MENU, [t](wxCommandEvent&) { if (t->CanUndo()) t->Undo(); }, wxID_UNDO);
  t->Bind(wxEVT_MENU, [this, t](wxCommandEvent&) {
    long from = 0, to = 0;
    t->GetSelection(&from, &to);
    if (from == to) return;
    t->Remove(from, to);
    t->MarkDirty();
    save_->Enable();
  }, wxID_CLEAR);
  t->Bind(wxEVT_MENU, [t](wxCommandEvent&) { t->SelectAll(); }, wxID_SELECTALL);
  return t;
}

void NoteWnd::refresh() {
  if (tabs_ == nullptr) return;
  default_title_ = tr(L"CtrlRavenquill|Note");
  std::vector<Note> list;
  // The stored notes are loaded afresh on every refresh.
  if (g_controller) g_controller->load_notes(list);
  wxTextCtrl* kept = nullptr;
  for (const Entry& e : entries_) {
    if (e.text == nullptr) continue;
    kept = e.text;
    if (e.text->IsModified()) {
      // Text the user has not saved stays, as a note of its own.
      Note unsaved = CtrlRavenquill::new_note();
      unsaved.content = stored_text(e.text->GetValue());
      unsaved.title = tabs_->tab_text(e.text).ToStdWstring();
      list.push_back(unsaved);
    }
  }
  // There is always at least one note: a new empty one when nothing is stored.
  if (list.empty()) list.push_back(CtrlRavenquill::new_note());
  entries_.clear();
  // The entries are rebuilt from the list, and only the last entry gets a text control.
  for (const Note& n : list) entries_.push_back(Entry{n, nullptr});
  Entry& last = entries_.back();
  // The last text control found is reused for the last note. ChangeValue sends no text event, so
  // Save is left as it was, and DiscardEdits clears the modified mark.
  if (kept) {
    kept->ChangeValue(shown_text(last.note.content));
    kept->DiscardEdits();
    tabs_->set_tab_text(kept, last.note.title);
    last.text = kept;
  } else {
    last.text = new_text(last.note);
    tabs_->add_tab(last.text, last.note.title);
  }
  if (on_event) on_event(wxT("refreshed"));
}

void NoteWnd::store_notes() {
  // Nothing can be stored without an account: the text keeps its unsaved mark.
  if (!g_controller || !Core_RavenquillClient::the_client || !Core_RavenquillClient::the_client->signed_in) return;
  std::vector<Note> list;
  for (Entry& e : entries_) {
    // Only modified texts are copied back, their mark cleared first; every entry's note, changed
    // or not, goes into the saved list.
    if (e.text && e.text->IsModified()) {
      e.text->DiscardEdits();
      e.note.content = stored_text(e.text->GetValue());
      e.note.title = tabs_->tab_text(e.text).ToStdWstring();
    }
    list.push_back(e.note);
  }
  // Observers hear of the change only when saving succeeds.
  if (g_controller->save_notes(list)) g_controller->notes_changed();
}

bool NoteWnd::save() {
  // A disabled Save means nothing is waiting, and then nothing is stored.
  if (!save_->IsEnabled()) return false;
  save_->Disable();
  store_notes();
  return true;
}

void NoteWnd::on_char_hook(wxKeyEvent& e) {
  // Ctrl+S (or the Mac's Cmd+S) wherever the focus is in the window.
  if (e.GetModifiers() == wxMOD_CONTROL && (e.GetKeyCode() == 'S' || e.GetKeyCode() == 's')) {
    // The modifiers must be Control alone, so Ctrl+Shift+S is passed on untouched.
    save();
    return;
  }
  e.Skip();
}

void NoteWnd::retranslate() {
  const wxString title = tr(L"NoteWnd|Ravenquill Notes");
  SetTitle(title);
  if (frame_) frame_->SetTitle(title);
  title_->SetLabel(title);
  title_->Refresh();
  // The tips are looked up again from the keys kept when the buttons were made.
  for (const auto& [button, key] : tip_keys_) button->SetToolTip(tr(key));
  // A title the user gave stays; only the untouched default follows the language.
  const wxString fresh = tr(L"CtrlRavenquill|Note");
  for (Entry& e : entries_) {
    // A tab is renamed only while it still shows the old language's default title, which
    // default_title_ holds until the loop ends.
    if (e.text == nullptr || tabs_->tab_text(e.text) != default_title_) continue;
    tabs_->set_tab_text(e.text, fresh);
    if (wxString(e.note.title) == default_title_) e.note.title = fresh.ToStdWstring();
  }
  default_title_ = fresh;
}

void NoteWnd::prepare() {
  // Called from the frame's dialog initialisation: focus goes to the current note, with the caret
  // at its end.
  if (wxTextCtrl* t = text()) {
    t->SetFocus();
    t->SetInsertionPointEnd();
  }
}

void NoteWnd::on_button(wxCommandEvent& e) {
  wxTextCtrl* t = text();
  switch (e.GetId()) {
    case wxID_CLOSE: Close(); break;
    case wxID_CUT:
      if (t) cut(t);
      break;
    case wxID_COPY:
      if (t) copy(t);
      break;
    case wxID_PASTE:
      if (t) paste(t);
      break;
    case wxID_SAVE: save(); break;
    // Other ids go on to other handlers.
    default: e.Skip(); break;
  }
}

// The buttons and the context menu go through the toolkit's clipboard, which is also what decides
// whether Paste is enabled.
bool NoteWnd::copy(wxTextCtrl* t) {
  const wxString selected = t->GetStringSelection();
  // With nothing selected, or with a clipboard that cannot be opened, nothing is copied and the
  // result is false.
  if (selected.empty() || !wxTheClipboard->Open()) return false;
  const bool done = wxTheClipboard->SetData(new wxTextDataObject(selected));
  wxTheClipboard->Close();
  // Paste becomes usable at once rather than at the next timer tick.
  check_clipboard();
  return done;
}

void NoteWnd::cut(wxTextCtrl* t) {
  long from = 0, to = 0;
  t->GetSelection(&from, &to);
  // The text is removed only after it has reached the clipboard, so a failed copy loses nothing.
  if (from == to || !copy(t)) return;
  t->Remove(from, to);
  t->MarkDirty();
  save_->Enable();
}

void NoteWnd::paste(wxTextCtrl* t) {
  if (!wxTheClipboard->Open()) return;
  wxTextDataObject data;
  // Only Unicode text is taken from the clipboard.
  const bool got = wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data);
  wxTheClipboard->Close();
  if (!got) return;
  wxString text = data.GetText();
  // Line ends are brought to LF, the form the text control holds.
  text.Replace(wxT("\r\n"), wxT("\n"));
  long from = 0, to = 0;
  t->GetSelection(&from, &to);
  // A selection is replaced by the pasted text.
  if (from != to) t->Remove(from, to);
  t->WriteText(text);
  t->MarkDirty();
  save_->Enable();
}

void NoteWnd::on_close(wxCloseEvent&) {
  // Notes are stored before the pair closes, so edits are kept whenever the user is signed in.
  store_notes();
  detach();
  // The frame closes the pair; this window goes with it.
  wxCloseEvent close(wxEVT_CLOSE_WINDOW, frame_->GetId());
  close.SetEventObject(frame_);
  frame_->GetEventHandler()->ProcessEvent(close);
}

void NoteWnd::check_clipboard() {
  if (checking_clipboard_ || wxTheClipboard == nullptr) return;
  // Asking the clipboard runs a nested loop on X: no second question meanwhile.
  checking_clipboard_ = true;
  const bool text = wxTheClipboard->IsSupported(wxDF_UNICODETEXT) || wxTheClipboard->IsSupported(wxDF_TEXT);
  checking_clipboard_ = false;
  // Enable is called only on a change, so the timer's regular checks do not keep touching the
  // button.
  if (paste_ && paste_->IsEnabled() != text) paste_->Enable(text);
}

void NoteWnd::fill_context_menu(wxMenu& menu) {
  menu.Append(wxID_UNDO, tr(L"NoteWnd|&Undo"));
  menu.AppendSeparator();
  menu.Append(wxID_CUT, tr(L"NoteWnd|Cu&t"));
  menu.Append(wxID_COPY, tr(L"NoteWnd|&Copy"));
  menu.Append(wxID_PASTE, tr(L"NoteWnd|&Paste"));
  menu.Append(wxID_CLEAR, tr(L"NoteWnd|&Delete"));
  menu.AppendSeparator();
  menu.Append(wxID_SELECTALL, tr(L"NoteWnd|Select &All"));
}

void NoteWnd::on_context_menu(wxContextMenuEvent& e) {
  // The menu is only for text controls; the event from any other window is dropped.
  auto* t = dynamic_cast<wxTextCtrl*>(e.GetEventObject());
  if (t == nullptr) return;
  wxMenu menu;
  fill_context_menu(menu);
  long from = 0, to = 0;
  t->GetSelection(&from, &to);
  menu.Enable(wxID_UNDO, t->CanUndo());
  menu.Enable(wxID_CLEAR, from != to && t->IsEditable());
  menu.Enable(wxID_SELECTALL, !t->IsEmpty());
  menu.Enable(wxID_CUT, t->CanCut());
  menu.Enable(wxID_COPY, t->CanCopy());
  // Paste follows the clipboard check behind the Paste button, and it also needs an editable text.
  menu.Enable(wxID_PASTE, paste_->IsEnabled() && t->IsEditable());
  // A default position, as a menu opened from the keyboard brings, is passed on unchanged; a mouse
  // position is converted to the text's coordinates.
  const wxPoint at = e.GetPosition() == wxDefaultPosition ? wxDefaultPosition : t->ScreenToClient(e.GetPosition());
  t->PopupMenu(&menu, at);
}

}  // namespace Tray_Windows
