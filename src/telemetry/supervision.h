#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/writer.h"

namespace qor::supervise {
struct EvaluationResult;
}  // namespace qor::supervise

namespace qor::telemetry {

// The supervision part of one decision of a run. Every member is optional in
// JSON; retry_number and executed are written whenever present, even as 0 or
// false. Times are unix seconds.
struct Supervision {
  std::string applicable_constraint;
  std::string scope;
  std::string transaction_id;
  std::string verdict;
  std::string proposed_option;
  std::string proposed_kind;
  std::string proposed_fingerprint;
  std::string proposed_fields_redacted;
  std::string trusted_evidence_ref;
  std::string evidence_fingerprint;
  std::string evidence_source;
  std::string evidence_version;
  int64_t evidence_observed_at_unix = 0;
  int64_t evidence_expires_at_unix = 0;
  std::string evidence_trust;
  std::string evidence_provider_id;
  std::string evidence_subject;
  std::string evidence_request_fp;  // "evidence_request_fingerprint"
  std::string rejection_reason;
  std::optional<int64_t> retry_number;
  std::string suggested_from_evidence;
  std::optional<bool> executed;
  std::string auth_state;
  std::string idempotency_key;
  int64_t issued_at_unix = 0;
  int64_t consumed_at_unix = 0;
  int64_t executed_at_unix = 0;

  bool operator==(const Supervision&) const = default;
};

void WriteJson(json::Writer& w, const Supervision& s);

// A new record describing an evaluation: constraint, scope, final verdict,
// proposed option/kind/fingerprint, the given evidence reference, evidence
// fingerprint/source/version/observed-at, unprefixed reason, retry number
// (always present), suggested option and executed (= the trace's allowed flag).
Supervision SupervisionFromDecision(const supervise::EvaluationResult& result,
                                    std::string_view evidence_ref);

}  // namespace qor::telemetry
