/*
 * Keeps a one-byte flag file in the cache folder; the file's existence, not its content, is the
 * marker.
 */
#include "core/sync/out_of_step_marker.h"

#include <filesystem>
#include <system_error>

#include "core/common/file.h"
#include "core/common/text.h"

namespace Core_Sync {

namespace {
const wchar_t* const kMarkerFile = L"ravenquill_unwritten.flag";
}

OutOfStepMarker::OutOfStepMarker(std::wstring data_folder) { set_folder(data_folder); }

void OutOfStepMarker::set_folder(const std::wstring& data_folder) {
  path_ = data_folder.empty() ? std::wstring() : data_folder + L"/" + kMarkerFile;
}

bool OutOfStepMarker::present() const {
  if (path_.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(Core_Common::wide_to_utf8(path_), ec);
}

bool OutOfStepMarker::set(bool on) {
  // With no folder, setting and clearing both report success, and present stays false.
  if (path_.empty()) return true;
  if (on) return Core_Common::write_file_atomic(path_, "1", 1);
  std::error_code ec;
  std::filesystem::remove(Core_Common::wide_to_utf8(path_), ec);
  // Removing a file that is already gone leaves ec clear, so clearing twice still succeeds.
  return !ec;
}

}  // namespace Core_Sync
