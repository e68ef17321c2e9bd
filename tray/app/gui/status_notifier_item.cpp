/*
 * Publishes the tray icon as a StatusNotifierItem on the session bus. start() opens the bus and
 * checks for a watcher; the constructor then exports the item object and its DbusMenu, owns a
 * per-process bus name and watches the watcher's name. Registration with the watcher happens in
 * try_register() only once the name is owned and a watcher is present. on_registered() turns the
 * reply into set_shown(), which reports through handlers_.shown_changed. The setters cache what
 * the panel shows and emit a change signal only when a value differs; panels read the cached state
 * back through on_property(), and clicks arrive through on_method().
 */
#include "tray/app/gui/status_notifier_item.h"

#include <unistd.h>

#include <cstring>

namespace Tray_GUI {

namespace {

// The well-known name panels own while they collect items; it is also used as the watcher's
// interface name in try_register().
const char kWatcher[] = "org.kde.StatusNotifierWatcher";
const char kItemPath[] = "/StatusNotifierItem";
const char kMenuPath[] = "/MenuBar";
const char kInterface[] = "org.kde.StatusNotifierItem";

// Parsed once by node_info(); interfaces[0] of the result is the interface the constructor
// registers, so this must stay the only interface in the node.
const char kIntrospection[] =
    "<node>"
    " <interface name='org.kde.StatusNotifierItem'>"
    "  <property name='Category' type='s' access='read'/>"
    "  <property name='Id' type='s' access='read'/>"
    "  <property name='Title' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='WindowId' type='i' access='read'/>"
    "  <property name='IconThemePath' type='s' access='read'/>"
    "  <property name='IconName' type='s' access='read'/>"
    "  <property name='IconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='OverlayIconName' type='s' access='read'/>"
    "  <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='AttentionIconName' type='s' access='read'/>"
    "  <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='AttentionMovieName' type='s' access='read'/>"
    "  <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "  <property name='ItemIsMenu' type='b' access='read'/>"
    "  <property name='Menu' type='o' access='read'/>"
    "  <method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "  <method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "  <method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "  <method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>"
    "  <signal name='NewTitle'/>"
    "  <signal name='NewIcon'/>"
    "  <signal name='NewAttentionIcon'/>"
    "  <signal name='NewOverlayIcon'/>"
    "  <signal name='NewToolTip'/>"
    "  <signal name='NewStatus'><arg name='status' type='s'/></signal>"
    " </interface>"
    "</node>";

// Parsed on the first call and kept for the whole process; a parse failure leaves null, and
// start() then creates no item.
GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// Empty a(iiay) array for the overlay, attention and tooltip pictures the item never supplies.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Asks the bus daemon synchronously, waiting at most 2000 ms, whether anything owns the watcher
// name.
bool watcher_runs(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // No reply (timeout, error or no daemon) counts as no watcher.
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

// Converts to the protocol's pixel layout: four bytes per pixel in the order alpha, red, green,
// blue, row by row; a 16x16 picture gives 1024 bytes. An invalid picture gives width 0, height 0
// and no bytes.
StatusNotifierItem::pixmap_t StatusNotifierItem::pixmap_of(const wxImage& picture) {
  pixmap_t p;
  if (!picture.IsOk()) return p;
  p.width = picture.GetWidth();
  p.height = picture.GetHeight();
  p.argb.reserve(static_cast<size_t>(p.width) * p.height * 4);
  const bool alpha = picture.HasAlpha();
  const bool mask = picture.HasMask();
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // Without an alpha channel every pixel starts fully opaque.
      unsigned char a = alpha ? picture.GetAlpha(x, y) : 255;
      const unsigned char r = picture.GetRed(x, y), g = picture.GetGreen(x, y), b = picture.GetBlue(x, y);
      // Pixels matching the mask colour become fully transparent, even when the image also has an
      // alpha channel.
      if (mask && r == picture.GetMaskRed() && g == picture.GetMaskGreen() && b == picture.GetMaskBlue()) a = 0;
      p.argb.push_back(a);
      p.argb.push_back(r);
      p.argb.push_back(g);
      p.argb.push_back(b);
    }
  }
  return p;
}

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::start(const std::string& id, DbusMenu::source_t menu,
                                                              DbusMenu::clicked_t clicked, handlers_t handlers) {
  // Without a session bus there is no item, and the caller keeps only its own icon.
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (connection == nullptr) return nullptr;
  std::unique_ptr<StatusNotifierItem> item;
  // Checked before the item exists, so watcher_at_start_ reflects the bus at start-up rather than
  // the later asynchronous watch callbacks.
  const bool watcher = watcher_runs(connection);
  if (node_info() != nullptr)
    item.reset(new StatusNotifierItem(connection, id, std::move(menu), std::move(clicked), std::move(handlers)));
  // The constructor takes its own reference, so the one returned by g_bus_get_sync is released
  // here.
  g_object_unref(connection);
  // An item whose object could not be exported is useless: the caller gets null, as if there were
  // no bus.
  if (item && item->registration_ == 0) item.reset();
  if (item) item->watcher_at_start_ = watcher;
  return item;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* connection, const std::string& id, DbusMenu::source_t menu,
                                       DbusMenu::clicked_t clicked, handlers_t handlers)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      cancellable_(g_cancellable_new()),
      id_(id),
      bus_name_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"),
      handlers_(std::move(handlers)),
      menu_(connection, kMenuPath, std::move(menu), std::move(clicked)) {
  // Static because GDBus keeps the vtable pointer for as long as the object stays registered;
  // set_property is null, so all properties are read-only.
  static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::on_method, &StatusNotifierItem::on_property,
                                              nullptr, {}};
  // this is the user data handed to on_method and on_property; the destructor unregisters before
  // the object goes away.
  registration_ = g_dbus_connection_register_object(connection_, kItemPath, node_info()->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
  // Without the item object or the menu exported, no bus name is owned, so try_register() never
  // finds both conditions true.
  if (registration_ == 0 || !menu_.exported()) return;
  own_id_ = g_bus_own_name_on_connection(
      connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        // Name acquired: registration may now proceed, provided a watcher is present too.
        auto* self = static_cast<StatusNotifierItem*>(data);
        self->name_owned_ = true;
        self->try_register();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        // Name lost (or never obtained): the watcher can no longer reach the item, so it counts as
        // not shown.
        auto* self = static_cast<StatusNotifierItem*>(data);
        self->name_owned_ = false;
        self->set_shown(false);
      },
      this, nullptr);
  // Registers once the name is ours and each time a watcher appears (the first one included): a
  // panel that restarts brings a new watcher; while none runs the program shows its other icon.
  watch_id_ = g_bus_watch_name_on_connection(
      connection_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // Called for the first watcher and again after each restart, so the item re-registers with
        // every new watcher.
        auto* self = static_cast<StatusNotifierItem*>(data);
        self->watcher_present_ = true;
        self->try_register();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        // Watcher gone: the handler hears false, so the caller can fall back to its other icon.
        auto* self = static_cast<StatusNotifierItem*>(data);
        self->watcher_present_ = false;
        self->set_shown(false);
      },
      this, nullptr);
}

