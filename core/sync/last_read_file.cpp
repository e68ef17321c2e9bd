/*
 * Stores and reads back one file in the cache folder, written through write_file_atomic: an
 * eight-byte tag, a 32-byte fingerprint, then the source's bytes.
 */
#include "core/sync/last_read_file.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/common/file.h"
#include "core/common/text.h"

namespace Core_Sync {

namespace {
const wchar_t* const kLastReadFile = L"ravenquill_lastread.dat";
constexpr char kMagic[8] = {'R', 'Q', 'L', 'R', 'E', 'A', 'D', '1'};
constexpr size_t kFingerprintBytes = 32;
}  // namespace

LastReadFile::LastReadFile(const std::wstring& data_folder)
    : path_(data_folder.empty() ? std::wstring() : data_folder + L"/" + kLastReadFile) {}

bool LastReadFile::save(const std::string& fingerprint, const std::string& source_bytes) const {
  // Without a folder nothing is kept, and that counts as success.
  if (path_.empty()) return true;
  // The fixed width lets load split the header without a separator.
  if (fingerprint.size() != kFingerprintBytes) return false;
  std::string bytes;
  bytes.reserve(sizeof kMagic + kFingerprintBytes + source_bytes.size());
  bytes.append(kMagic, sizeof kMagic).append(fingerprint).append(source_bytes);
  return Core_Common::write_file_atomic(path_, bytes.data(), bytes.size());
}

bool LastReadFile::load(std::string& fingerprint, std::string& source_bytes) const {
  if (path_.empty()) return false;
  std::string bytes;
  if (!Core_Common::read_whole_file(path_, bytes)) return false;
  // A file too short for the header, or with another tag, is refused.
  if (bytes.size() < sizeof kMagic + kFingerprintBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return false;
  fingerprint.assign(bytes, sizeof kMagic, kFingerprintBytes);
  // Whatever follows the header, possibly nothing, becomes the source's bytes.
  bytes.erase(0, sizeof kMagic + kFingerprintBytes);
  source_bytes.swap(bytes);
  return true;
}

void LastReadFile::remove() const {
  if (path_.empty()) return;
  std::error_code ec;
  // Failures are swallowed into ec, so a missing file is no error.
  std::filesystem::remove(Core_Common::wide_to_utf8(path_), ec);
}

}  // namespace Core_Sync
