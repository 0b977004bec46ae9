/*
 * Tests the telemetry supervision record in two ways: mapping a supervisor evaluation into a
 * Supervision, and encoding a Supervision as JSON. Evaluation builds one fixed evaluation that
 * varies only in verdict, reason and allowed, and each case compares the encoded output as an
 * exact string, so both key order and which keys are omitted are checked.
 */
#include "telemetry/supervision.h"

#include <gtest/gtest.h>

#include "supervise/supervisor.h"

namespace qor::telemetry {
namespace {

// A marshal failure becomes "<message>", so EXPECT_EQ prints the error text instead of the test
// failing somewhere else.
std::string Encode(const Supervision& s) {
  Result<std::string> out = json::Marshal(s);
  return out.has_value() ? *out : "<" + out.error().message() + ">";
}

supervise::EvaluationResult Evaluation(std::string verdict, std::string reason, bool allowed) {
  supervise::EvaluationResult r;
  r.verdict = verdict;
  // Only the top-level reason carries this prefix; the expected rejection_reason has no prefix,
  // which shows the mapping reads trace.reason.
  r.reason = "retry budget prefix: " + reason;
  r.trace.constraint = "rank";
  r.trace.scope = "booking";
  r.trace.applicable = true;
  r.trace.proposed.kind = "book";
  r.trace.proposed.option = "b";
  r.trace.proposed_fingerprint = "sha256:p";
  r.trace.evidence.meta.evidence_id = "ev-1";
  r.trace.evidence.meta.source = "feed";
  r.trace.evidence.meta.version = "v2";
  r.trace.evidence.meta.observed_at_unix = 1700000000;
  // expires_at_unix and trust are set here but absent from both expected strings, so the mapping
  // must not copy them.
  r.trace.evidence.meta.expires_at_unix = 1700000600;
  r.trace.evidence.meta.trust = "TRUSTED_PROVIDER";
  r.trace.evidence_fingerprint = "sha256:e";
  r.trace.verdict = verdict;
  r.trace.reason = reason;
  // Zero is still expected as "retry_number":0, because the field is optional and set, not
  // omitted.
  r.trace.retry_number = 0;
  // An empty suggestion on allow means the key is dropped from the ALLOW case's expected JSON.
  r.trace.suggested_from_evidence = allowed ? "" : "a";
  r.trace.allowed = allowed;
  return r;
}

TEST(SupervisionFromDecisionTest, FillsItsMembersOnly) {
  struct Case {
    std::string verdict, reason;
    bool allowed;
    std::string want;
  };
  const Case cases[] = {
      {"REJECT", "option b is not the cheapest", false,
       R"({"applicable_constraint":"rank","scope":"booking","verdict":"REJECT",)"
       R"("proposed_option":"b","proposed_kind":"book","proposed_fingerprint":"sha256:p",)"
       R"("trusted_evidence_ref":"ev-1","evidence_fingerprint":"sha256:e",)"
       R"("evidence_source":"feed","evidence_version":"v2",)"
       R"("evidence_observed_at_unix":1700000000,)"
       R"("rejection_reason":"option b is not the cheapest","retry_number":0,)"
       R"("suggested_from_evidence":"a","executed":false})"},
      {"ALLOW", "", true,
       R"({"applicable_constraint":"rank","scope":"booking","verdict":"ALLOW",)"
       R"("proposed_option":"b","proposed_kind":"book","proposed_fingerprint":"sha256:p",)"
       R"("trusted_evidence_ref":"ev-1","evidence_fingerprint":"sha256:e",)"
       R"("evidence_source":"feed","evidence_version":"v2",)"
       R"("evidence_observed_at_unix":1700000000,"retry_number":0,"executed":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    // The evidence_ref argument and meta.evidence_id are both "ev-1", so either could supply
    // trusted_evidence_ref here.
    Supervision s = SupervisionFromDecision(Evaluation(c.verdict, c.reason, c.allowed), "ev-1");
    EXPECT_EQ(Encode(s), c.want);
  }
}

TEST(SupervisionJsonTest, WritesEveryMemberInOrderAndOmitsEmptyOnes) {
  // A default record has unset optionals, zero times and empty strings, so every key is omitted.
  EXPECT_EQ(Encode(Supervision{}), "{}");

  // Positional aggregate initialisation follows declaration order; the distinct numbers 1 to 6
  // would expose a swapped time field.
  Supervision s{"c",    "s",    "tx",     "REJECT", "o",
                "k",    "fp",   "{}",     "ref",    "efp",
                "src",  "v",    1,        2,        "TRUSTED_PROVIDER",
                "prov", "subj", "rfp",    "why",    3,
                "sug",  true,   "ISSUED", "idem",   4,
                5,      6};
  EXPECT_EQ(Encode(s),
            R"({"applicable_constraint":"c","scope":"s","transaction_id":"tx",)"
            R"("verdict":"REJECT","proposed_option":"o","proposed_kind":"k",)"
            R"("proposed_fingerprint":"fp","proposed_fields_redacted":"{}",)"
            R"("trusted_evidence_ref":"ref","evidence_fingerprint":"efp",)"
            R"("evidence_source":"src","evidence_version":"v","evidence_observed_at_unix":1,)"
            R"("evidence_expires_at_unix":2,"evidence_trust":"TRUSTED_PROVIDER",)"
            R"("evidence_provider_id":"prov","evidence_subject":"subj",)"
            R"("evidence_request_fingerprint":"rfp","rejection_reason":"why",)"
            R"("retry_number":3,"suggested_from_evidence":"sug","executed":true,)"
            R"("auth_state":"ISSUED","idempotency_key":"idem","issued_at_unix":4,)"
            R"("consumed_at_unix":5,"executed_at_unix":6})");
}

}  // namespace
}  // namespace qor::telemetry
