/*
 * Exports the tray menu over D-Bus in the dbusmenu interface. The entries from source_ are
 * flattened into nodes_, whose index is the id the panel sees, with node 0 as an empty root.
 * rebuild compares the new nodes with the previous ones to decide whether the panel needs a whole
 * new layout (revision bump and LayoutUpdated) or only new properties for some entries
 * (ItemsPropertiesUpdated). on_method answers the panel's calls from nodes_, refreshing first on
 * GetLayout of the root and on AboutToShow, and passes clicks to clicked_ with the entry's command
 * id after the D-Bus reply has been sent.
 */
#include "tray/app/gui/dbus_menu.h"

#include <cstring>

#include "core/common/text.h"

namespace Tray_GUI {

using Tray_App::menu_item_t;

namespace {

// Introspection data for the exported interface; node_info parses it once, and the constructor
// registers its first interface.
const char kIntrospection[] =
    "<node>"
    " <interface name='com.canonical.dbusmenu'>"
    "  <property name='Version' type='u' access='read'/>"
    "  <property name='TextDirection' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='IconThemePath' type='as' access='read'/>"
    "  <method name='GetLayout'>"
    "   <arg type='i' name='parentId' direction='in'/>"
    "   <arg type='i' name='recursionDepth' direction='in'/>"
    "   <arg type='as' name='propertyNames' direction='in'/>"
    "   <arg type='u' name='revision' direction='out'/>"
    "   <arg type='(ia{sv}av)' name='layout' direction='out'/>"
    "  </method>"
    "  <method name='GetGroupProperties'>"
    "   <arg type='ai' name='ids' direction='in'/>"
    "   <arg type='as' name='propertyNames' direction='in'/>"
    "   <arg type='a(ia{sv})' name='properties' direction='out'/>"
    "  </method>"
    "  <method name='GetProperty'>"
    "   <arg type='i' name='id' direction='in'/>"
    "   <arg type='s' name='name' direction='in'/>"
    "   <arg type='v' name='value' direction='out'/>"
    "  </method>"
    "  <method name='Event'>"
    "   <arg type='i' name='id' direction='in'/>"
    "   <arg type='s' name='eventId' direction='in'/>"
    "   <arg type='v' name='data' direction='in'/>"
    "   <arg type='u' name='timestamp' direction='in'/>"
    "  </method>"
    "  <method name='EventGroup'>"
    "   <arg type='a(isvu)' name='events' direction='in'/>"
    "   <arg type='ai' name='idErrors' direction='out'/>"
    "  </method>"
    "  <method name='AboutToShow'>"
    "   <arg type='i' name='id' direction='in'/>"
    "   <arg type='b' name='needUpdate' direction='out'/>"
    "  </method>"
    "  <method name='AboutToShowGroup'>"
    "   <arg type='ai' name='ids' direction='in'/>"
    "   <arg type='ai' name='updatesNeeded' direction='out'/>"
    "   <arg type='ai' name='idErrors' direction='out'/>"
    "  </method>"
    "  <signal name='ItemsPropertiesUpdated'>"
    "   <arg type='a(ia{sv})' name='updatedProps'/>"
    "   <arg type='a(ias)' name='removedProps'/>"
    "  </signal>"
    "  <signal name='LayoutUpdated'>"
    "   <arg type='u' name='revision'/>"
    "   <arg type='i' name='parent'/>"
    "  </signal>"
    "  <signal name='ItemActivationRequested'>"
    "   <arg type='i' name='id'/>"
    "   <arg type='u' name='timestamp'/>"
    "  </signal>"
    " </interface>"
    "</node>";

GDBusNodeInfo* node_info() {
  // Parsed on the first call and kept for the program's life; if parsing fails it stays null and
  // the constructor skips registration.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

bool wanted(const char* const* names, const char* name) {
  // A null or empty list of names from the panel means every property is wanted.
  if (names == nullptr || names[0] == nullptr) return true;  // none named: all of them
  for (; *names; ++names)
    if (std::strcmp(*names, name) == 0) return true;
  return false;
}

bool is_bookmark(const menu_item_t& item) {
  // Id 0 or an id in the bookmark range marks a label taken from a bookmark title, whose
  // ampersands label_of keeps as written.
  return item.id == 0 || (item.id >= Tray_App::ID_FIRST_BOOKMARK && item.id <= Tray_App::ID_LAST_BOOKMARK);
}

// Everything a panel draws of an entry, to see whether a rebuild changed it.
std::string fingerprint(const menu_item_t& item) {
  // The bools print as 0 or 1, so an enabled, checked entry with id 7 and label Sync gives
  // "<kind>:7:11:Sync"; any change in these fields or the label changes the string.
  return std::to_string(item.kind) + ':' + std::to_string(item.id) + ':' + std::to_string(item.enabled) +
         std::to_string(item.checked) + ':' + Core_Common::wide_to_utf8(item.label);
}

}  // namespace

std::string DbusMenu::label_of(const menu_item_t& item) {
  const std::string text = Core_Common::wide_to_utf8(item.label);
  std::string out;
  // Works on the UTF-8 bytes; multibyte characters pass through unchanged because '_' and '&'
  // never occur inside them.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // A literal underscore is doubled so the panel does not read it as an access-key mark.
      out += "__";
    } else if (c == '&' && !is_bookmark(item)) {
      // A command's "&x" marks its access key and "&&" is a literal ampersand.
      if (i + 1 < text.size() && text[i + 1] == '&') {
        // "&&" becomes one '&' and the second is skipped: "Save && Quit" gives "Save & Quit".
        out += '&';
        ++i;
      } else {
        // A single '&' becomes the access-key mark: "&Options" gives "_Options". A bookmark titled
        // "A&B" never reaches this branch and stays "A&B".
        out += '_';
      }
    } else {
      out += c;
    }
  }
  return out;
}

