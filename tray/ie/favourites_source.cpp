#include "tray/ie/favourites_source.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/common/text.h"
#include "core/bookmarks/tree_compare.h"
#include "tray/ie/fav_monitor.h"

namespace Tray_IE {

bool FavouritesSource::read(const BookmarkNode& known, BookmarkNode& tree, std::wstring& failure, bool* same) {
  if (same) *same = false;
  // A toolbar taken from the account (below) may have changed there: only a folder read whole
  // answers "the same".
  if (same && !last_read_.empty() && !last_read_.links_left_alone() && favourites_unchanged_since(last_read_)) {
    *same = true;
    return true;
  }
  FolderStamp stamp;
  if (!read_favourites(tree, &stamp)) {
    failure = L"the favourites folder " + favourites_folder() + L" could not be read";
    return false;
  }
  took_read(known, tree, stamp);
  return true;
}

bool FavouritesSource::read_since(const BookmarkNode& known, BookmarkNode& previous, BookmarkNode& tree,
                                  std::wstring& failure, ReadResult& result) {
  result = ReadResult();
  if (last_read_.empty() || last_read_.links_left_alone()) return read(known, tree, failure, &result.same);
  if (favourites_unchanged_since(last_read_)) {
    result.same = true;
    return true;
  }
  FolderStamp stamp;
  if (!read_favourites_since(last_read_, previous, tree, &stamp, &result.fresh)) {
    failure = L"the favourites folder " + favourites_folder() + L" could not be read";
    return false;
  }
  if (stamp.links_left_alone()) {
    // The Links folder became a symbolic link: the toolbar comes from the account and the tree is
    // normalized whole, which only a read of every file is made for.
    result.fresh.clear();
    return read(known, tree, failure, nullptr);
  }
  result.partial = true;
  took_read(known, tree, stamp);
  return true;
}

void FavouritesSource::took_read(const BookmarkNode& known, BookmarkNode& tree, const FolderStamp& stamp) {
  if (stamp.links_left_alone()) {
    // The Links folder is a symbolic link the store does not follow: its toolbar was not read, and
    // must not be taken for a toolbar the user emptied.
    size_t at = 0;
    const BookmarkNode* account_toolbar = known.find_child(Core_Bookmarks::kGuidToolbar);
    if (account_toolbar && tree.find_child(Core_Bookmarks::kGuidToolbar, &at)) tree.children[at] = *account_toolbar;
  }
  last_read_ = stamp;
}

bool FavouritesSource::save_read(std::string& out) const { return stamp_to_bytes(last_read_, out); }

bool FavouritesSource::resume_read(const std::string& bytes) { return stamp_from_bytes(bytes, last_read_); }

Core_Sync::SourceWrite FavouritesSource::write(const BookmarkNode& tree) { return write_based(tree, nullptr); }

Core_Sync::SourceWrite FavouritesSource::write_since(const BookmarkNode& tree, const BookmarkNode& last_read) {
  return write_based(tree, &last_read);
}

Core_Sync::SourceWrite FavouritesSource::write_based(const BookmarkNode& tree, const BookmarkNode* last_read) {
  // Whatever this write changes has a change time after the read began: the next read's quick
  // check sees it and reads it again.
  WriteReport report;
  bool ok;
  if (last_read_.empty()) {
    BookmarkNode current;
    ok = apply_to_favourites(tree, current, &report);
  } else {
    // A toolbar taken from the account is not what the folder holds.
    ok = write_favourites(tree, &report, &last_read_, last_read_.links_left_alone() ? nullptr : last_read);
  }
  Core_Sync::SourceWrite result;
  result.complete = ok && report.complete();
  if (!result.complete) {
    result.failure = L"the favourites folder was not written completely";
    if (!report.failed.empty()) result.failure += L": " + report.failed.front();
  }
  result.kept_user_changes = report.changed_by_user.size();
  return result;
}

void FavouritesSource::pause_watching() {
  if (the_fav_monitor) the_fav_monitor->pause();
}

void FavouritesSource::resume_watching() {
  if (the_fav_monitor) the_fav_monitor->resume();
}

void FavouritesSource::drop_changes() {
  std::lock_guard<std::recursive_mutex> lock(favourites_change_lock());
  favourites_change_list().clear();
}

bool FavouritesSource::take_changes_that_matter(const BookmarkNode& known) {
  std::lock_guard<std::recursive_mutex> lock(favourites_change_lock());
  bool matters = false;
  for (const fav_change_t& change : favourites_change_list()) {
    if (change.action != 3) {
      matters = true;
      break;
    }
    std::wstring lower = change.path;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
    if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, L".url") != 0) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(Core_Common::wide_to_utf8(change.path), ec)) continue;
    BookmarkNode node(std::string(), Core_Bookmarks::TypeBookmark);
    if (!read_metadata(change.path, node, L"InternetShortcut")) {
      matters = true;
      break;
    }
    const BookmarkNode* seen = Core_Bookmarks::find_by_guid(known, node.guid);
    if (!seen || seen->name != node.name || seen->url != node.url || seen->type != node.type) {
      matters = true;
      break;
    }
  }
  favourites_change_list().clear();
  return matters;
}

}  // namespace Tray_IE
