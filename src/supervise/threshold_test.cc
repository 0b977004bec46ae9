/*
 * Table tests for the threshold constraint: which "amount" values make it applicable, and the
 * verdict and exact message Validate returns for amounts at and over the limit, a missing limit,
 * an unparseable amount and a NaN limit.
 */
#include "supervise/threshold.h"

#include <gtest/gtest.h>

#include <limits>

namespace qor::supervise {
namespace {

TEST(ThresholdConstraintTest, ApplicableOnlyForNumericAmount) {
  ThresholdConstraint threshold;
  EXPECT_EQ(threshold.Name(), "threshold");
  EXPECT_TRUE(threshold.RequiresTrustedProvider());
  // present separates a missing key from a key holding a default-built value, which the "null"
  // case uses.
  struct Case {
    std::string name;
    json::Value amount;
    bool present;
    std::string want;
  } cases[] = {
      {"double", json::Value::Number(12.5), true, "APPLIES"},
      {"number text", json::Value::NumberText("100"), true, "APPLIES"},
      {"absent", json::Value(), false, "CANNOT_DETERMINE"},
      {"null", json::Value(), true, "CANNOT_DETERMINE"},
      {"text", json::Value::String("100"), true, "CANNOT_DETERMINE"},
      {"flag", json::Value::Bool(true), true, "CANNOT_DETERMINE"},
      {"list", json::Value::Array({json::Value::Number(1)}), true, "CANNOT_DETERMINE"},
      {"object", json::Value::Object(), true, "CANNOT_DETERMINE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProposedAction action;
    if (c.present) action.fields["amount"] = c.amount;
    // A decoy "Amount" key is added in every case, so an absent lowercase key must still give
    // CANNOT_DETERMINE.
    action.fields["Amount"] = json::Value::Number(1);
    EXPECT_EQ(threshold.Applicable(action, Evidence{}), c.want);
  }
}

TEST(ThresholdConstraintTest, Validate) {
  struct Case {
    std::string name;
    json::Value amount;
    std::map<std::string, double> facts;
    Judgement want;
  } cases[] = {
      {"at the limit",
       json::Value::Number(100),
       {{"limit", 100}},
       {"ALLOW", "proposed amount 100.00 is within the trusted limit 100.00", ""}},
      {"over the limit",
       json::Value::Number(100.01),
       {{"limit", 100}},
       {"REJECT", "proposed amount 100.01 exceeds the trusted limit 100.00", ""}},
      {"rounding ties to even",
       json::Value::Number(0.125),
       {{"limit", 100.005}},
       {"ALLOW", "proposed amount 0.12 is within the trusted limit 100.00", ""}},
      {"limit key is exact",
       json::Value::Number(1),
       {{"Limit", 100}},
       {"REQUIRE_EVIDENCE", "trusted evidence does not include the required 'limit' fact", ""}},
      {"amount missing",
       json::Value::String("1"),
       {{"limit", 100}},
       {"REQUIRE_EVIDENCE", "proposed amount is missing/unparseable", ""}},
      {"nan limit refuses",
       json::Value::Number(1),
       {{"limit", std::numeric_limits<double>::quiet_NaN()}},
       {"REJECT", "proposed amount 1.00 exceeds the trusted limit nan", ""}},
  };
  ThresholdConstraint threshold;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProposedAction action;
    // "amount" is always set here, so the missing/unparseable case uses a text value rather than
    // leaving the key out.
    action.fields["amount"] = c.amount;
    Evidence evidence;
    evidence.facts = c.facts;
    // Judgement is compared whole, so the verdict, the message and the empty third field must all
    // match.
    EXPECT_EQ(threshold.Validate(action, evidence), c.want);
  }
}

}  // namespace
}  // namespace qor::supervise
