#pragma once
// The favourites folder as the sync engine's bookmark source: reads through the store, writes based
// on the last read (so what the user saved in between stays), watches through the change monitor.
#include <string>

#include "core/sync/engine_interfaces.h"
#include "tray/ie/favourites_store.h"

namespace Tray_IE {

class FavouritesSource : public Core_Sync::BookmarkSource {
public:
  bool read(const BookmarkNode& known, BookmarkNode& tree, std::wstring& failure, bool* same = nullptr) override;
  // Reads again only the entries that changed since the last read (see read_favourites_since).
  bool read_since(const BookmarkNode& known, BookmarkNode& previous, BookmarkNode& tree, std::wstring& failure,
                  ReadResult& result) override;
  Core_Sync::SourceWrite write(const BookmarkNode& tree) override;
  // Lists and writes only the folders where tree differs from last_read.
  Core_Sync::SourceWrite write_since(const BookmarkNode& tree, const BookmarkNode& last_read) override;
  // The stamp of the last read (see stamp_to_bytes).
  bool save_read(std::string& out) const override;
  bool resume_read(const std::string& bytes) override;
  void pause_watching() override;
  void resume_watching() override;

  // Takes the changes the monitor reported and tells whether any of them can change what the
  // account holds (known): a favourite only touched (opened, its icon cached) is not a change.
  static bool take_changes_that_matter(const BookmarkNode& known);
  // Drops the reported changes (nothing to sync them to).
  static void drop_changes();

private:
  Core_Sync::SourceWrite write_based(const BookmarkNode& tree, const BookmarkNode* last_read);
  void took_read(const BookmarkNode& known, BookmarkNode& tree, const FolderStamp& stamp);
  FolderStamp last_read_;
};

}  // namespace Tray_IE
