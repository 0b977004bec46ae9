/*
 * Round-trip tests for decision packing over an empty record, one with every field set, and
 * variants with parts defaulted or removed. They also check the packed string's capacity.
 */
#include "telemetry/decision_pack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::telemetry {
namespace {

// Fills every field with edge values: int64 bounds, a negative timestamp, -0.0 and 1e-300 costs, a
// text with an embedded NUL, an empty issue and a 300-character error.
DecisionRecord Full() {
  DecisionRecord d;
  d.id = "decision_001";
  d.sequence = 1;
  d.timestamp = -1700000000123456789;
  d.decision_type = "tool_call";
  d.action = "supervision";
  d.agent_id = "agent";
  d.model = "gpt-4o";
  d.routing_reason = "strong";
  d.tool = "booker";
  d.tool_args_ref = R"({"api_key":"***"})";
  d.cost = Cost{INT64_MAX, INT64_MIN, 0.25, -0.0, 1e-300, 3.5, 4.75};
  d.latency_ms = 12;
  d.verification = Verification{"build", false, 0.0, 1.0, {"", "issue two"}};
  Supervision s;
  s.applicable_constraint = "rank";
  s.scope = std::string("sc\0pe", 5);
  s.transaction_id = "tx";
  s.verdict = "ALLOW";
  s.proposed_option = "a";
  s.proposed_kind = "book";
  s.proposed_fingerprint = "sha256:" + std::string(64, 'a');
  s.proposed_fields_redacted = R"({"amount":100})";
  s.trusted_evidence_ref = "ev-1";
  s.evidence_fingerprint = "sha256:" + std::string(64, 'b');
  s.evidence_source = "src";
  s.evidence_version = "v1";
  s.evidence_observed_at_unix = 1700000000;
  s.evidence_expires_at_unix = -1;
  s.evidence_trust = "trusted";
  s.evidence_provider_id = "prov";
  s.evidence_subject = "subj";
  s.evidence_request_fp = "req";
  s.rejection_reason = "none";
  s.retry_number = 0;
  s.suggested_from_evidence = "b";
  s.executed = true;
  s.auth_state = "ISSUED";
  s.idempotency_key = "qor-authz-" + std::string(32, 'c');
  s.issued_at_unix = 1700000001;
  s.consumed_at_unix = 1700000002;
  s.executed_at_unix = 1700000003;
  d.supervision = s;
  d.outcome = "done";
  d.error = std::string(300, 'e');
  d.executed = true;
  return d;
}

TEST(DecisionPackTest, UnpacksExactlyWhatWasPacked) {
  std::vector<DecisionRecord> cases;
  cases.push_back(DecisionRecord());
  cases.push_back(Full());
  DecisionRecord partial = Full();
  // Keeps verification present but default, drops retry_number and zeroes the cost, so the cost
  // mask is 0.
  partial.verification = Verification{};
  partial.supervision->retry_number.reset();
  partial.supervision->executed = false;
  partial.cost = Cost{};
  cases.push_back(partial);
  // Both optional parts are absent, so each packs as one flag byte.
  DecisionRecord bare = Full();
  bare.verification.reset();
  bare.supervision.reset();
  cases.push_back(bare);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string packed = PackDecision(cases[i]);
    // A packed string under 16 bytes keeps the 15-byte inline capacity the expectation allows for;
    // longer ones must be trimmed to their size.
    EXPECT_EQ(packed.capacity(), packed.size() < 16 ? 15u : packed.size());
    const DecisionRecord back = UnpackDecision(packed);
    EXPECT_EQ(back, cases[i]);
    // -0.0 compares equal to 0.0, so only signbit shows whether the sign survived.
    EXPECT_EQ(std::signbit(back.cost.output_cost), std::signbit(cases[i].cost.output_cost));
  }
}

}  // namespace
}  // namespace qor::telemetry
