#pragma once
// A menu of descriptors exported on D-Bus for panels that draw the menu themselves
// (com.canonical.dbusmenu, version 3). The entries are read again from the source whenever a
// panel asks for the layout or is about to show the menu; a change bumps the revision.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "tray/app/tray_menu_model.h"

namespace Tray_GUI {

class DbusMenu {
public:
  using source_t = std::function<std::vector<Tray_App::menu_item_t>()>;
  // A chosen entry: its command id and the check state a click gives it.
  using clicked_t = std::function<void(int command, bool checked)>;

  DbusMenu(GDBusConnection* connection, const char* path, source_t source, clicked_t clicked);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  bool exported() const { return registration_ != 0; }
  // Reads the entries again and tells the panels what changed; true when anything did.
  bool refresh();

  // A descriptor's label in dbusmenu's form: '_' marks the access key, a literal '_' is doubled.
  static std::string label_of(const Tray_App::menu_item_t& item);

private:
  struct node_t {
    Tray_App::menu_item_t item;  // without children
    std::vector<int> children;   // node ids
  };

  enum change_t { None, Properties, Layout };
  // Rebuilds the nodes; `changed` gets the entries whose properties alone changed.
  change_t rebuild(std::vector<int>& changed);
  void add_nodes(const std::vector<Tray_App::menu_item_t>& items, int parent);
  GVariant* properties_of(int id, const char* const* names) const;
  GVariant* layout_of(int id, int depth, const char* const* names) const;
  bool valid(int id) const { return id >= 0 && id < static_cast<int>(nodes_.size()); }
  void clicked(int id);

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self);

  GDBusConnection* connection_;
  std::string path_;
  source_t source_;
  clicked_t clicked_;
  guint registration_ = 0;
  std::vector<node_t> nodes_;  // node 0 is the root
  guint revision_ = 1;
};

}  // namespace Tray_GUI
