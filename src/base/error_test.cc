/*
 * Tests that error messages are composed as documented, that conditions match by address and
 * survive wrapping, and that QOR_TRY and QOR_ASSIGN_OR_RETURN pass the first error up unchanged,
 * move-only values included.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace qor {
namespace {

constexpr Condition kNotFound("not found");
constexpr Condition kDenied("denied");

TEST(Error, MessagesAndConditions) {
  Error bare(kNotFound);
  EXPECT_EQ(bare.message(), "not found");
  EXPECT_TRUE(bare.Is(kNotFound));
  EXPECT_FALSE(bare.Is(kDenied));

  Error detailed(kNotFound, "authorization \"a1\"");
  EXPECT_EQ(detailed.message(), "not found: authorization \"a1\"");
  EXPECT_TRUE(detailed.Is(kNotFound));

  Error plain = Error::Message("something broke");
  EXPECT_EQ(plain.message(), "something broke");
  EXPECT_FALSE(plain.Is(kNotFound));
}

// Same text, different object: Is must say no, and a Message error with that text matches nothing.
TEST(Error, ConditionIdentityIsTheObjectNotTheText) {
  static constexpr Condition kOtherNotFound("not found");
  Error e(kNotFound);
  EXPECT_FALSE(e.Is(kOtherNotFound));
  EXPECT_FALSE(Error::Message("not found").Is(kNotFound));
}

TEST(Error, WrapKeepsConditionsThroughEveryLayer) {
  Error inner(kDenied, "scope \"x\"");
  Error once = Error::Wrap("claim: ", inner);
  Error twice = Error::Wrap("session: ", once, " (retry later)");
  EXPECT_EQ(once.message(), "claim: denied: scope \"x\"");
  EXPECT_EQ(twice.message(), "session: claim: denied: scope \"x\" (retry later)");
  EXPECT_TRUE(twice.Is(kDenied));
  EXPECT_FALSE(twice.Is(kNotFound));
  EXPECT_FALSE(Error::Wrap("x: ", Error::Message("y")).Is(kDenied));
}

// Three outcomes: a negative input gives the detailed kDenied error, zero a bare kNotFound through
// the implicit conversion from Condition, and a positive input the value itself.
Result<int> Parse(int v) {
  if (v < 0) return Error(kDenied, "negative");
  if (v == 0) return kNotFound;
  return v;
}

// Doubled(21) gives 42; for 0 or a negative input Parse's error comes back unchanged.
Result<int> Doubled(int v) {
  QOR_ASSIGN_OR_RETURN(int x, Parse(v));
  return 2 * x;
}

// Stops at the first failure: Check(0) returns Parse's kNotFound without calling Doubled.
Status Check(int v) {
  QOR_TRY(Parse(v));
  QOR_TRY(Doubled(v));
  return OkStatus();
}

Status CheckStatus(bool fail) {
  QOR_TRY(fail ? Status(kDenied) : OkStatus());
  return OkStatus();
}

TEST(Result, TryAndAssignPropagateErrors) {
  Result<int> ok = Doubled(21);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);

  Result<int> neg = Doubled(-1);
  ASSERT_FALSE(neg.has_value());
  EXPECT_TRUE(neg.error().Is(kDenied));
  EXPECT_EQ(neg.error().message(), "denied: negative");

  Result<int> zero = Doubled(0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(kNotFound));

  EXPECT_TRUE(Check(3).has_value());
  Status failed = Check(0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(kNotFound));

  EXPECT_TRUE(CheckStatus(false).has_value());
  EXPECT_TRUE(CheckStatus(true).error().Is(kDenied));
}

Result<std::unique_ptr<std::string>> MakeText(bool fail) {
  if (fail) return kNotFound;
  return std::make_unique<std::string>("moved");
}

// The macro has to move the unique_ptr out of the Result, since it cannot be copied.
Result<std::string> TakeText(bool fail) {
  QOR_ASSIGN_OR_RETURN(auto text, MakeText(fail));
  return *text;
}

TEST(Result, AssignOrReturnMovesOnlyTypes) {
  Result<std::string> ok = TakeText(false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "moved");
  EXPECT_TRUE(TakeText(true).error().Is(kNotFound));
}

}  // namespace
}  // namespace qor
