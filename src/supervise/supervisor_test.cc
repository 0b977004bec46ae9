/*
 * Tests drive Supervisor end to end. A scripted FakeConstraint isolates the decision flow in
 * Judge, and the built-in rank and threshold constraints exercise trusted-provider binding,
 * freshness and the trace. MustEvaluate runs each request through both Evaluate overloads and
 * requires equal results, so every case also shows that moving the request changes nothing. Rows
 * compare verdicts and reason texts exactly, and several rows break more than one rule at once to
 * show which check is reported first.
 */
#include "supervise/supervisor.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <utility>

namespace qor::supervise {
namespace {

// A constraint with scripted answers.
class FakeConstraint final : public Constraint {
 public:
  // Returns the same applicability and judgement whatever action and evidence it is given.
  FakeConstraint(std::string applicability, Judgement judgement)
      : applicability_(std::move(applicability)), judgement_(std::move(judgement)) {}
  std::string Applicable(const ProposedAction&, const Evidence&) const override {
    return applicability_;
  }
  // A fixed name, so registering a second fake replaces the first.
  std::string Name() const override { return "fake"; }
  Judgement Validate(const ProposedAction&, const Evidence&) const override { return judgement_; }

 private:
  std::string applicability_;
  Judgement judgement_;
};

// Registers on top of the built-ins, so the supervisor holds rank, threshold and fake.
Supervisor WithFake(std::string applicability, Judgement judgement) {
  Supervisor s = Supervisor::New();
  s.Register(std::make_unique<FakeConstraint>(std::move(applicability), std::move(judgement)));
  return s;
}

// A threshold request whose evidence is trusted and bound to it.
EvaluationRequest TrustedThreshold(double amount, double limit) {
  // Every value the trusted-provider test reads is made to agree: the trust level, the namespace,
  // a subject equal to the scope, and a fingerprint built from the same four values. Each row can
  // then break one of them.
  EvaluationRequest r;
  r.constraint = "threshold";
  r.namespace_ = "tenant";
  r.transaction = "tx1";
  r.scope = "acct-1";
  r.proposed.kind = "pay";
  r.proposed.fields["amount"] = json::Value::Number(amount);
  // A limit equal to the amount of 100 gives ALLOW, so the threshold treats equality as within the
  // limit.
  r.evidence.facts["limit"] = limit;
  r.evidence.meta.trust = "TRUSTED_PROVIDER";
  r.evidence.meta.namespace_ = "tenant";
  r.evidence.meta.subject = "acct-1";
  r.evidence.meta.request_fingerprint = RequestFingerprint("tenant", "tx1", "acct-1", "threshold");
  return r;
}

EvaluationResult MustEvaluate(const Supervisor& s, const EvaluationRequest& r) {
  EvaluationResult result;
  Status status = s.Evaluate(r, &result);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  // A request handed over by move is judged the same.
  EvaluationRequest moved = r;
  EvaluationResult from_moved;
  EXPECT_TRUE(s.Evaluate(std::move(moved), &from_moved).has_value());
  EXPECT_EQ(from_moved, result);
  return result;
}

TEST(SupervisorTest, NewRegistersBuiltInConstraints) {
  Supervisor s = Supervisor::New();
  EXPECT_TRUE(s.Has("rank"));
  EXPECT_TRUE(s.Has("threshold"));
  EXPECT_FALSE(s.Has("Rank"));
  EXPECT_FALSE(s.Has(""));
}

TEST(SupervisorTest, UnknownConstraintIsTheOnlyError) {
  Supervisor s = Supervisor::New();
  EvaluationRequest r;
  r.constraint = "nope";
  r.scope = "sc";
  // Retry 9 against budget 4 would exhaust a refusal, but an unknown constraint returns before
  // refuse, so no RECOVERY_EXHAUSTED appears.
  r.retry_count = 9;
  r.budget = 4;
  EvaluationResult result;
  Status status = s.Evaluate(r, &result);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(kUnknownConstraint));
  EXPECT_EQ(status.error().message(), "supervise: unknown constraint: \"nope\"");
  EXPECT_EQ(result.verdict, "");
  EXPECT_EQ(result.reason, "unknown constraint: nope");
  // The expected trace keeps verdict empty and applicable false, because Judge stops at the
  // lookup.
  EvaluationTrace want;
  want.constraint = "nope";
  want.scope = "sc";
  want.proposed_fingerprint = Fingerprint(ProposedAction{});
  want.evidence_fingerprint = Fingerprint(Evidence{});
  want.retry_number = 9;
  EXPECT_EQ(result.trace, want);
}

TEST(SupervisorTest, ApplicabilityAnswers) {
  const std::string kUndetermined =
      "constraint applicability could not be determined from the proposed action/evidence; "
      "supply the missing fields";
  struct Case {
    std::string applicability;
    std::string verdict, reason, trace_reason;
    bool applicable, allowed;
  } cases[] = {
      {"DOES_NOT_APPLY", "ALLOW", "constraint positively does not apply to this action", "", false,
       true},
      {"CANNOT_DETERMINE", "REQUIRE_EVIDENCE", kUndetermined, kUndetermined, false, false},
      {"applies", "REQUIRE_EVIDENCE",
       "constraint returned an unrecognized applicability; refusing (fail closed)",
       "constraint returned an unrecognized applicability; refusing (fail closed)", false, false},
      {"APPLIES", "REJECT", "too dear", "too dear", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.applicability);
    // The scripted REJECT with suggestion "b" is reached only in the APPLIES row. The other rows
    // show the suggestion staying empty.
    Supervisor s = WithFake(c.applicability, {"REJECT", "too dear", "b"});
    EvaluationRequest r;
    r.constraint = "fake";
    // Demanding trusted evidence, which this default request would fail, still yields ALLOW for
    // DOES_NOT_APPLY, which proves that the trusted check runs only after applicability.
    r.require_trusted_provider = c.applicability == "DOES_NOT_APPLY";  // never consulted then
    EvaluationResult got = MustEvaluate(s, r);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.trace.verdict, c.verdict);
    EXPECT_EQ(got.trace.reason, c.trace_reason);
    EXPECT_EQ(got.trace.applicable, c.applicable);
    EXPECT_EQ(got.trace.allowed, c.allowed);
    EXPECT_EQ(got.trace.suggested_from_evidence, c.applicability == "APPLIES" ? "b" : "");
  }
}

