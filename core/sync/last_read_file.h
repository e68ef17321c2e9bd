#pragma once
// What the edition's source saw at its last read, kept beside the cache between runs, with the
// fingerprint of the tree that read gave. A new run whose account tree has that fingerprint knows
// the tree without reading the bookmarks, and its first read looks only at what changed since.
#include <string>

namespace Core_Sync {

class LastReadFile {
public:
  // data_folder: the cache folder; empty: nothing is kept.
  explicit LastReadFile(const std::wstring& data_folder);
  // false when the file could not be written (the caller logs it).
  bool save(const std::string& fingerprint, const std::string& source_bytes) const;
  // false when there is no file or it is not one of ours (then nothing is taken from it).
  bool load(std::string& fingerprint, std::string& source_bytes) const;
  void remove() const;
  const std::wstring& path() const { return path_; }

private:
  std::wstring path_;
};

}  // namespace Core_Sync
