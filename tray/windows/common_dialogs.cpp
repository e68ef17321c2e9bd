#include "tray/windows/common_dialogs.h"

#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include <gtk/gtk.h>

#include <algorithm>

namespace Tray_Windows {

namespace {

// The free part of the display the window is on (the first one without a window).
wxRect free_area(wxWindow* near) {
  const int index = near ? wxDisplay::GetFromWindow(near) : wxNOT_FOUND;
  return wxDisplay(static_cast<unsigned>(index == wxNOT_FOUND ? 0 : index)).GetClientArea();
}

struct ChooserFit {
  int width, height;                               // the client size that fits
  int area_x, area_y, area_width, area_height;     // the free area
  bool done;
  int tries;
  GtkWindow* window;
  guint idle;                                      // a pending look at the window, or 0
  GdkRectangle asked_at;                           // the frame when it was last corrected
};

void fit_chooser(GtkWindow* window, ChooserFit* fit) {
  if (fit->done) return;
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);  // the next configure event brings its own size back
    return;
  }
  // Its size and the frame the window manager draws round it, asked of the display (the toolkit's
  // own idea of its size lags behind under load); the frame is known once the window manager has
  // framed the window.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return;
  int width = 0, height = 0;
  gdk_window_get_geometry(gdk, nullptr, nullptr, &width, &height);
  GdkRectangle frame{0, 0, width, height};
  gdk_window_get_frame_extents(gdk, &frame);
  // A frame smaller than the window is one drawn for a size being changed: the next configure
  // event brings both as they end up.
  if (frame.width < width || frame.height < height) return;
  const int frame_width = frame.width - width, frame_height = frame.height - height;
  const bool fits = width <= fit->width && height <= fit->height;
  const bool inside = frame.x >= fit->area_x && frame.y >= fit->area_y &&
                      frame.x + frame.width <= fit->area_x + fit->area_width &&
                      frame.y + frame.height <= fit->area_y + fit->area_height;
  // Settled once it fits inside with the frame the window manager drew (until the frame is known
  // its size is not final); a few corrections at most, so that a window manager that places it
  // elsewhere is not fought with.
  if (fits && inside) {
    if (frame_width > 0 || frame_height > 0) fit->done = true;
    return;
  }
  // Events that follow a correction before it has taken effect are not met with another.
  if (fit->tries > 0 && gdk_rectangle_equal(&frame, &fit->asked_at)) return;
  if (++fit->tries > 8) {
    fit->done = true;
    return;
  }
  fit->asked_at = frame;
  if (!fits) gtk_window_resize(window, fit->width, fit->height);
  // Centred with its frame, which gtk_window_move places.
  gtk_window_move(window, fit->area_x + (fit->area_width - std::min(width, fit->width) - frame_width) / 2,
                  fit->area_y + (fit->area_height - std::min(height, fit->height) - frame_height) / 2);
}

// The window is looked at once the events waiting have been handled: a busy program receives
// several configure events at once, and all but the last carry a size the window no longer has
// (acting on each spent the corrections on sizes long gone, and left it partly under the panel).
gboolean fit_chooser_when_idle(gpointer data) {
  auto* fit = static_cast<ChooserFit*>(data);
  fit->idle = 0;
  fit_chooser(fit->window, fit);
  return G_SOURCE_REMOVE;
}

void look_at_chooser_soon(ChooserFit* fit) {
  if (!fit->done && fit->idle == 0) fit->idle = g_idle_add(fit_chooser_when_idle, fit);
}

gboolean on_chooser_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  look_at_chooser_soon(static_cast<ChooserFit*>(data));
  return FALSE;
}

gboolean on_chooser_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) look_at_chooser_soon(static_cast<ChooserFit*>(data));
  return FALSE;
}

// A window without a parent is shown over a parent that is shown, or else on its own.
wxWindow* shown_or_null(wxWindow* parent) { return parent && parent->IsShownOnScreen() ? parent : nullptr; }

}  // namespace

int show_message_box(const wxString& text, const wxString& caption, long style, wxWindow* parent) {
  // The generic box draws the icon; the desktop's dialog leaves it out.
  wxGenericMessageDialog box(shown_or_null(parent), text, caption, style | wxCENTRE);
  switch (box.ShowModal()) {
    case wxID_OK: return wxOK;
    case wxID_YES: return wxYES;
    case wxID_NO: return wxNO;
    default: return wxCANCEL;
  }
}

wxSize fitted_chooser_size(const wxSize& wish, const wxSize& area) {
  return wxSize(std::min(wish.x, area.x * 9 / 10), std::min(wish.y, area.y * 9 / 10));
}

wxString choose_file(wxWindow* parent, const wxString& title, const wxString& default_name, const wxString& wildcard,
                     long style) {
  wxFileDialog dialog(shown_or_null(parent), title, wxEmptyString, default_name, wildcard, style);
  // The chooser picks its size when it is mapped (a remembered one, or one from the font, which
  // may exceed the screen: the window manager then maximizes it). The toolkit does not follow the
  // desktop's chooser's size, so its window is watched directly: until it has a size that fits, it
  // is taken out of the maximized state and given the fitting size in the middle of the free area.
  // A size the user gives it later is left alone.
  const wxRect area = free_area(parent);
  const wxSize size = fitted_chooser_size(wxSize(area.width, area.height), area.GetSize());
  ChooserFit fit{size.x, size.y, area.x, area.y, area.width, area.height, false, 0, nullptr, 0, {0, 0, 0, 0}};
  if (GtkWidget* widget = dialog.GetHandle()) {
    fit.window = GTK_WINDOW(widget);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_chooser_configure), &fit);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_chooser_state), &fit);
  }
  const int answer = dialog.ShowModal();
  if (GtkWidget* widget = dialog.GetHandle()) g_signal_handlers_disconnect_by_data(widget, &fit);
  if (fit.idle != 0) g_source_remove(fit.idle);
  if (answer != wxID_OK) return wxString();
  return dialog.GetPath();
}

}  // namespace Tray_Windows
