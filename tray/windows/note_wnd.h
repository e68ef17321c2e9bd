#pragma once
// The notes window: a borderless, always-on-top skinned window in two top-level windows. The outer
// `NoteFrame` shows only the skin (with per-pixel alpha where the X server composites, else shaped
// by the skin) and moves and resizes with the mouse; the content window `NoteWnd` floats on it 10
// pixels inside its edges with the title, the buttons and the note's text.
//
// The notes themselves belong to the sync controller (g_controller); the window loads them when it
// is built and when a sync changed them, and hands them back on Save and on its close button.
#include <wx/bitmap.h>
#include <wx/bmpbuttn.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/region.h>
#include <wx/timer.h>

#include <functional>
#include <utility>
#include <vector>

#include "tray/app/ctrl_ravenquill.h"
#include "tray/app/sync_state.h"

class wxStaticLine;
class wxMenu;
class wxTextCtrl;

namespace Tray_Windows {

class TabCtrl;
class NoteWnd;

enum NoteWndIds : int {
  ID_NOTE_TITLE = 10032,
  ID_NOTE_LINE = 5105,
  ID_NOTE_SETTLE_TIMER = 100,
};

// The nine "NOTE_WND" frame pieces and the skin composed from them for one size.
class NoteSkin {
public:
  static NoteSkin& get();  // created on first use, kept until the process ends

  bool complete() const { return complete_; }
  void set_size(const wxSize& size);
  wxSize size() const { return size_; }
  // The composed skin for the target size; invalid while the skin is incomplete or the size empty.
  const wxImage& image();
  const wxBitmap& bitmap();
  // The composed skin without its black pixels; empty without a composed skin.
  wxRegion region();
  // The size of the bottom-right piece (the resize grip); 0 x 0 while incomplete.
  wxSize grip_size() const;

  // Composes the nine pieces (top-left, top-center, ..., bottom-right) for a size.
  static wxImage compose(const std::vector<wxImage>& pieces, const wxSize& size);

private:
  NoteSkin();
  std::vector<wxImage> pieces_;
  bool complete_ = false;
  wxSize size_;
  wxSize composed_size_;
  wxImage image_;
  wxBitmap bitmap_;
};

class NoteFrame : public wxFrame, public Tray_App::CtrlSyncState_CallbBack {
public:
  NoteFrame(const wxString& title, const wxSize& size);
  ~NoteFrame() override;

  // The program's "close notes window" (stores the position and destroys the frame); without one
  // the frame destroys itself.
  std::function<void()> on_close;

  bool Show(bool show = true) override;
  bool Destroy() override;
  void state_changed() override;

  NoteWnd* content() const { return content_; }
  // The resize grip in frame coordinates; empty while the skin is incomplete.
  wxRect grip() const { return grip_; }
  bool per_pixel_alpha() const { return alpha_; }
  bool settling() const { return settle_timer_.IsRunning(); }

  // Mouse handling for the frame and the windows that pass their events on (`from` received it).
  void mouse_event(wxMouseEvent& e, wxWindow* from);
  void set_cursor_event(wxSetCursorEvent& e, wxWindow* from);
  // Keeps the content window and the skin with the frame's current rectangle.
  void follow_frame();

private:
  void skin_update(const wxSize& size);
  void on_init_dialog(wxInitDialogEvent& e);
  void on_close_event(wxCloseEvent& e);
  void on_move(wxMoveEvent& e);
  void on_size(wxSizeEvent& e);
  void on_timer(wxTimerEvent& e);
  void on_paint(wxPaintEvent& e);
  // The mouse position in frame coordinates.
  wxPoint frame_point() const;

  NoteWnd* content_ = nullptr;
  wxRect grip_;
  bool resize_mode_ = false;
  bool dragging_ = false;
  wxPoint drag_offset_;
  wxTimer settle_timer_;
  bool settled_ = false;
  bool alpha_ = false;
  bool detached_ = false;
  wxSize applied_size_;
};

class NoteWnd : public wxFrame, public Tray_App::NotesRefreshObserver {
public:
  NoteWnd(NoteFrame* frame, const wxString& title, const wxPoint& pos, const wxSize& size);
  ~NoteWnd() override;

  void refresh() override;
  void store_notes();
  // Told what the window did, for the program's report: "changed" when the text changed,
  // "refreshed" after the notes were reloaded.
  std::function<void(const wxString& what)> on_event;
  // Focus on the note's text with the caret at its end (the frame's init-dialog).
  void prepare();
  // Leaves the controller's observers and stops watching the clipboard.
  void detach();
  // Saves the changed notes, as the Save button and Ctrl+S do; false when there was nothing to save.
  bool save();
  // After a language switch: the title, the button tips and every tab that still has the
  // default note title take the texts of the new language.
  void retranslate();

  struct Entry {
    Tray_App::Note note;
    wxTextCtrl* text = nullptr;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  // The text control of the selected page.
  wxTextCtrl* text() const;
  TabCtrl* tabs() const { return tabs_; }
  wxWindow* title_window() const { return title_; }
  wxBitmapButton* close_button() const { return close_; }
  wxBitmapButton* cut_button() const { return cut_; }
  wxBitmapButton* copy_button() const { return copy_; }
  wxBitmapButton* paste_button() const { return paste_; }
  wxBitmapButton* save_button() const { return save_; }

  // Paints the part of the skin that lies behind window `w` (this window or one of its children).
  void paint_skin(wxDC& dc, wxWindow* w);
  // Enables the paste button exactly when the clipboard holds text.
  void check_clipboard();
  // Cut, copy and paste on a note's text through the toolkit's clipboard.
  bool copy(wxTextCtrl* t);
  void cut(wxTextCtrl* t);
  void paste(wxTextCtrl* t);

  // Note text in the window uses "\n"; stored notes use "\r\n" like every other computer's.
  static wxString shown_text(const std::wstring& content);
  static std::wstring stored_text(const wxString& shown);
  // The entries of the note text's context menu, translated.
  static void fill_context_menu(wxMenu& menu);

private:
  wxTextCtrl* new_text(const Tray_App::Note& note);
  void pass_mouse_on(wxWindow* w);
  void on_close(wxCloseEvent& e);
  void on_paint(wxPaintEvent& e);
  void on_button(wxCommandEvent& e);
  void on_context_menu(wxContextMenuEvent& e);
  void on_char_hook(wxKeyEvent& e);

  NoteFrame* frame_;
  // The default note title in the language the tabs were labelled in.
  wxString default_title_;
  std::vector<std::pair<wxBitmapButton*, const wchar_t*>> tip_keys_;
  wxWindow* title_ = nullptr;
  wxBitmapButton* close_ = nullptr;
  wxBitmapButton* cut_ = nullptr;
  wxBitmapButton* copy_ = nullptr;
  wxBitmapButton* paste_ = nullptr;
  wxStaticLine* line_ = nullptr;
  wxBitmapButton* save_ = nullptr;
  TabCtrl* tabs_ = nullptr;
  std::vector<Entry> entries_;
  wxTimer clipboard_timer_;  // the clipboard offers no change notice: it is looked at regularly
  bool checking_clipboard_ = false;
  bool observing_ = false;
};

}  // namespace Tray_Windows
