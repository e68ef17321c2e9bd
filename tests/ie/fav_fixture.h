/*
 * Sets up each favourites-store test in a fresh temporary folder with its own favourites folder
 * and activity log. SetUp points HOME, RAVENQUILL_FAVORITES and XDG_CONFIG_HOME into that folder,
 * sets the global client kind to IE, and installs the fixture's log as the favourites log.
 * TearDown removes the log again. The free helpers build bookmark nodes, folders and whole default
 * trees, so tests can state the tree they expect.
 */
#pragma once
// A sandbox for the favourites store: a favourites folder, a config folder and an activity log,
// all inside a fresh temporary folder, reached through the same environment the program uses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/tree_compare.h"
#include "core/common/log.h"
#include "platform/native_path.h"
#include "tests/ie/temp_dir.h"
#include "tray/ie/favourites_store.h"

namespace rq_test {

namespace fs = std::filesystem;
using Core_Bookmarks::BookmarkNode;

// Converts a filesystem path to the wide string form the store and log take, through the
// platform's from_native.
inline std::wstring w(const fs::path& p) { return Platform::from_native(p); }

// Gives a bookmark node its guid, name and URL, leaving every other field at the node's defaults.
inline BookmarkNode bookmark(const std::string& guid, const std::wstring& name, const std::string& url) {
  BookmarkNode n(guid, Core_Bookmarks::TypeBookmark);
  n.name = name;
  n.url = url;
  return n;
}

inline BookmarkNode folder(const std::string& guid, const std::wstring& name, std::vector<BookmarkNode> children) {
  BookmarkNode n(guid, Core_Bookmarks::TypeFolder);
  n.name = name;
  n.children = std::move(children);
  return n;
}

// Starts from the default root and replaces the children of the menu and toolbar folders.
// find_child's result is dereferenced without a check, so this relies on make_default_root
// creating both folders.
inline BookmarkNode tree_of(std::vector<BookmarkNode> menu, std::vector<BookmarkNode> toolbar = {}) {
  BookmarkNode t;
  t.make_default_root();
  t.find_child(Core_Bookmarks::kGuidMenu)->children = std::move(menu);
  t.find_child(Core_Bookmarks::kGuidToolbar)->children = std::move(toolbar);
  return t;
}

class FavouritesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // An ASSERT here stops the test before any environment variable points at an empty path.
    ASSERT_FALSE(tmp_.path().empty());
    base = tmp_.path();
    fav = base / "Favorites";
    fs::create_directories(fav);
    ::setenv("HOME", base.c_str(), 1);
    ::setenv("RAVENQUILL_FAVORITES", fav.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    // client_kind is global state, so every test sets it again rather than relying on an earlier
    // test.
    Core_Bookmarks::client_kind = Core_Bookmarks::ClientIE;
    // The log file is ravenquill.log directly under base, the same file log_text reads back.
    log_ = std::make_unique<Core_Common::ActivityLog>(w(base / "ravenquill.log"), [] { return true; });
    Tray_IE::set_favourites_log(log_.get());
  }
  // Unhooks the log before the fixture destroys log_, so the store is not left holding a pointer
  // to a freed log.
  void TearDown() override { Tray_IE::set_favourites_log(nullptr); }

  std::string log_text() const { return read_text(base / "ravenquill.log"); }

  TempDir tmp_;
  fs::path base;
  fs::path fav;
  std::unique_ptr<Core_Common::ActivityLog> log_;
};

}  // namespace rq_test
