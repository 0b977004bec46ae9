// The "check" command: the gate in front of every governed side effect.
#include <string>
#include <utility>

#include "authz/record.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "bridge/evidence.h"
#include "bridge/ext_session.h"
#include "bridge/reply.h"
#include "telemetry/redact.h"
#include "telemetry/supervision.h"

namespace qor::bridge {
namespace {

// C++ division truncates toward zero, so a negative remainder means the quotient must drop by one.
// Example: -1 ns gives 0 with remainder -1, which becomes -1 s.
int64_t FloorSeconds(int64_t nanos) {
  int64_t s = nanos / 1'000'000'000;
  if (nanos % 1'000'000'000 < 0) --s;
  return s;
}

std::string RetryKey(std::string_view transaction, std::string_view constraint) {
  std::string key;
  key.reserve(transaction.size() + 1 + constraint.size());
  key.append(transaction);
  // The 0x1F separator keeps ("ab","c") and ("a","bc") apart, provided the transaction text holds
  // no 0x1F byte.
  key.push_back('\x1f');
  key.append(constraint);
  return key;
}

}  // namespace

std::string ExtSession::Check(const SessionCmd& cmd) {
  // mu_ is held for the whole check, so the retry count, the sequence number and the appended
  // decision change together. Each gate before the evaluation returns an error reply without
  // touching the store or the sequence.
  std::lock_guard<std::mutex> lock(mu_);
  PackOldDecisions();
  if (supervision_ != "experimental") {
    return ErrReply(
        "constrained supervision is experimental and off by default; open the trace with "
        "supervision='experimental'");
  }
  // A scope made only of white space counts as empty.
  if (utf8::TrimSpace(cmd.scope).empty()) {
    return ErrReply(
        "supervision check requires a non-empty 'scope' identifying the resource/entity being "
        "supervised");
  }
  if (!sup_.Has(cmd.constraint)) {
    return ErrReply("unknown constraint '" + cmd.constraint +
                    "': QOR fails closed and will not authorize an action under a constraint it "
                    "does not implement; register the constraint or correct the name");
  }
  Result<supervise::Evidence> evidence = DecodeEvidenceStrict(sup_, &cmd.evidence, cmd.constraint);
  if (!evidence.has_value()) return ErrReply("malformed evidence: " + evidence.error().message());
  std::string transaction(utf8::TrimSpace(cmd.transaction_id));
  // When the trimmed transaction id is empty, the untrimmed scope stands in as the transaction.
  if (transaction.empty()) transaction = cmd.scope;
  if (store_err_.has_value()) {
    return ErrReply("supervision store unavailable (fail closed): " + store_err_->message());
  }

  // One clock reading serves the evaluation, the timestamp and the issue time.
  const int64_t now_nanos = clock_.NowUnixNanos();
  // Flooring keeps times before the epoch in the earlier second, so -1 ns becomes -1 and not 0.
  const int64_t now = FloorSeconds(now_nanos);
  // The retry counter is kept per transaction and constraint pair.
  const std::string retry_key = RetryKey(transaction, cmd.constraint);
  Result<int64_t> retries = store_->RetryCount(retry_key);
  if (!retries.has_value()) {
    return ErrReply("supervision store unavailable reading retry state (fail closed): " +
                    retries.error().message());
  }

  supervise::EvaluationRequest req;
  req.constraint = cmd.constraint;
  req.namespace_ = cmd.namespace_;
  req.transaction = transaction;
  req.scope = cmd.scope;
  req.proposed = cmd.proposed;
  req.evidence = std::move(evidence).value();
  req.retry_count = retries.value();
  req.budget = budget_;
  req.now_unix = now;
  req.max_evidence_age_sec = cmd.max_evidence_age_sec;
  req.clock_skew_sec = 60;
  req.require_trusted_provider = cmd.require_trusted_provider;
  supervise::EvaluationResult result;
  if (qor::Status s = sup_.Evaluate(std::move(req), &result); !s.has_value()) {
    return ErrReply("supervision refused (fail closed): " + s.error().message());
  }
  const bool allow = result.verdict == supervise::kAllow;
  if (!allow) {
    // Only a verdict other than allow bumps the stored counter for this key.
    Result<int64_t> incr = store_->IncrRetry(retry_key);
    if (!incr.has_value()) {
      return ErrReply("supervision store unavailable recording retry (fail closed): " +
                      incr.error().message());
    }
  }

  // The number is taken from here on, even if the authorization cannot be stored.
  const int64_t seq = ++seq_;
  const supervise::EvaluationTrace& trace = result.trace;
  const supervise::EvidenceMeta& meta = trace.evidence.meta;
  const std::string_view evidence_ref =
      !meta.evidence_id.empty() ? meta.evidence_id : trace.evidence_fingerprint;
  // auth_id is derived from the namespace, transaction, scope, constraint and both fingerprints.
  // It is returned as both the authorization id and the idempotency key.
  std::string auth_id = authz::ID(cmd.namespace_, transaction, cmd.scope, cmd.constraint,
                                  trace.proposed_fingerprint, trace.evidence_fingerprint);
  std::string decision_id = DecisionID(seq);
  if (allow) {
    authz::Record rec;
    rec.id = auth_id;
    rec.namespace_ = cmd.namespace_;
    rec.run_id = run_id_;
    rec.decision_id = decision_id;
    rec.transaction = transaction;
    rec.scope = cmd.scope;
    rec.agent_id = cmd.agent_id;
    rec.constraint = cmd.constraint;
    rec.action_fp = trace.proposed_fingerprint;
    rec.evidence_fp = trace.evidence_fingerprint;
    rec.observed_at = meta.observed_at_unix;
    rec.expires_at = meta.expires_at_unix;
    rec.max_age_sec = cmd.max_evidence_age_sec;
    rec.issued_at = now;
    if (qor::Status s = store_->Create(rec); !s.has_value()) {
      // The number stays used; no decision is recorded.
      return ErrReply("supervision store could not persist the authorization (fail closed): " +
                      s.error().message());
    }
  }

  // A decision is appended only after every earlier step has succeeded, so an error reply never
  // leaves a half-recorded decision.
  OpenDecision& open = AppendDecision(seq, now_nanos);
  telemetry::DecisionRecord& d = open.record;
  d.decision_type = cmd.action;
  d.action = cmd.action;
  d.agent_id = cmd.agent_id;
  d.tool = cmd.tool;
  telemetry::Supervision sv = telemetry::SupervisionFromDecision(result, evidence_ref);
  sv.transaction_id = transaction;
  if (!trace.proposed.fields.empty()) {
    // If redaction fails, the field is left empty rather than failing the check.
    sv.proposed_fields_redacted =
        telemetry::RedactedArgsText(trace.proposed.fields).value_or(std::string());
  }
  sv.evidence_expires_at_unix = meta.expires_at_unix;
  sv.evidence_trust = meta.trust;
  sv.evidence_provider_id = meta.provider_id;
  sv.evidence_subject = meta.subject;
  sv.evidence_request_fp = meta.request_fingerprint;
  sv.executed = false;
  if (allow) {
    sv.auth_state = std::string(authz::kStateIssued);
    sv.idempotency_key = auth_id;
    sv.issued_at_unix = now;
    open.auth_bound = true;
  }
  d.supervision = std::move(sv);
  // The evaluated action, for the claim and the confirmation that follow.
  last_fingerprinted_.emplace(std::move(result.trace.proposed), trace.proposed_fingerprint);
  DecisionProv& prov = open.prov;
  prov.reported.reserve(8);  // and the "executed" its confirmation adds
  prov.reported = {"action",         "proposed", "constraint", "scope",
                   "transaction_id", "agent_id", "evidence"};
  prov.derived = {"id",
                  "sequence",
                  "timestamp",
                  "supervision.verdict",
                  "supervision.retry_number",
                  "supervision.suggested_from_evidence",
                  "supervision.proposed_fingerprint",
                  "supervision.evidence_fingerprint",
                  "supervision.idempotency_key",
                  "supervision.issued_at_unix"};
  // The audit event is emitted for every decision, whether or not it was allowed.
  AuditEvent("issued", d);

  // The reply repeats the fingerprints and the resolved transaction id so the caller can bind its
  // later claim and confirmation to this decision.
  return Reply()
      .Bool("ok", true)
      .Str("decision_id", d.id)
      .Str("verdict", result.verdict)
      .Str("reason", result.reason)
      .Int("retry_number", trace.retry_number)
      .Str("suggested", trace.suggested_from_evidence)
      .Bool("allowed", allow)
      .Str("scope", cmd.scope)
      .Str("transaction_id", transaction)
      .Str("action_fingerprint", trace.proposed_fingerprint)
      .Str("evidence_fingerprint", trace.evidence_fingerprint)
      .Str("authorization_id", auth_id)
      .Str("idempotency_key", auth_id)
      .Finish();
}

}  // namespace qor::bridge
