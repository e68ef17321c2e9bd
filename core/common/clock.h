#pragma once
#include <cstdint>
#include <mutex>

namespace Core_Common {

// Milliseconds since the system started (monotonic), widened from a 32-bit tick with wrap detection.
uint64_t now_ms();

// Tests step time by hand through this; null restores the system clock.
using clock_source_fn = uint64_t (*)();
void set_clock_source(clock_source_fn fn);

// Widens a 32-bit millisecond tick to 64 bits: a reading smaller than the last one means the tick
// wrapped, so 2^32 is added to the offset.
class tick_widener {
public:
  uint64_t widen(uint32_t tick);

private:
  std::mutex mutex_;
  uint32_t last_ = 0;
  uint64_t offset_ = 0;
};

class timestamp_auto {
public:
  timestamp_auto();
  virtual ~timestamp_auto() = default;
  virtual void reset();
  virtual void add_seconds(int64_t n);
  virtual void add_milliseconds(int64_t n);
  virtual int64_t seconds_to(const timestamp_auto& t) const;
  virtual int64_t elapsed_seconds() const;
  virtual int64_t milliseconds_to(const timestamp_auto& t) const;
  virtual int64_t elapsed_milliseconds() const;

  uint64_t time_point() const { return time_point_; }
  void set_time_point(uint64_t ms) { time_point_ = ms; }

protected:
  uint64_t time_point_;
};

class timestamp_manual : public timestamp_auto {
public:
  timestamp_manual();
  void reset() override;
  int64_t milliseconds_to(const timestamp_auto& t) const override;
  bool started() const { return started_; }

private:
  bool started_ = false;
};

}  // namespace Core_Common
