/*
 * Supervisor keeps constraints in a map by name and decides one verdict per evaluation, failing
 * closed. Evaluate resets the result and puts the action and evidence into the trace, by copy or
 * by move. Judge then runs a fixed order of checks: constraint lookup, applicability,
 * trusted-provider binding when demanded, freshness when configured, and last the constraint's own
 * Validate. Each refusal goes through one lambda that applies the retry budget. ValidateEvidence
 * is a separate screen of decoded evidence: structural tests, then name lookup, then the
 * constraint's optional EvidenceValidator.
 */
#include "supervise/supervisor.h"

#include <cmath>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "supervise/rank.h"
#include "supervise/threshold.h"

namespace qor::supervise {
namespace {

// The structural screen of decoded evidence; the first failing test decides.
Status ValidateStructural(const Evidence& evidence) {
  // Holds views into the option ids, which stay valid while the borrowed evidence is scanned. Ids
  // are compared exactly, so "a" and " a" are distinct.
  std::set<std::string_view> seen;
  for (size_t i = 0; i < evidence.options.size(); ++i) {
    const Option& option = evidence.options[i];
    // Only the emptiness test uses the trimmed id. Per the tests, a full-width space also counts
    // as blank, and the reported index is the option's position in the list.
    if (utf8::TrimSpace(option.id).empty()) {
      return Error::Message(StrFormat("option[%zu] has an empty id", i));
    }
    // A duplicate is reported before its price is examined, so a second "a" priced -1 fails as a
    // duplicate and not as negative.
    if (!seen.insert(option.id).second) {
      return Error::Message(StrFormat("duplicate option id %s", Quote(option.id).c_str()));
    }
    // NaN and infinities must be caught here, because NaN < 0 is false and NaN would otherwise
    // pass the sign test.
    if (!std::isfinite(option.price)) {
      return Error::Message(
          StrFormat("option %s has a non-finite price", Quote(option.id).c_str()));
    }
    // -0.0 < 0 is false, so negative zero passes. Per the tests, FormatPlain renders values such
    // as -2.5, -1e-06 and -1.2e+06.
    if (option.price < 0) {
      return Error::Message(StrFormat("option %s has a negative price (%s)",
                                      Quote(option.id).c_str(), FormatPlain(option.price).c_str()));
    }
  }
  const EvidenceMeta& meta = evidence.meta;
  // Meta is checked only after every option passes, so an option error takes precedence. A zero
  // timestamp means unset.
  if (meta.observed_at_unix < 0 || meta.expires_at_unix < 0) {
    return Error::Message("evidence meta timestamps must be non-negative unix seconds");
  }
  // The ordering is checked only when both timestamps are set. For example, observed 10 with
  // expires 9 fails, while expires 9 with no observed_at passes this screen.
  if (meta.observed_at_unix > 0 && meta.expires_at_unix > 0 &&
      meta.expires_at_unix < meta.observed_at_unix) {
    return Error::Message("evidence meta expires_at is before observed_at");
  }
  return OkStatus();
}

// The first failing trusted-provider test's reason, or "" when all pass;
// `meta` is that of the request's evidence.
std::string TrustedProviderFailure(const EvaluationRequest& request, const EvidenceMeta& meta) {
  // An exact string comparison, so another spelling such as lowercase "trusted_provider" fails.
  if (meta.trust != kTrustedProvider) {
    return "this constraint requires evidence from a trusted provider; agent- or "
           "caller-supplied evidence cannot authorize it";
  }
  const std::string expected = RequestFingerprint(request.namespace_, request.transaction,
                                                  request.scope, request.constraint);
  // An empty stored fingerprint is refused outright instead of being compared with the expected
  // one.
  if (meta.request_fingerprint.empty() || meta.request_fingerprint != expected) {
    return "trusted evidence was resolved for a different request "
           "(namespace/transaction/scope/constraint); re-resolve for this request";
  }
  // Skipped when either the scope or the subject is empty, so evidence without a subject can still
  // pass.
  if (!request.scope.empty() && !meta.subject.empty() && request.scope != meta.subject) {
    return StrFormat("trusted evidence subject %s does not match the action scope %s",
                     Quote(meta.subject).c_str(), Quote(request.scope).c_str());
  }
  // Exact and case-sensitive: "Tenant" does not match "tenant".
  if (meta.namespace_ != request.namespace_) {
    return "trusted evidence belongs to a different namespace/tenant";
  }
  return "";
}

}  // namespace

Supervisor Supervisor::New() {
  Supervisor s;
  s.Register(std::make_unique<RankConstraint>());
  s.Register(std::make_unique<ThresholdConstraint>());
  return s;
}

// The name is read before the move, which leaves constraint empty. insert_or_assign destroys any
// earlier constraint of the same name.
void Supervisor::Register(std::unique_ptr<Constraint> constraint) {
  std::string name = constraint->Name();
  constraints_.insert_or_assign(std::move(name), std::move(constraint));
}

// The transparent comparator lets find take a string_view without building a string. Matching is
// exact, so "Rank" is not "rank".
bool Supervisor::Has(std::string_view name) const {
  return constraints_.find(name) != constraints_.end();
}

// The reset means no field from an earlier use of *result survives, even on the error path.
Status Supervisor::Evaluate(const EvaluationRequest& request, EvaluationResult* result) const {
  *result = EvaluationResult{};
  result->trace.proposed = request.proposed;
  result->trace.evidence = request.evidence;
  return Judge(request, result);
}

// After these moves the request's action and evidence are moved-from, which is why Judge reads
// them only through the trace.
Status Supervisor::Evaluate(EvaluationRequest&& request, EvaluationResult* result) const {
  *result = EvaluationResult{};
  result->trace.proposed = std::move(request.proposed);
  result->trace.evidence = std::move(request.evidence);
  return Judge(request, result);
}

// The trace is filled before the lookup, so an unknown constraint still leaves its name, scope,
// fingerprints and retry number in the trace.
Status Supervisor::Judge(const EvaluationRequest& request, EvaluationResult* result) const {
  EvaluationTrace& trace = result->trace;
  const ProposedAction& proposed = trace.proposed;
  const Evidence& evidence = trace.evidence;
  trace.constraint = request.constraint;
  trace.scope = request.scope;
  trace.proposed_fingerprint = Fingerprint(proposed);
  trace.evidence_fingerprint = Fingerprint(evidence);
  trace.retry_number = request.retry_count;

  auto it = constraints_.find(request.constraint);
  // The only error return. It bypasses refuse, so no verdict is set and the retry budget is
  // ignored.
  if (it == constraints_.end()) {
    result->reason = "unknown constraint: " + request.constraint;
    return Error(kUnknownConstraint, Quote(request.constraint));
  }
  const Constraint& constraint = *it->second;

  // allow clears trace.reason, so the trace keeps a reason only for refusals, while result.reason
  // keeps the allowing text.
  auto allow = [&](std::string reason) {
    result->verdict = std::string(kAllow);
    result->reason = std::move(reason);
    trace.verdict = std::string(kAllow);
    trace.reason.clear();
    trace.allowed = true;
    return OkStatus();
  };
  // Refuses with the verdict, turning it into RECOVERY_EXHAUSTED once the
  // retry budget is spent; the trace keeps the bare reason.
  auto refuse = [&](std::string_view verdict, const std::string& reason, std::string suggested) {
    trace.suggested_from_evidence = std::move(suggested);
    trace.allowed = false;
    trace.reason = reason;
    // For example, retry 4 with budget 4 is already exhausted. A budget of 0 or below never
    // bounds. ALLOW never reaches this lambda, so an allowed action is never turned into
    // RECOVERY_EXHAUSTED.
    if (request.budget > 0 && request.retry_count >= request.budget) {
      result->verdict = std::string(kRecoveryExhausted);
      result->reason = "retry budget exhausted: " + reason;
    } else {
      result->verdict = std::string(verdict);
      result->reason = reason;
    }
    trace.verdict = result->verdict;
    return OkStatus();
  };

  // Compared exactly against the three constants. Any other answer, including a lowercase
  // spelling, is refused below.
  const std::string applicability = constraint.Applicable(proposed, evidence);
  if (applicability == kDoesNotApply) {
    return allow("constraint positively does not apply to this action");
  }
  if (applicability == kCannotDetermine) {
    return refuse(kRequireEvidence,
                  "constraint applicability could not be determined from the proposed "
                  "action/evidence; supply the missing fields",
                  "");
  }
  if (applicability != kApplies) {
    return refuse(kRequireEvidence,
                  "constraint returned an unrecognized applicability; refusing (fail closed)", "");
  }
  trace.applicable = true;

  // The trusted check runs when the caller asks for it or when the constraint opts in through the
  // mixin. The cast yields null for constraints that do not implement it.
  const auto* requirer = dynamic_cast<const TrustedProviderRequirer*>(&constraint);
  if (request.require_trusted_provider ||
      (requirer != nullptr && requirer->RequiresTrustedProvider())) {
    std::string failure = TrustedProviderFailure(request, evidence.meta);
    if (!failure.empty()) return refuse(kRequireEvidence, failure, "");
  }

  const EvidenceMeta& meta = evidence.meta;
  // Freshness is checked when the request sets a maximum age or the evidence carries an expiry, so
  // an expiry alone is enough to trigger it.
  if (request.max_evidence_age_sec > 0 || meta.expires_at_unix > 0) {
    Freshness freshness =
        CheckFreshness(meta.observed_at_unix, meta.expires_at_unix, request.now_unix,
                       request.max_evidence_age_sec, request.clock_skew_sec);
    if (!freshness.fresh) return refuse(kRequireEvidence, freshness.reason, "");
  }

  Judgement judgement = constraint.Validate(proposed, evidence);
  // Copied before branching. refuse sets it again from the moved suggestion, and any verdict other
  // than ALLOW is passed on as is, subject to the budget.
  trace.suggested_from_evidence = judgement.suggested;
  if (judgement.verdict == kAllow) return allow(std::move(judgement.reason));
  return refuse(judgement.verdict, judgement.reason, std::move(judgement.suggested));
}

Status Supervisor::ValidateEvidence(std::string_view constraint, const Evidence& evidence) const {
  // Structural tests run before lookup, so an unknown name with bad timestamps reports the
  // timestamp error.
  QOR_TRY(ValidateStructural(evidence));
  auto it = constraints_.find(constraint);
  if (it == constraints_.end()) {
    // A plain message with no condition, unlike Evaluate's kUnknownConstraint error.
    return Error::Message("unknown constraint " + Quote(constraint));
  }
  // Constraints without an EvidenceValidator, such as threshold, pass once the structural screen
  // passes.
  if (const auto* validator = dynamic_cast<const EvidenceValidator*>(it->second.get())) {
    return validator->ValidateEvidence(evidence);
  }
  return OkStatus();
}

}  // namespace qor::supervise