TEST(SupervisorTest, RetryBudgetTurnsOnlyRefusalsIntoRecoveryExhausted) {
  struct Case {
    int64_t retry, budget;
    std::string constraint_verdict, verdict, reason;
  } cases[] = {
      {3, 4, "REJECT", "REJECT", "no"},
      {4, 4, "REJECT", "RECOVERY_EXHAUSTED", "retry budget exhausted: no"},
      {5, 4, "REQUIRE_EVIDENCE", "RECOVERY_EXHAUSTED", "retry budget exhausted: no"},
      {100, 0, "REJECT", "REJECT", "no"},
      {100, -1, "REJECT", "REJECT", "no"},
      {9, 4, "ALLOW", "ALLOW", "no"},
  };
  // Row by row: retry equal to budget already exhausts (4/4); REQUIRE_EVIDENCE is converted too;
  // budgets 0 and -1 never bound; and ALLOW at 9/4 keeps its verdict and reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.retry << "/" << c.budget << " " << c.constraint_verdict);
    Supervisor s = WithFake("APPLIES", {c.constraint_verdict, "no", ""});
    EvaluationRequest r;
    r.constraint = "fake";
    r.retry_count = c.retry;
    r.budget = c.budget;
    EvaluationResult got = MustEvaluate(s, r);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.trace.verdict, c.verdict);
    // The trace keeps the bare "no", without the budget prefix.
    EXPECT_EQ(got.trace.reason, c.verdict == "ALLOW" ? "" : "no");
    EXPECT_EQ(got.trace.retry_number, c.retry);
    EXPECT_EQ(got.trace.allowed, c.verdict == "ALLOW");
  }
}

