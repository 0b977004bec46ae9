// The program's own fegetround and fesetround (linked into this test as into
// the program) switch the rounding of SSE and x87 arithmetic alike.
#include <gtest/gtest.h>

#include <cfenv>

namespace {

// Quotients 1/3, 1/5 and 1/7 in double and in the x87's long double.
struct Quotients {
  double d[3];
  long double x[3];
};

Quotients Divide() {
  volatile double one = 1.0;
  volatile long double one_x87 = 1.0L;
  Quotients q;
  const int divisors[3] = {3, 5, 7};
  for (int i = 0; i < 3; ++i) {
    volatile double d = divisors[i];
    volatile long double x = divisors[i];
    q.d[i] = one / d;
    q.x[i] = one_x87 / x;
  }
  return q;
}

// -1, 0 or 1: every quotient below, equal to or above nearest (some strictly).
template <typename T>
int Direction(const T (&got)[3], const T (&nearest)[3]) {
  bool below = false;
  bool above = false;
  for (int i = 0; i < 3; ++i) {
    below |= got[i] < nearest[i];
    above |= got[i] > nearest[i];
  }
  if (below && above) return 2;
  return above ? 1 : below ? -1 : 0;
}

TEST(RoundingModeTest, SetModeIsReadBackAndRoundsArithmetic) {
  ASSERT_EQ(fegetround(), FE_TONEAREST);
  const Quotients nearest = Divide();
  const struct {
    int mode;
    int direction;
  } cases[] = {{FE_UPWARD, 1}, {FE_DOWNWARD, -1}, {FE_TOWARDZERO, -1}, {FE_TONEAREST, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(fesetround(c.mode), 0);
    EXPECT_EQ(fegetround(), c.mode);
    const Quotients q = Divide();
    ASSERT_EQ(fesetround(FE_TONEAREST), 0);
    EXPECT_EQ(Direction(q.d, nearest.d), c.direction);
    EXPECT_EQ(Direction(q.x, nearest.x), c.direction);
  }
  EXPECT_NE(fesetround(0x123), 0);
  EXPECT_EQ(fegetround(), FE_TONEAREST);
}

}  // namespace