// The cancel comes first so a registration still in flight completes as cancelled and
// on_registered leaves the freed object alone.
StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(cancellable_);
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (own_id_ != 0) g_bus_unown_name(own_id_);
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
  g_object_unref(cancellable_);
  g_object_unref(connection_);
}

void StatusNotifierItem::try_register() {
  // Both conditions are needed: the watcher registers the item by its bus name, and that name must
  // already be ours.
  if (!name_owned_ || !watcher_present_) return;
  // Asynchronous, with a 5000 ms timeout and the item's cancellable; the reply comes back through
  // on_registered.
  g_dbus_connection_call(connection_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
                         &StatusNotifierItem::on_registered, this);
}

void StatusNotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // Cancelled only by the destructor, so data is no longer a live item and must not be used.
  if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;  // the item is gone
  }
  auto* self = static_cast<StatusNotifierItem*>(data);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) g_error_free(error);
  // The watcher may have vanished while the call was pending; a late success then still counts as
  // not shown.
  self->set_shown(reply != nullptr && self->watcher_present_);
}

// Notifies shown_changed on each change of shown_, and also on each false repeated while false.
void StatusNotifierItem::set_shown(bool shown) {
  if (shown == shown_) {
    // shown_ starts false, so without this a first refusal would never reach the handler and the
    // caller could keep waiting for the panel. Later repeated falses are reported as well.
    if (!shown && handlers_.shown_changed) handlers_.shown_changed(false);  // a refusal at the first try
    return;
  }
  shown_ = shown;
  if (handlers_.shown_changed) handlers_.shown_changed(shown);
}