// Takes a reference on the connection for the object's lifetime; the destructor releases it.
DbusMenu::DbusMenu(GDBusConnection* connection, const char* path, source_t source, clicked_t clicked)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      path_(path),
      source_(std::move(source)),
      clicked_(std::move(clicked)) {
  std::vector<int> ignored;
  // The nodes are built before registration, so the first GetLayout finds entries; the changed
  // list is discarded because no panel has seen the menu yet.
  rebuild(ignored);
  // Static because GDBus uses the table after registration; the set-property slot is null, so the
  // properties are read-only.
  static const GDBusInterfaceVTable vtable = {&DbusMenu::on_method, &DbusMenu::on_property, nullptr, {}};
  // If the XML did not parse or registration fails, registration_ stays 0: exported() is false,
  // and refresh still rebuilds but emits no signals.
  if (node_info() != nullptr)
    registration_ = g_dbus_connection_register_object(connection_, path_.c_str(), node_info()->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
}

DbusMenu::~DbusMenu() {
  // Unregisters only when registration succeeded, then drops the reference taken in the
  // constructor.
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
  g_object_unref(connection_);
}

void DbusMenu::add_nodes(const std::vector<menu_item_t>& items, int parent) {
  for (const auto& item : items) {
    // Ids follow depth-first preorder, each entry before its children: items A (with child A1) and
    // B give root 0, A 1, A1 2, B 3.
    const int id = static_cast<int>(nodes_.size());
    node_t node;
    node.item = item;
    // Children are kept only as node ids, so the copy drops its nested items.
    node.item.children.clear();
    nodes_.push_back(std::move(node));
    // Indexed again rather than through a reference held across the push_back above, which may
    // have moved the vector's storage.
    nodes_[static_cast<size_t>(parent)].children.push_back(id);
    add_nodes(item.children, id);
  }
}

DbusMenu::change_t DbusMenu::rebuild(std::vector<int>& changed) {
  std::vector<node_t> before;
  // The old nodes are kept for comparison, and nodes_ starts over with an empty root at index 0.
  before.swap(nodes_);
  nodes_.push_back(node_t{});
  // A missing source gives a menu with only the root.
  add_nodes(source_ ? source_() : std::vector<menu_item_t>(), 0);
  // A different node count means entries came or went, so the whole layout must be sent again.
  if (before.size() != nodes_.size()) return Layout;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const menu_item_t &was = before[i].item, &now = nodes_[i].item;
    // A changed tree shape, kind or command id also needs a new layout; with all of these equal,
    // the panel can update entries in place.
    if (before[i].children != nodes_[i].children || was.kind != now.kind || was.id != now.id) return Layout;
    // Entries are checked in id order, so changed lists ids in ascending order.
    if (fingerprint(was) != fingerprint(now)) changed.push_back(static_cast<int>(i));
  }
  return changed.empty() ? None : Properties;
}

