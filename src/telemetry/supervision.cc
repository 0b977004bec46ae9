/*
 * Builds the Supervision record for one supervisor evaluation and writes it as JSON.
 * SupervisionFromDecision takes the verdict from the result and most of the remaining members from
 * its trace, while the evidence reference comes from the caller. WriteJson writes every member
 * only when it is set or non-empty. Members this builder leaves at their defaults, such as
 * transaction_id, evidence_trust, auth_state or the issued/consumed/executed times, do not appear
 * unless filled elsewhere.
 */
#include "telemetry/supervision.h"

#include "supervise/supervisor.h"

namespace qor::telemetry {

// The evaluation trace supplies the constraint, scope, proposal, evidence metadata, reason, retry
// number and suggestion. executed takes the trace's allowed value.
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
  // The view is copied into an owned string so that the record does not depend on the caller's
  // buffer.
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
  w.OptionalString("applicable_constraint", s.applicable_constraint);
  w.OptionalString("scope", s.scope);
  w.OptionalString("transaction_id", s.transaction_id);
  w.OptionalString("verdict", s.verdict);
  w.OptionalString("proposed_option", s.proposed_option);
  w.OptionalString("proposed_kind", s.proposed_kind);
  w.OptionalString("proposed_fingerprint", s.proposed_fingerprint);
  w.OptionalString("proposed_fields_redacted", s.proposed_fields_redacted);
  w.OptionalString("trusted_evidence_ref", s.trusted_evidence_ref);
  w.OptionalString("evidence_fingerprint", s.evidence_fingerprint);
  w.OptionalString("evidence_source", s.evidence_source);
  w.OptionalString("evidence_version", s.evidence_version);
  w.OptionalInt("evidence_observed_at_unix", s.evidence_observed_at_unix);
  w.OptionalInt("evidence_expires_at_unix", s.evidence_expires_at_unix);
  w.OptionalString("evidence_trust", s.evidence_trust);
  w.OptionalString("evidence_provider_id", s.evidence_provider_id);
  w.OptionalString("evidence_subject", s.evidence_subject);
  // The JSON key is spelled out in full even though the member is named evidence_request_fp.
  w.OptionalString("evidence_request_fingerprint", s.evidence_request_fp);
  w.OptionalString("rejection_reason", s.rejection_reason);
  // retry_number and executed are written whenever they are present, including 0 and false.
  if (s.retry_number.has_value()) {
    w.Key("retry_number");
    w.Int(*s.retry_number);
  }
  w.OptionalString("suggested_from_evidence", s.suggested_from_evidence);
  if (s.executed.has_value()) {
    w.Key("executed");
    w.Bool(*s.executed);
  }
  w.OptionalString("auth_state", s.auth_state);
  w.OptionalString("idempotency_key", s.idempotency_key);
  w.OptionalInt("issued_at_unix", s.issued_at_unix);
  w.OptionalInt("consumed_at_unix", s.consumed_at_unix);
  w.OptionalInt("executed_at_unix", s.executed_at_unix);
  w.EndObject();
}

}  // namespace qor::telemetry
