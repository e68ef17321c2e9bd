#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/native_path.h"

namespace Platform {

namespace {
uint64_t to_filetime(int64_t sec, uint32_t nsec) {
  return static_cast<uint64_t>(sec) * 10000000ULL + nsec / 100 + filetime_unix_epoch;
}
}  // namespace

bool read_item_times(const std::wstring& path, item_times_t& times) {
  std::filesystem::path p = to_native(path);
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  times.modified = to_filetime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  times.accessed = to_filetime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  times.created = (sx.stx_mask & STATX_BTIME) != 0 ? to_filetime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : times.modified;
  return true;
}

bool write_item_times(const std::wstring& path, uint64_t /*created*/, uint64_t modified) {
  std::filesystem::path p = to_native(path);
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  if (modified == 0) {
    ts[1].tv_sec = 0;
    ts[1].tv_nsec = UTIME_OMIT;
  } else {
    // Times before 1970 are stored as they come; the system takes negative seconds.
    int64_t units = static_cast<int64_t>(modified - filetime_unix_epoch);
    int64_t sec = units / 10000000;
    int64_t rest = units % 10000000;
    if (rest < 0) {
      rest += 10000000;
      sec -= 1;
    }
    ts[1].tv_sec = static_cast<time_t>(sec);
    ts[1].tv_nsec = static_cast<long>(rest * 100);
  }
  // The item must exist even when nothing is to change, as opening it would require.
  return ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace Platform
