#include "telemetry/supervision.h"

#include "supervise/supervisor.h"

namespace qor::telemetry {
namespace {

void OptString(json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

void OptInt(json::Writer& w, std::string_view key, int64_t v) {
  if (v == 0) return;
  w.Key(key);
  w.Int(v);
}

}  // namespace

Supervision SupervisionFromDecision(const supervise::EvaluationResult& result,
                                    std::string_view evidence_ref) {
  const supervise::EvaluationTrace& trace = result.trace;
  Supervision s;
  s.applicable_constraint = trace.constraint;
  s.scope = trace.scope;
  s.verdict = result.verdict;
  s.proposed_option = trace.proposed.option;
  s.proposed_kind = trace.proposed.kind;
  s.proposed_fingerprint = trace.proposed_fingerprint;
  s.trusted_evidence_ref = std::string(evidence_ref);
  s.evidence_fingerprint = trace.evidence_fingerprint;
  s.evidence_source = trace.evidence.meta.source;
  s.evidence_version = trace.evidence.meta.version;
  s.evidence_observed_at_unix = trace.evidence.meta.observed_at_unix;
  s.rejection_reason = trace.reason;
  s.retry_number = trace.retry_number;
  s.suggested_from_evidence = trace.suggested_from_evidence;
  s.executed = trace.allowed;
  return s;
}

void WriteJson(json::Writer& w, const Supervision& s) {
  w.BeginObject();
  OptString(w, "applicable_constraint", s.applicable_constraint);
  OptString(w, "scope", s.scope);
  OptString(w, "transaction_id", s.transaction_id);
  OptString(w, "verdict", s.verdict);
  OptString(w, "proposed_option", s.proposed_option);
  OptString(w, "proposed_kind", s.proposed_kind);
  OptString(w, "proposed_fingerprint", s.proposed_fingerprint);
  OptString(w, "proposed_fields_redacted", s.proposed_fields_redacted);
  OptString(w, "trusted_evidence_ref", s.trusted_evidence_ref);
  OptString(w, "evidence_fingerprint", s.evidence_fingerprint);
  OptString(w, "evidence_source", s.evidence_source);
  OptString(w, "evidence_version", s.evidence_version);
  OptInt(w, "evidence_observed_at_unix", s.evidence_observed_at_unix);
  OptInt(w, "evidence_expires_at_unix", s.evidence_expires_at_unix);
  OptString(w, "evidence_trust", s.evidence_trust);
  OptString(w, "evidence_provider_id", s.evidence_provider_id);
  OptString(w, "evidence_subject", s.evidence_subject);
  OptString(w, "evidence_request_fingerprint", s.evidence_request_fp);
  OptString(w, "rejection_reason", s.rejection_reason);
  if (s.retry_number.has_value()) {
    w.Key("retry_number");
    w.Int(*s.retry_number);
  }
  OptString(w, "suggested_from_evidence", s.suggested_from_evidence);
  if (s.executed.has_value()) {
    w.Key("executed");
    w.Bool(*s.executed);
  }
  OptString(w, "auth_state", s.auth_state);
  OptString(w, "idempotency_key", s.idempotency_key);
  OptInt(w, "issued_at_unix", s.issued_at_unix);
  OptInt(w, "consumed_at_unix", s.consumed_at_unix);
  OptInt(w, "executed_at_unix", s.executed_at_unix);
  w.EndObject();
}

}  // namespace qor::telemetry
