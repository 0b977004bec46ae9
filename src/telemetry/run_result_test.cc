/*
 * Tests FormatTime and the JSON that json::Marshal produces through the WriteJson overloads. The
 * cases cover trimming the fraction of a second, null for absent lists and maps, leaving out empty
 * optional members, keeping set optionals that are false or 0, and failing on NaN. Encode turns a
 * failure into a bracketed message so that it shows up in the compared text.
 */
#include "telemetry/run_result.h"

#include <gtest/gtest.h>

#include <limits>

namespace qor::telemetry {
namespace {

template <typename T>
std::string Encode(const T& v) {
  Result<std::string> out = json::Marshal(v);
  return out.has_value() ? *out : "<" + out.error().message() + ">";
}

TEST(FormatTimeTest, WritesRfc3339UtcWithTrimmedFraction) {
  struct Case {
    UnixNanos t;
    std::string want;
  };
  // 120'000'000 ns is written ".12", with trailing zeros dropped. A whole second drops the point.
  // 1 ns keeps all nine digits.
  const Case cases[] = {
      {0, "0001-01-01T00:00:00Z"},
      {1'735'787'045'000'000'000, "2025-01-02T03:04:05Z"},
      {1'735'787'045'120'000'000, "2025-01-02T03:04:05.12Z"},
      {1'735'787'045'000'000'001, "2025-01-02T03:04:05.000000001Z"},
      {1'735'787'045'999'999'999, "2025-01-02T03:04:05.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTime(c.t), c.want);
  }
}

// In a default RunResult the optional strings and maps vanish. decisions and the cost_by_* maps
// are written as null, and each summary still writes its required members.
TEST(RunResultJsonTest, AbsentListsAndMapsAreNull) {
  EXPECT_EQ(Encode(RunResult{}),
            R"({"run_id":"","task":"","started_at":"0001-01-01T00:00:00Z",)"
            R"("completed_at":"0001-01-01T00:00:00Z","success":false,"decisions":null,)"
            R"("total_tokens":0,"total_latency_ms":0,"total_cost":0,"cost_by_model":null,)"
            R"("cost_by_tool":null,"cost_by_action":null,)"
            R"("supervision":{"enabled":false,"interventions":0},)"
            R"("routing":{"by_model":null},"tools":{"calls":0}})");
}

TEST(RunResultJsonTest, OptionalMembersAndPresentReferences) {
  DecisionRecord d;
  d.id = "decision_001";
  d.sequence = 1;
  d.timestamp = 1'735'787'045'100'000'000;
  d.decision_type = "tool_call";
  d.agent_id = "agent";
  d.routing_reason = "cheap";
  d.tool_args_ref = R"({"q":"<x>"})";
  d.cost.tool_cost = -0.0;  // negative zero counts as empty
  d.latency_ms = 7;
  // passed=false and score=0 are set, so both appear. The empty method, the unset confidence and
  // the empty issues list are left out.
  d.verification = Verification{"", false, 0.0, std::nullopt, {}};
  d.outcome = "ok";
  d.executed = true;
  EXPECT_EQ(Encode(d),
            R"({"id":"decision_001","sequence":1,"timestamp":"2025-01-02T03:04:05.1Z",)"
            R"("decision_type":"tool_call","agent_id":"agent","routing_reason":"cheap",)"
            R"("tool_args_ref":"{\"q\":\"\u003cx\u003e\"}",)"
            R"("cost":{"input_tokens":0,"output_tokens":0,"input_cost":0,"output_cost":0,)"
            R"("model_cost":0,"total_cost":0},"latency_ms":7,)"
            R"("verification":{"passed":false,"score":0},"outcome":"ok","executed":true})");

  Verification v{"tests", true, 0.5, 0.25, {"a", "b"}};
  EXPECT_EQ(Encode(v), R"({"method":"tests","passed":true,"score":0.5,"confidence":0.25,)"
                       R"("issues":["a","b"]})");
}

// A NaN anywhere makes the whole encoding fail, so Marshal returns no value.
TEST(RunResultJsonTest, NonFiniteCostFailsTheWrite) {
  RunResult r;
  r.total_cost = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(json::Marshal(r).has_value());
}

}  // namespace
}  // namespace qor::telemetry