// A null destination broadcasts the signal; panels then re-read the matching property.
void StatusNotifierItem::emit(const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kInterface, signal, parameters, nullptr);
}

// Builds the a(iiay) value for IconPixmap; g_variant_new_fixed_array copies the bytes, so the
// returned value does not depend on pixmaps_ staying unchanged.
GVariant* StatusNotifierItem::pixmaps() const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps_) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

// Stores the picture at its own size and at double size, then emits NewIcon only if the pixel
// bytes changed. An invalid picture clears the icon.
void StatusNotifierItem::set_icon(const wxImage& picture) {
  std::vector<pixmap_t> next;
  if (picture.IsOk()) {
    next.push_back(pixmap_of(picture));
    // Panels draw at 22 to 32 pixels: a doubled copy keeps the picture sharp there.
    next.push_back(pixmap_of(picture.Scale(picture.GetWidth() * 2, picture.GetHeight() * 2, wxIMAGE_QUALITY_NEAREST)));
  }
  // Compares only the pixel bytes, so a redraw with the same picture (such as the tooltip timer's
  // repeated icon) sends no signal.
  bool same = next.size() == pixmaps_.size();
  for (size_t i = 0; same && i < next.size(); ++i) same = next[i].argb == pixmaps_[i].argb;
  if (same) return;
  pixmaps_ = std::move(next);
  emit("NewIcon");
}

void StatusNotifierItem::set_title(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  emit("NewTitle");
}

void StatusNotifierItem::set_tooltip(const std::string& text) {
  if (text == tooltip_) return;
  tooltip_ = text;
  emit("NewToolTip");
}

// status_ is a std::string, so == compares the text, not the pointer.
void StatusNotifierItem::set_status(const char* status) {
  if (status_ == status) return;
  status_ = status;
  emit("NewStatus", g_variant_new("(s)", status));
}

void StatusNotifierItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                   GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  // data is the item pointer given at registration.
  auto* self = static_cast<StatusNotifierItem*>(data);
  // Answered first: what the click opens may run a dialog of its own.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const handlers_t& h = self->handlers_;
  // Unset handlers are skipped, and unknown methods get only the empty reply already sent.
  if (std::strcmp(method, "Activate") == 0 && h.activate) h.activate();
  else if (std::strcmp(method, "SecondaryActivate") == 0 && h.secondary_activate) h.secondary_activate();
  else if (std::strcmp(method, "ContextMenu") == 0 && h.context_menu) h.context_menu();
  // Scroll: nothing to scroll through.
}

// Answers from the cached state, so each value matches the last change signal the setters sent.
GVariant* StatusNotifierItem::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                          const gchar* name, GError**, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string n(name);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(self->id_.c_str());
  if (n == "Title") return g_variant_new_string(self->title_.c_str());
  if (n == "Status") return g_variant_new_string(self->status_.c_str());
  // 0: the item names no window.
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconPixmap") return self->pixmaps();
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
  // The protocol's tooltip is (icon name, icon pixmaps, title, description); the text goes in the
  // title slot, and the icon and description are left empty.
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->tooltip_.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName: the pictures
  // are pixmaps, not themed names.
  return g_variant_new_string("");
}

}  // namespace Tray_GUI
