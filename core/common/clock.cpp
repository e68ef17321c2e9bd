/*
 * Gives the process a 64-bit monotonic millisecond clock, widened from a 32-bit reading of the
 * system's monotonic time, with a hook that tests use to replace it. Two stopwatch classes are
 * built on it.
 */
#include "core/common/clock.h"

#include <time.h>

#include <atomic>
#include <mutex>

namespace Core_Common {

namespace {
std::atomic<clock_source_fn> g_clock_source{nullptr};

// The system's 32-bit millisecond tick, counted from boot like the tick the scheduler keeps.
uint32_t system_tick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Truncated to 32 bits, this value wraps about every 49.7 days; now_ms widens it back.
  return static_cast<uint32_t>(ms);
}
}  // namespace

uint64_t tick_widener::widen(uint32_t tick) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Example: with last 0xFFFFFF00 and tick 0x10, the offset becomes 2^32 and the result is 2^32 +
  // 0x10. Only one wrap between two calls can be seen.
  if (tick < last_) offset_ += uint64_t(1) << 32;
  last_ = tick;
  return offset_ + tick;
}

uint64_t now_ms() {
  if (clock_source_fn fn = g_clock_source.load()) return fn();
  // A single widener serves every caller, so its last reading is shared and the mutex keeps
  // concurrent updates of it consistent.
  static tick_widener widener;
  return widener.widen(system_tick());
}

void set_clock_source(clock_source_fn fn) { g_clock_source.store(fn); }

timestamp_auto::timestamp_auto() : time_point_(now_ms()) {}

void timestamp_auto::reset() { time_point_ = now_ms(); }

void timestamp_auto::add_seconds(int64_t n) { time_point_ += static_cast<uint64_t>(n * 1000); }

void timestamp_auto::add_milliseconds(int64_t n) { time_point_ += static_cast<uint64_t>(n); }

int64_t timestamp_auto::seconds_to(const timestamp_auto& t) const { return milliseconds_to(t) / 1000; }

int64_t timestamp_auto::elapsed_seconds() const { return elapsed_milliseconds() / 1000; }

int64_t timestamp_auto::milliseconds_to(const timestamp_auto& t) const {
  // The unsigned difference is cast to signed, so a t earlier than this stamp gives a negative
  // result.
  return static_cast<int64_t>(t.time_point_ - time_point_);
}

int64_t timestamp_auto::elapsed_milliseconds() const {
  timestamp_auto now;
  return milliseconds_to(now);
}

timestamp_manual::timestamp_manual() = default;

void timestamp_manual::reset() {
  timestamp_auto::reset();
  started_ = true;
}

int64_t timestamp_manual::milliseconds_to(const timestamp_auto& t) const {
  // Until reset is first called, every interval reads 0. This includes elapsed_milliseconds and
  // elapsed_seconds, which go through this override.
  if (!started_) return 0;
  return timestamp_auto::milliseconds_to(t);
}

}  // namespace Core_Common
