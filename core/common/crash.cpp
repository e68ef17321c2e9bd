#include "core/common/crash.h"

#include <mutex>
#include <stdexcept>

namespace Core_Common {

namespace {
// The crash report handler reads this text when it writes its report.
constexpr size_t crash_text_max = 1024;
std::mutex& crash_text_mutex() {
  static std::mutex m;
  return m;
}
std::wstring& crash_text_buffer() {
  static std::wstring text;
  return text;
}
}  // namespace

void crash() { throw std::runtime_error("crash"); }

void set_crash_text(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(crash_text_mutex());
  crash_text_buffer() = text.substr(0, crash_text_max);
}

std::wstring crash_text() {
  std::lock_guard<std::mutex> lock(crash_text_mutex());
  return crash_text_buffer();
}

}  // namespace Core_Common