TEST(SupervisorTest, TrustedProviderAndFreshnessTestsInOrder) {
  const std::string kUntrusted =
      "this constraint requires evidence from a trusted provider; agent- or caller-supplied "
      "evidence cannot authorize it";
  const std::string kOtherRequest =
      "trusted evidence was resolved for a different request "
      "(namespace/transaction/scope/constraint); re-resolve for this request";
  const std::string kOtherNamespace = "trusted evidence belongs to a different namespace/tenant";
  struct Case {
    std::string name;
    void (*mutate)(EvaluationRequest&);
    std::string verdict, reason;
  } cases[] = {
      {"bound", [](EvaluationRequest&) {}, "ALLOW",
       "proposed amount 100.00 is within the trusted limit 100.00"},
      {"untrusted", [](EvaluationRequest& r) { r.evidence.meta.trust = "trusted_provider"; },
       "REQUIRE_EVIDENCE", kUntrusted},
      {"no request fingerprint, wrong subject, stale",
       [](EvaluationRequest& r) {
         // Clearing the fingerprint alone fails the binding test, which runs first, so the wrong
         // subject and the age limit below are never reported.
         r.evidence.meta.request_fingerprint.clear();
         r.evidence.meta.subject = "other";
         r.max_evidence_age_sec = 10;
       },
       "REQUIRE_EVIDENCE", kOtherRequest},
      {"other transaction", [](EvaluationRequest& r) { r.transaction = "tx2"; }, "REQUIRE_EVIDENCE",
       kOtherRequest},
      {"subject mismatch",
       [](EvaluationRequest& r) {
         // The subject is checked before the namespace, so namespace "x" goes unreported. The
         // expected text shows the newline quoted as an escape.
         r.evidence.meta.subject = "acct-\n2";
         r.evidence.meta.namespace_ = "x";
       },
       "REQUIRE_EVIDENCE",
       "trusted evidence subject \"acct-\\n2\" does not match the action scope \"acct-1\""},
      {"empty subject passes", [](EvaluationRequest& r) { r.evidence.meta.subject.clear(); },
       "ALLOW", "proposed amount 100.00 is within the trusted limit 100.00"},
      {"empty scope passes",
       [](EvaluationRequest& r) {
         // An empty scope skips the subject check, but the fingerprint must be rebuilt because the
         // scope is one of its inputs.
         r.scope.clear();
         r.evidence.meta.request_fingerprint = RequestFingerprint("tenant", "tx1", "", "threshold");
       },
       "ALLOW", "proposed amount 100.00 is within the trusted limit 100.00"},
      {"namespace mismatch", [](EvaluationRequest& r) { r.evidence.meta.namespace_ = "Tenant"; },
       "REQUIRE_EVIDENCE", kOtherNamespace},
      {"expiry demands observed_at",
       [](EvaluationRequest& r) { r.evidence.meta.expires_at_unix = 5000; }, "REQUIRE_EVIDENCE",
       "freshness is required but the evidence carries no observed_at timestamp"},
      {"stale",
       [](EvaluationRequest& r) {
         r.now_unix = 1000;
         r.max_evidence_age_sec = 10;
         // 1000 - 989 = 11 seconds, one more than the 10 allowed.
         r.evidence.meta.observed_at_unix = 989;
       },
       "REQUIRE_EVIDENCE", "evidence is stale: observed 11s ago, but freshness requires <= 10s"},
      {"fresh and over the limit",
       [](EvaluationRequest& r) {
         r.now_unix = 1000;
         r.max_evidence_age_sec = 10;
         // 1000 - 990 = 10 seconds, equal to the maximum, counts as fresh. The threshold then
         // rejects 100.01, printed to two decimals.
         r.evidence.meta.observed_at_unix = 990;
         r.proposed.fields["amount"] = json::Value::Number(100.01);
       },
       "REJECT", "proposed amount 100.01 exceeds the trusted limit 100.00"},
  };
  Supervisor s = Supervisor::New();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvaluationRequest r = TrustedThreshold(100, 100);
    c.mutate(r);
    EvaluationResult got = MustEvaluate(s, r);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.reason, c.reason);
    // Every row reaches APPLIES, because the trusted and freshness refusals come after
    // applicability.
    EXPECT_TRUE(got.trace.applicable);
  }
}

TEST(SupervisorTest, CallerCanDemandTrustedEvidenceForAnyConstraint) {
  Supervisor s = Supervisor::New();
  EvaluationRequest r;
  r.constraint = "rank";
  r.evidence.options = {{"a", 1, false}};
  r.evidence.requested_rank = 1;
  r.evidence.evidence_complete = true;
  r.proposed.option = "a";
  EXPECT_EQ(MustEvaluate(s, r).verdict, "ALLOW");
  // rank does not opt into trusted evidence, so the same request passes until the caller sets the
  // flag. The default meta then fails the trust test.
  r.require_trusted_provider = true;
  EvaluationResult got = MustEvaluate(s, r);
  EXPECT_EQ(got.verdict, "REQUIRE_EVIDENCE");
  EXPECT_EQ(got.reason,
            "this constraint requires evidence from a trusted provider; agent- or "
            "caller-supplied evidence cannot authorize it");
}

