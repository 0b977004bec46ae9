#pragma once

#include <cstdint>

namespace qor::platform {

// Wall time, monotonic time and sleeping. Tests use a fake whose sleep only advances.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock: nanoseconds since the unix epoch.
  virtual int64_t NowUnixNanos() = 0;
  // Monotonic clock for durations and timers, nanoseconds from an arbitrary origin.
  virtual int64_t MonotonicNanos() = 0;
  virtual void SleepFor(int64_t nanos) = 0;

  // Whole unix seconds of NowUnixNanos (floor).
  int64_t NowUnix();
};

// The process-wide real clock.
Clock& RealClock();

}  // namespace qor::platform
