#pragma once
// The out-of-step marker: present while the edition's bookmarks may not hold what the last sync's
// answer says they should (set before the answer is written, removed after a complete write).
// Kept on disk beside the cache, so a write cut short by a failure, a crash or a kill is noticed
// at the next start too; while it is there, a sync combines both sides instead of taking what is
// missing for the user's deletions.
#include <string>

namespace Core_Sync {

class OutOfStepMarker {
public:
  // data_folder: the cache folder; empty: no marker (never present, nothing written).
  explicit OutOfStepMarker(std::wstring data_folder = std::wstring());
  void set_folder(const std::wstring& data_folder);
  bool present() const;
  // false when the marker could not be written (or removed); the caller logs it.
  bool set(bool on);
  const std::wstring& path() const { return path_; }

private:
  std::wstring path_;
};

}  // namespace Core_Sync
