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
};

void fit_chooser(GtkWindow* window, ChooserFit* fit, int width, int height) {
  if (fit->done) return;
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);  // the next configure event brings its own size back
    return;
  }
  // The frame the window manager draws round it (known once it has framed the window).
  GdkRectangle frame{0, 0, width, height};
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_get_frame_extents(gdk, &frame);
  const int frame_width = std::max(0, frame.width - width), frame_height = std::max(0, frame.height - height);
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
  if (++fit->tries > 8) {
    fit->done = true;
    return;
  }
  if (!fits) gtk_window_resize(window, fit->width, fit->height);
  // Centred with its frame, which gtk_window_move places.
  gtk_window_move(window, fit->area_x + (fit->area_width - std::min(width, fit->width) - frame_width) / 2,
                  fit->area_y + (fit->area_height - std::min(height, fit->height) - frame_height) / 2);
}

gboolean on_chooser_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
  fit_chooser(GTK_WINDOW(widget), static_cast<ChooserFit*>(data), e->width, e->height);
  return FALSE;
}

gboolean on_chooser_state(GtkWidget* widget, GdkEventWindowState* e, gpointer data) {
  if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    fit_chooser(GTK_WINDOW(widget), static_cast<ChooserFit*>(data), width, height);
  }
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
  ChooserFit fit{size.x, size.y, area.x, area.y, area.width, area.height, false, 0};
  if (GtkWidget* widget = dialog.GetHandle()) {
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_chooser_configure), &fit);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_chooser_state), &fit);
  }
  const int answer = dialog.ShowModal();
  if (GtkWidget* widget = dialog.GetHandle()) g_signal_handlers_disconnect_by_data(widget, &fit);
  if (answer != wxID_OK) return wxString();
  return dialog.GetPath();
}

}  // namespace Tray_Windows
