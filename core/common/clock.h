#pragma once
#include <cstdint>

namespace Core_Common {

// Milliseconds since the system started (monotonic), widened from a 32-bit tick with wrap detection.
uint64_t now_ms();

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
