/*
 * Implements the real Clock on std::chrono: wall time from system_clock, monotonic time from
 * steady_clock, and sleeping on the calling thread. RealClock hands out one shared instance.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace qor::platform {

int64_t Clock::NowUnix() {
  int64_t ns = NowUnixNanos();
  int64_t s = ns / 1'000'000'000;
  // Division truncates toward zero, so negative times are floored here: -1.5e9 ns gives s = -1
  // with remainder -5e8, and s becomes -2.
  if (ns % 1'000'000'000 < 0) --s;
  return s;
}

namespace {

class RealClockImpl final : public Clock {
 public:
  int64_t NowUnixNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t MonotonicNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepFor(int64_t nanos) override {
    // Zero or negative durations return at once without sleeping.
    if (nanos > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(nanos));
  }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

}  // namespace qor::platform
