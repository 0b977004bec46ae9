#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace qor::testing {

// A clock that moves only when told to; SleepFor advances both readings.
class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(int64_t unix_nanos = 1'700'000'000'000'000'000) : wall_(unix_nanos) {}
  int64_t NowUnixNanos() override { return wall_.load(); }
  int64_t MonotonicNanos() override { return mono_.load(); }
  void SleepFor(int64_t nanos) override { Advance(nanos); }

  void Advance(int64_t nanos) {
    wall_ += nanos;
    mono_ += nanos;
  }
  void SetUnixSeconds(int64_t s) { wall_ = s * 1'000'000'000; }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_{0};
};

}  // namespace qor::testing
