#pragma once
// The tray icon for panels that list StatusNotifierItem objects on the session bus instead of
// embedding X windows: the item (picture, tooltip, status, activation) and its menu, registered
// with the bus's StatusNotifierWatcher for as long as one runs.
#include <gio/gio.h>
#include <wx/image.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tray/app/gui/dbus_menu.h"

namespace Tray_GUI {

class StatusNotifierItem {
public:
  struct handlers_t {
    std::function<void()> activate;            // primary click
    std::function<void()> secondary_activate;  // middle click
    std::function<void()> context_menu;        // for panels that do not draw the exported menu
    // true: the watcher took the item; false: no watcher has it (none runs or it refused).
    std::function<void(bool)> shown_changed;
  };

  // Null without a session bus. The item waits for a watcher when none runs yet (a panel that
  // starts after the program).
  static std::unique_ptr<StatusNotifierItem> start(const std::string& id, DbusMenu::source_t menu,
                                                   DbusMenu::clicked_t clicked, handlers_t handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  const std::string& bus_name() const { return bus_name_; }
  bool shown() const { return shown_; }
  // Whether a watcher owned its name when the item started: the panel is expected to take it.
  bool watcher_at_start() const { return watcher_at_start_; }

  // The state as the panel shows it; each emits its change signal only when the value changed.
  void set_icon(const wxImage& picture);
  void set_title(const std::string& title);
  void set_tooltip(const std::string& text);
  void set_status(const char* status);  // "Active", "Passive" or "NeedsAttention"
  void menu_changed() { menu_.refresh(); }

  // A picture as the protocol carries it: width, height, ARGB32 pixels in network byte order.
  struct pixmap_t {
    int width = 0, height = 0;
    std::vector<unsigned char> argb;
  };
  static pixmap_t pixmap_of(const wxImage& picture);

private:
  StatusNotifierItem(GDBusConnection* connection, const std::string& id, DbusMenu::source_t menu,
                     DbusMenu::clicked_t clicked, handlers_t handlers);
  void try_register();
  void set_shown(bool shown);
  void emit(const char* signal, GVariant* parameters = nullptr);
  GVariant* pixmaps() const;

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer self);

  GDBusConnection* connection_;
  GCancellable* cancellable_;
  std::string id_, bus_name_, title_, tooltip_, status_ = "Active";
  std::vector<pixmap_t> pixmaps_;
  handlers_t handlers_;
  DbusMenu menu_;
  guint registration_ = 0, own_id_ = 0, watch_id_ = 0;
  bool name_owned_ = false, watcher_present_ = false, shown_ = false, watcher_at_start_ = false;
};

}  // namespace Tray_GUI
