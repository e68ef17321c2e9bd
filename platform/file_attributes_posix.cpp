/*
 * Reports only whether the item exists, using lstat so that a dangling link still counts.
 */
#include "platform/file_attributes.h"

#include <sys/stat.h>

#include "platform/native_path.h"

namespace Platform {

bool set_hidden_archive(const std::wstring& path) {
  struct stat st {};
  return ::lstat(to_native(path).c_str(), &st) == 0;
}

}  // namespace Platform
