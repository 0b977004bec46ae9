#pragma once

#include <cstddef>

#include "base/result.h"

namespace qor::platform {

// A cryptographically secure source of random bytes.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all n bytes or fails; never leaves part of buf unfilled on success.
  virtual Status Fill(void* buf, size_t n) = 0;
};

// The kernel's CSPRNG (getrandom(2)).
RandomSource& SystemRandom();

}  // namespace qor::platform
