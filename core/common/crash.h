#pragma once
// Internal invariant failures (wrong thread, impossible pool state) throw std::runtime_error("crash").
// They guard against programming errors, never against input, and nobody catches them.
#include <string>

namespace Core_Common {

[[noreturn]] void crash();

// Diagnostic text kept for the crash report (set just before an invariant failure).
void set_crash_text(const std::wstring& text);
std::wstring crash_text();

}  // namespace Core_Common
