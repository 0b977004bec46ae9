#include "base/fma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qor {
namespace {

// Equal as values, with NaN equal to NaN and the sign of zero kept.
void ExpectSame(double got, double want) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
    return;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::signbit(got), std::signbit(want)) << got;
}

TEST(FusedMultiplyAddTest, BothPathsRoundOnceLikeTheMathsLibrary) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double min_sub = std::numeric_limits<double>::denorm_min();
  const double max = std::numeric_limits<double>::max();
  const double e27 = std::ldexp(1.0, -27);
  struct Case {
    const char* name;
    double a, b, c;
  } cases[] = {
      {"running cost average", 0.3, 0.01, 0.7 * 0.003},
      {"relevance", 0.4, 3.0 / 3, 0.0 / 3},
      // (1 + 2^-27)(1 - 2^-27) = 1 - 2^-54, a halfway point; a tiny addend
      // decides the side, which a second rounding would lose.
      {"just below a halfway point", 1 + e27, 1 - e27, -std::ldexp(1.0, -200)},
      {"just above a halfway point", 1 + e27, 1 - e27, std::ldexp(1.0, -200)},
      {"exact halfway point", 1 + e27, 1 - e27, 0},
      {"cancellation", 0.1, 10, -1},
      {"product overflows, sum does not", max, 2, -max},
      {"product below the smallest subnormal", min_sub, 0.5, 0},
      {"subnormal result near a halfway point", min_sub, 1.5, 0},
      {"subnormal result with addend", min_sub, 2.5, -min_sub},
      {"signed zeros", -0.0, 1, 0.0},
      {"negative zero sum", -0.0, 1, -0.0},
      {"infinity times zero", inf, 0, 1},
      {"infinite addend", 1e300, 1e300, -inf},
      {"NaN", nan, 1, 1},
      {"overflow", max, max, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double want = std::fma(c.a, c.b, c.c);
    ExpectSame(internal::SoftFusedMultiplyAdd(c.a, c.b, c.c), want);
    ExpectSame(FusedMultiplyAdd(c.a, c.b, c.c), want);
  }
  EXPECT_EQ(FusedMultiplyAdd(0.3, 0.01, 0.7 * 0.003), 0.0050999999999999995);
  EXPECT_EQ(FusedMultiplyAdd(1 + e27, 1 - e27, -std::ldexp(1.0, -200)), std::nextafter(1.0, 0.0));
}

// Many inputs whose exact results sit close to halfway points: products of
// random significands plus addends that cancel most of them.
TEST(FusedMultiplyAddTest, SoftwarePathMatchesOnNearHalfwayCases) {
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto random_double = [&next](int exp_lo, int exp_hi) {
    const uint64_t r = next();
    const double m = 1.0 + static_cast<double>(r >> 12) * std::ldexp(1.0, -52);
    const int e = exp_lo + static_cast<int>(next() % static_cast<uint64_t>(exp_hi - exp_lo + 1));
    return (r & 1) != 0 ? -std::ldexp(m, e) : std::ldexp(m, e);
  };
  int mismatches = 0;
  for (int i = 0; i < 200000 && mismatches < 10; ++i) {
    double a = random_double(-30, 30);
    double b = random_double(-30, 30);
    // An addend near -a*b cancels the leading bits; others shift the sum.
    double c = -(a * b);
    if (i % 4 == 1) c = random_double(-90, 60);
    if (i % 4 == 2) c = std::nextafter(c, 0.0);
    if (i % 4 == 3) {
      // Odd 27-bit significands: the exact product has 54 bits and so lies on
      // a halfway point between doubles; a tiny addend decides the side.
      a = std::ldexp(static_cast<double>((next() >> 37) | (1u << 26) | 1), -26);
      b = std::ldexp(static_cast<double>((next() >> 37) | (1u << 26) | 1), -26);
      c = random_double(-140, -80);
    }
    const double want = std::fma(a, b, c);
    const double got = internal::SoftFusedMultiplyAdd(a, b, c);
    if (std::memcmp(&got, &want, sizeof got) != 0) {
      ++mismatches;
      ADD_FAILURE() << std::hexfloat << "a=" << a << " b=" << b << " c=" << c << " got " << got
                    << " want " << want;
    }
  }
}

}  // namespace
}  // namespace qor