TEST(SupervisorTest, TraceCarriesFingerprintsAndSuggestion) {
  Supervisor s = Supervisor::New();
  EvaluationRequest r;
  r.constraint = "rank";
  r.scope = "trip";
  // With no budget set, retry 2 is only recorded and the REJECT stands.
  r.retry_count = 2;
  r.evidence.options = {{"a", 100, false}, {"c", 200, false}};
  r.evidence.requested_rank = 1;
  r.evidence.evidence_complete = true;
  r.proposed.option = "c";
  EvaluationResult got = MustEvaluate(s, r);
  EXPECT_EQ(got.verdict, "REJECT");
  EXPECT_EQ(got.trace.constraint, "rank");
  EXPECT_EQ(got.trace.scope, "trip");
  EXPECT_EQ(got.trace.proposed, r.proposed);
  EXPECT_EQ(got.trace.evidence, r.evidence);
  EXPECT_EQ(got.trace.proposed_fingerprint, Fingerprint(r.proposed));
  EXPECT_EQ(got.trace.evidence_fingerprint, Fingerprint(r.evidence));
  // The rank constraint's suggestion, the cheapest option "a", reaches the trace through refuse.
  EXPECT_EQ(got.trace.suggested_from_evidence, "a");
  EXPECT_EQ(got.trace.retry_number, 2);
  EXPECT_FALSE(got.trace.allowed);
}

TEST(SupervisorTest, ValidateEvidenceTexts) {
  // Sets rank 1 so that rank's own screen passes and only structural errors show.
  auto options = [](std::vector<Option> list) {
    Evidence e;
    e.options = std::move(list);
    e.requested_rank = 1;
    return e;
  };
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::string constraint;
    Evidence evidence;
    std::string error;  // empty: no error
  } cases[] = {
      {"valid", "rank", options({{"a", 1, false}, {" a", 1, false}}), ""},
      {"blank id", "rank", options({{"a", 1, false}, {" \u3000", 1, false}, {"", 1, false}}),
       "option[1] has an empty id"},
      {"blank first", "rank", options({{" ", 1, false}, {"a", 1, false}}),
       "option[0] has an empty id"},
      {"duplicate", "threshold", options({{"a", 1, false}, {"a", -1, false}}),
       "duplicate option id \"a\""},
      {"nan", "rank", options({{"a", kNaN, false}}), "option \"a\" has a non-finite price"},
      {"negative", "rank", options({{"a", -2.5, false}}),
       "option \"a\" has a negative price (-2.5)"},
      {"tiny negative", "rank", options({{"a", -0.000001, false}}),
       "option \"a\" has a negative price (-1e-06)"},
      {"big negative", "rank", options({{"a", -1.2e6, false}, {"b", -120000, false}}),
       "option \"a\" has a negative price (-1.2e+06)"},
      {"negative zero", "rank", options({{"a", -0.0, false}}), ""},
      {"negative time", "rank",
       [] {
         Evidence e;
         // The rank is set so that the negative expiry is the only fault.
         e.requested_rank = 1;
         e.meta.expires_at_unix = -1;
         return e;
       }(),
       "evidence meta timestamps must be non-negative unix seconds"},
      {"expires before observed", "nope",
       [] {
         // Given to the unknown name "nope", this evidence shows that the structural screen runs
         // before the constraint lookup.
         Evidence e;
         e.meta.observed_at_unix = 10;
         e.meta.expires_at_unix = 9;
         return e;
       }(),
       "evidence meta expires_at is before observed_at"},
      {"unknown constraint", "nope", Evidence{}, "unknown constraint \"nope\""},
      {"rank needs a rank", "rank", Evidence{},
       "the rank constraint requires requested_rank >= 1 (got 0)"},
      {"threshold has no screen", "threshold", Evidence{}, ""},
  };
  Supervisor s = Supervisor::New();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Other rows show that "a" and " a" are distinct ids, the first blank id is reported by index,
    // a duplicate beats its negative price, and negative zero passes.
    Status status = s.ValidateEvidence(c.constraint, c.evidence);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.error);
      // None of these errors carries kUnknownConstraint, the unknown-name row included.
      EXPECT_FALSE(status.error().Is(kUnknownConstraint));
    }
  }
}

}  // namespace
}  // namespace qor::supervise
