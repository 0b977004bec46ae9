#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "supervise/model.h"

namespace qor::supervise {

// Evaluation of a constraint that is not registered; the error text is
// "supervise: unknown constraint: " followed by the quoted name.
inline constexpr Condition kUnknownConstraint("supervise: unknown constraint");

// A constraint's own judgement of an action.
struct Judgement {
  std::string verdict;
  std::string reason;
  std::string suggested;  // a better option id, or empty

  bool operator==(const Judgement&) const = default;
};

// A named rule that judges proposed actions against their evidence.
// Implementations are stateless and may be used from any thread.
class Constraint {
 public:
  virtual ~Constraint() = default;
  // Whether the constraint governs this action: kApplies, kDoesNotApply or
  // kCannotDetermine (any other text is treated as unrecognized).
  virtual std::string Applicable(const ProposedAction& action, const Evidence& evidence) const = 0;
  // The name under which the constraint is registered.
  virtual std::string Name() const = 0;
  virtual Judgement Validate(const ProposedAction& action, const Evidence& evidence) const = 0;
};

// Optional: a constraint-specific screen of freshly decoded evidence.
class EvidenceValidator {
 public:
  virtual ~EvidenceValidator() = default;
  virtual Status ValidateEvidence(const Evidence& evidence) const = 0;
};

// Optional: a constraint that demands trusted-provider evidence bound to its request.
class TrustedProviderRequirer {
 public:
  virtual ~TrustedProviderRequirer() = default;
  virtual bool RequiresTrustedProvider() const = 0;
};

// The input of one evaluation. Callers start from the defaults and fill what
// they have; clock_skew_sec stays 60.
struct EvaluationRequest {
  std::string constraint;
  std::string namespace_;
  std::string transaction;
  std::string scope;
  ProposedAction proposed;
  Evidence evidence;        // already decoded and screened
  int64_t retry_count = 0;  // refusals already counted for this request
  int64_t budget = 0;       // retry budget; 0 or negative means no bound
  int64_t now_unix = 0;
  int64_t max_evidence_age_sec = 0;  // 0 or negative means none
  int64_t clock_skew_sec = 60;
  bool require_trusted_provider = false;

  bool operator==(const EvaluationRequest&) const = default;
};

// What an evaluation saw and decided.
struct EvaluationTrace {
  std::string constraint;
  std::string scope;
  bool applicable = false;  // true once the constraint answered kApplies
  ProposedAction proposed;
  std::string proposed_fingerprint;
  Evidence evidence;
  std::string evidence_fingerprint;
  std::string verdict;  // the final verdict; empty for an unknown constraint
  std::string reason;   // refusal reason without the retry-budget prefix; empty for ALLOW
  int64_t retry_number = 0;
  std::string suggested_from_evidence;
  bool allowed = false;  // true exactly when the final verdict is ALLOW

  bool operator==(const EvaluationTrace&) const = default;
};

struct EvaluationResult {
  std::string verdict;  // empty when Evaluate returned an error
  std::string reason;
  EvaluationTrace trace;

  bool operator==(const EvaluationResult&) const = default;
};

// The registry of named constraints and the one place where a verdict is
// decided, failing closed. Built complete by New; afterwards only read, by
// one thread at a time.
class Supervisor {
 public:
  // A supervisor with RankConstraint under "rank" and ThresholdConstraint
  // under "threshold".
  static Supervisor New();

  Supervisor() = default;
  Supervisor(Supervisor&&) = default;
  Supervisor& operator=(Supervisor&&) = default;

  // Stores the constraint under its Name(), replacing one of the same name.
  void Register(std::unique_ptr<Constraint> constraint);
  // Whether a constraint of exactly this name is registered.
  bool Has(std::string_view name) const;

  // Evaluates the request and fills *result (always, even on error). The
  // only error is kUnknownConstraint (wrapped with the quoted name).
  Status Evaluate(const EvaluationRequest& request, EvaluationResult* result) const;
  // As above, moving the request's action and evidence into the trace.
  Status Evaluate(EvaluationRequest&& request, EvaluationResult* result) const;

  // Screens decoded evidence for the named constraint: structural checks,
  // then "unknown constraint %q" (no condition), then the constraint's own
  // EvidenceValidator if it has one.
  Status ValidateEvidence(std::string_view constraint, const Evidence& evidence) const;

 private:
  // Evaluate, once the trace holds the request's action and evidence (which
  // the request may no longer hold).
  Status Judge(const EvaluationRequest& request, EvaluationResult* result) const;

  std::map<std::string, std::unique_ptr<Constraint>, std::less<>> constraints_;
};

}  // namespace qor::supervise