bool DbusMenu::refresh() {
  std::vector<int> changed;
  const change_t change = rebuild(changed);
  // With nothing registered, the result only says whether anything changed.
  if (change == None || registration_ == 0) return change != None;
  if (change == Layout) {
    // The new revision tells the panel that its cached layout is old; parent 0 asks it to read the
    // whole menu again.
    ++revision_;
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), "com.canonical.dbusmenu", "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
    return true;
  }
  // Only labels, enabled or check states changed: the panel updates those entries in place.
  GVariantBuilder updated, removed;
  // A changed entry is sent with all of its properties, so removed stays empty.
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
  // Null names make properties_of build every property; the "@" form takes over the floating
  // dictionary it returns.
  for (int id : changed) g_variant_builder_add(&updated, "(i@a{sv})", id, properties_of(id, nullptr));
  g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), "com.canonical.dbusmenu",
                                "ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})a(ias))", &updated, &removed), nullptr);
  return true;
}

GVariant* DbusMenu::properties_of(int id, const char* const* names) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // Callers check valid(id) first; the index is not checked here.
  const node_t& node = nodes_[static_cast<size_t>(id)];
  const menu_item_t& item = node.item;
  // The root carries only children-display, which marks it as holding a submenu.
  if (id == 0) {
    if (wanted(names, "children-display")) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }
  // A separator carries only its type.
  if (item.kind == menu_item_t::Separator) {
    if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  if (wanted(names, "label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(label_of(item).c_str()));
  if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
  // Every non-separator entry is reported as visible.
  if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  if (item.kind == menu_item_t::Check) {
    if (wanted(names, "toggle-type")) g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    if (wanted(names, "toggle-state")) g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
  }
  // Entries with children are marked as submenus, like the root.
  if (!node.children.empty() && wanted(names, "children-display"))
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&b);
}

GVariant* DbusMenu::layout_of(int id, int depth, const char* const* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Depth 0 gives the entry with an empty child list, a negative depth stays -1 and means no
  // limit, and a positive depth counts down per level; depth 1 on the root gives its direct
  // entries, each without children.
  if (depth != 0) {
    for (int child : nodes_[static_cast<size_t>(id)].children)
      g_variant_builder_add(&children, "v", layout_of(child, depth < 0 ? -1 : depth - 1, names));
  }
  return g_variant_new("(i@a{sv}av)", id, properties_of(id, names), &children);
}

void DbusMenu::clicked(int id) {
  // The root is not clickable, and the panel's id is checked against the current nodes.
  if (!valid(id) || id == 0) return;
  const menu_item_t& item = nodes_[static_cast<size_t>(id)].item;
  // Clicks on separators, disabled entries and entries that open a submenu do nothing.
  if (item.kind == menu_item_t::Separator || !item.enabled || !nodes_[static_cast<size_t>(id)].children.empty()) return;
  // A check entry reports the state the click turns it to (checked false becomes true); other
  // kinds report false.
  if (clicked_) clicked_(item.id, item.kind == menu_item_t::Check ? !item.checked : false);
}

void DbusMenu::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  // data is the DbusMenu given at registration.
  auto* self = static_cast<DbusMenu*>(data);
  if (std::strcmp(method, "GetLayout") == 0) {
    gint32 parent = 0, depth = -1;
    const gchar** names = nullptr;
    // "^a&s" gives a null-terminated array whose strings point into parameters, so only the array
    // itself is freed with g_free.
    g_variant_get(parameters, "(ii^a&s)", &parent, &depth, &names);
    if (parent == 0) self->refresh();  // the panel is about to draw the whole menu: show it as it is now
    if (!self->valid(parent)) {
      g_free(names);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such entry");
      return;
    }
    GVariant* layout = self->layout_of(parent, depth, names);
    g_free(names);
    // The reply carries the current revision, including any bump made by the refresh above.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, layout));
    return;
  }
  if (std::strcmp(method, "GetGroupProperties") == 0) {
    GVariantIter* ids = nullptr;
    const gchar** names = nullptr;
    // Invalid ids are skipped without being reported.
    g_variant_get(parameters, "(ai^a&s)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id;
    while (g_variant_iter_next(ids, "i", &id))
      if (self->valid(id)) g_variant_builder_add(&b, "(i@a{sv})", id, self->properties_of(id, names));
    g_variant_iter_free(ids);
    g_free(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    return;
  }
  if (std::strcmp(method, "GetProperty") == 0) {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    // A one-name list makes properties_of build only the asked property.
    const char* names[] = {name, nullptr};
    GVariant* value = nullptr;
    if (self->valid(id)) {
      GVariant* all = self->properties_of(id, names);
      // The lookup gives a new reference, or null when the entry lacks that property, such as a
      // label on a separator.
      value = g_variant_lookup_value(all, name, nullptr);
      // Sinks the floating dictionary so the unref frees it.
      g_variant_unref(g_variant_ref_sink(all));
    }
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    // "(v)" takes its own reference to value, so the one from the lookup is dropped here.
    g_variant_unref(value);
    return;
  }
  if (std::strcmp(method, "Event") == 0) {
    gint32 id = 0;
    const gchar* event = nullptr;
    // Data and timestamp are skipped by passing null.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    const bool is_click = std::strcmp(event, "clicked") == 0;
    const bool known = self->valid(id);
    // Answered before the command runs: a command may open a dialog of its own.
    if (!known) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such entry");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Only "clicked" acts; other event ids for valid entries are accepted and ignored.
    if (is_click) self->clicked(id);
    return;
  }
  if (std::strcmp(method, "EventGroup") == 0) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<int> clicks;
    gint32 id;
    const gchar* event;
    GVariant* data;
    guint32 stamp;
    // Each pass gets a new reference to data, which is dropped at the end of the pass.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &stamp)) {
      if (!self->valid(id)) g_variant_builder_add(&errors, "i", id);
      else if (std::strcmp(event, "clicked") == 0) clicks.push_back(id);
      g_variant_unref(data);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // Clicks run after the reply, as in Event, in the order the panel sent them.
    for (int c : clicks) self->clicked(c);
    return;
  }
  if (std::strcmp(method, "AboutToShow") == 0) {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    // The refresh may emit a signal of its own; the answer is true only when something changed and
    // the id exists.
    const bool changed = self->refresh();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed && self->valid(id)));
    return;
  }
  if (std::strcmp(method, "AboutToShowGroup") == 0) {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai)", &ids);
    // One refresh covers every asked id: when anything changed, each valid id is listed as needing
    // an update.
    const bool changed = self->refresh();
    GVariantBuilder updates, errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (!self->valid(id)) g_variant_builder_add(&errors, "i", id);
      else if (changed) g_variant_builder_add(&updates, "i", id);
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    return;
  }
  // Any other method name is answered with UnknownMethod.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* DbusMenu::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError**, gpointer) {
  // Fixed answers: protocol version 3, a left-to-right menu in normal status, no icon theme paths;
  // an unknown name returns null.
  if (std::strcmp(name, "Version") == 0) return g_variant_new_uint32(3);
  if (std::strcmp(name, "TextDirection") == 0) return g_variant_new_string("ltr");
  if (std::strcmp(name, "Status") == 0) return g_variant_new_string("normal");
  if (std::strcmp(name, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace Tray_GUI
