#pragma once
// File times of files and folders, in the Windows file-time unit the favourites metadata uses:
// 100-nanosecond intervals since 1601-01-01 UTC.
#include <cstdint>
#include <string>

namespace Platform {

constexpr uint64_t filetime_unix_epoch = 116444736000000000ULL;  // 1970-01-01 in that unit

struct item_times_t {
  uint64_t created = 0;   // birth time where the file system records one, else the modification time
  uint64_t modified = 0;  // last modification
  uint64_t accessed = 0;
};

// Times of a file or folder (not following a symbolic link at the end of the path).
bool read_item_times(const std::wstring& path, item_times_t& times);

// Sets the modification time of a file or folder; the access time is kept. A creation time cannot
// be set on this platform: a non-zero created value is accepted and ignored. Zero values leave the
// time as it is. False when the item cannot be reached or changed.
bool write_item_times(const std::wstring& path, uint64_t created, uint64_t modified);

}  // namespace Platform
