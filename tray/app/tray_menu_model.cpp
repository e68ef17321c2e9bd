/*
 * Builds the tray menus as plain descriptors. build_bookmarks_menu walks the toolbar and menu
 * folders of a favourites tree with one builder, which hands out bookmark ids in order and appends
 * a matching entry for each, so an id maps to its entry by subtraction. addresses_of reverses that
 * mapping and expands an "Open All" entry to the entries just before it. command_menu lays out the
 * fixed commands from the sign-in state, and panel_menu puts the bookmarks menu in front of them
 * as one sub-menu.
 */
#include "tray/app/tray_menu_model.h"

#include "tray/app/import_messages.h"

#include <cstdlib>

#include "core/bookmarks/url_forms.h"
#include "core/common/text.h"
#include "tray/app/language.h"
#include "tray/app/settings.h"

namespace Tray_App {


namespace {

struct builder_t {
  bookmarks_menu_t& out;
  // Starts one below the first id so that the pre-increment gives the first bookmark
  // ID_FIRST_BOOKMARK; each id handed out has its entry pushed at the same moment, keeping entry i
  // at id ID_FIRST_BOOKMARK + i.
  int next_id = ID_FIRST_BOOKMARK - 1;

  std::vector<menu_item_t> folder_items(const Core_Bookmarks::BookmarkNode& folder, bool sub_folder) {
    std::vector<menu_item_t> items;
    for (const auto& child : folder.children) {
      // Non-folders and empty folders are skipped, and a folder whose sub-tree yields no items is
      // dropped too, so no empty sub-menu appears; folder rows carry id 0 because they are not
      // commands.
      if (child.type != Core_Bookmarks::TypeFolder || child.children.empty()) continue;
      menu_item_t sub;
      sub.label = child.name;
      sub.id = 0;
      sub.children = folder_items(child, true);
      if (!sub.children.empty()) items.push_back(std::move(sub));
    }
    int bookmarks = 0;
    for (const auto& child : folder.children) {
      if (child.type != Core_Bookmarks::TypeBookmark) continue;
      menu_item_t item;
      item.id = ++next_id;
      item.label = child.name;
      out.entries.push_back({Core_Bookmarks::display_url(child.url), 0});
      items.push_back(std::move(item));
      ++bookmarks;
    }
    // Only sub-folders get "Open All", not the top menu folder. Example: a sub-folder with three
    // bookmarks at ids n+1..n+3 gets "Open All" at id n+4 with count 3, and its three entries sit
    // right before it because its own sub-folders were built first.
    if (sub_folder && bookmarks > 0) {
      out.entries.push_back({std::wstring(), bookmarks});
      menu_item_t separator;
      separator.kind = menu_item_t::Separator;
      items.push_back(separator);
      menu_item_t all;
      all.id = ++next_id;
      all.label = translate(L"RavenquillTaskbarIconMenu|Open All");
      items.push_back(std::move(all));
    }
    return items;
  }
};

// Only the tree's direct children are searched, and the first folder with a matching guid wins.
const Core_Bookmarks::BookmarkNode* folder_by_guid(const Core_Bookmarks::BookmarkNode& tree, const char* guid) {
  for (const auto& c : tree.children)
    if (c.guid == guid && c.type == Core_Bookmarks::TypeFolder) return &c;
  return nullptr;
}

menu_item_t row(int id, const wchar_t* key, bool enabled = true) {
  menu_item_t m;
  m.id = id;
  m.label = translate(key);
  m.enabled = enabled;
  return m;
}

}  // namespace

bookmarks_menu_t build_bookmarks_menu(const Core_Bookmarks::BookmarkNode& tree) {
  bookmarks_menu_t menu;
  builder_t b{menu};
  if (const auto* toolbar = folder_by_guid(tree, "BOOKMARK_TOOLBAR")) {
    menu_item_t links;
    links.label = translate(L"RavenquillTaskbarIconMenu|Links");
    links.children = b.folder_items(*toolbar, true);
    // "Links" is always shown when the toolbar folder exists; with nothing to list it holds a
    // disabled "Empty" row.
    if (links.children.empty()) links.children.push_back(row(ID_EMPTY, L"RavenquillTaskbarIconMenu|Empty", false));
    menu.items.push_back(std::move(links));
  }
  if (const auto* top = folder_by_guid(tree, "BOOKMARK_MENU")) {
    for (auto& item : b.folder_items(*top, false)) menu.items.push_back(std::move(item));
  }
  return menu;
}

std::vector<std::wstring> addresses_of(const bookmarks_menu_t& menu, int id) {
  std::vector<std::wstring> out;
  // The builder does not stop at ID_LAST_BOOKMARK, so entries past it exist but never yield an
  // address here.
  if (id < ID_FIRST_BOOKMARK || id > ID_LAST_BOOKMARK) return out;
  const size_t index = static_cast<size_t>(id - ID_FIRST_BOOKMARK);
  if (index >= menu.entries.size()) return out;
  const bookmark_entry_t& e = menu.entries[index];
  if (e.count == 0) {
    out.push_back(e.url);
    return out;
  }
  const size_t n = static_cast<size_t>(e.count);
  // The start is clamped at 0 so a count larger than the index cannot underflow. Example: "Open
  // All" at index 5 with count 3 returns entries 2, 3 and 4.
  for (size_t i = index - std::min(n, index); i < index; ++i) out.push_back(menu.entries[i].url);
  return out;
}

std::vector<menu_item_t> command_menu(bool signed_in, bool notes_shown, bool confirm_deletions, bool account_stored) {
  std::vector<menu_item_t> m;
  m.push_back(row(ID_WELCOME_PAGE, L"RavenquillTaskbarIconMenu|Welcome Page"));
  m.push_back(row(ID_SYNC_NOW, L"RavenquillTaskbarIconMenu|&Synchronize Now", signed_in || account_stored));
  if (confirm_deletions) m.push_back(row(ID_ALLOW_DELETIONS, L"RavenquillTaskbarIconMenu|&Deletions Waiting..."));
  menu_item_t notes = row(ID_NOTES, L"RavenquillTaskbarIconMenu|&Notes", signed_in);
  notes.kind = menu_item_t::Check;
  // Notes is never checked while signed out, whatever notes_shown says.
  notes.checked = signed_in && notes_shown;
  m.push_back(notes);
  m.push_back(row(ID_MANAGE_BOOKMARKS, L"RavenquillTaskbarIconMenu|Manage Bookmarks"));
  m.push_back(row(ID_IMPORT_GOOGLE, L"RavenquillTaskbarIconMenu|Import Google Bookmarks...", signed_in));
  menu_item_t import_file;
  import_file.id = ID_IMPORT_FILE;
  // The import and export rows take ready-made labels rather than translation keys, and are always
  // enabled.
  import_file.label = import_file_menu_label();
  m.push_back(import_file);
  menu_item_t export_file;
  export_file.id = ID_EXPORT_FILE;
  export_file.label = export_file_menu_label();
  m.push_back(export_file);
  m.push_back(row(ID_SETTINGS, L"RavenquillTaskbarIconMenu|Settings..."));
  m.push_back(row(ID_ABOUT, L"RavenquillTaskbarIconMenu|About..."));
  menu_item_t separator;
  separator.kind = menu_item_t::Separator;
  m.push_back(separator);
  m.push_back(row(ID_EXIT, L"RavenquillTaskbarIconMenu|Exit"));
  return m;
}

std::vector<menu_item_t> panel_menu(const std::vector<menu_item_t>& commands, const bookmarks_menu_t& bookmarks) {
  std::vector<menu_item_t> m;
  // The sub-menu holds a copy of the bookmark items and is disabled when there are none.
  menu_item_t favourites = row(ID_FAVOURITES, L"RavenquillTaskbarIconMenu|Favorites", !bookmarks.items.empty());
  favourites.children = bookmarks.items;
  m.push_back(std::move(favourites));
  menu_item_t separator;
  separator.kind = menu_item_t::Separator;
  m.push_back(separator);
  m.insert(m.end(), commands.begin(), commands.end());
  return m;
}

}  // namespace Tray_App
