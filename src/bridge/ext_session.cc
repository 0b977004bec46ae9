#include "bridge/ext_session.h"

#include <utility>

#include "authz/file_store.h"
#include "authz/mem_store.h"
#include "base/json/value.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qor::bridge {
namespace {

std::string RunIDFor(const SessionCmd& start, int64_t now_nanos) {
  if (!start.run_id.empty()) return start.run_id;
  return StrFormat("ext-run-%lld", static_cast<long long>(now_nanos));
}

json::Value Time(int64_t unix_seconds) {
  return json::Value::Number(static_cast<double>(unix_seconds));
}

}  // namespace

ExtSession::ExtSession(const SessionCmd& start, const SessionEnv& env)
    : clock_(env.clock),
      started_at_nanos_(env.clock.NowUnixNanos()),
      run_id_(RunIDFor(start, started_at_nanos_)),
      task_(start.task),
      task_type_(start.task_type),
      provider_(start.provider.empty() ? "openai" : start.provider),
      supervision_(start.supervision.empty() ? "off" : start.supervision),
      budget_(start.budget != 0 ? start.budget : 4),
      sup_(supervise::Supervisor::New()) {
  if (env.authz_dir.empty()) {
    store_ = authz::NewMemStore();
    return;
  }
  Result<std::unique_ptr<authz::FileStore>> opened =
      authz::OpenFileStore(env.authz_dir, env.clock, env.random);
  if (opened.has_value()) {
    store_ = std::move(opened).value();
  } else {
    store_err_ = std::move(opened).error();
  }
}

std::string ExtSession::ResolveAuthID(const SessionCmd& cmd) const {
  if (!utf8::TrimSpace(cmd.authorization_id).empty()) return cmd.authorization_id;
  if (!cmd.of.empty()) {
    auto it = auth_by_decision_.find(cmd.of);
    return it != auth_by_decision_.end() ? it->second : std::string();
  }
  return std::string();
}

std::string DecisionID(int64_t seq) {
  return StrFormat("decision_%03lld", static_cast<long long>(seq));
}

telemetry::DecisionRecord& ExtSession::AppendDecision(int64_t seq, int64_t timestamp_nanos) {
  auto decision = std::make_unique<telemetry::DecisionRecord>();
  decision->id = DecisionID(seq);
  decision->sequence = seq;
  decision->timestamp = timestamp_nanos;
  telemetry::DecisionRecord& ref = *decision;
  decisions_.push_back(std::move(decision));
  by_id_.emplace(ref.id, &ref);
  return ref;
}

void ExtSession::AuditEvent(std::string_view event, const telemetry::DecisionRecord& d) {
  if (store_ == nullptr) return;
  authz::AuditSink* sink = store_->AsAuditSink();
  if (sink == nullptr || !d.supervision.has_value()) return;
  const telemetry::Supervision& s = *d.supervision;
  using json::Value;
  authz::AuditEvent e;
  // Members in ascending key order, each placed at the end without a search.
  auto add = [&e](const char* key, Value value) { e.emplace_hint(e.end(), key, std::move(value)); };
  add("action_fingerprint", Value::String(s.proposed_fingerprint));
  add("agent_id", Value::String(d.agent_id));
  add("auth_state", Value::String(s.auth_state));
  add("authorization_id", Value::String(s.idempotency_key));
  add("constraint", Value::String(s.applicable_constraint));
  add("consumed_at", Time(s.consumed_at_unix));
  add("decision_id", Value::String(d.id));
  add("event", Value::String(std::string(event)));
  add("evidence_fingerprint", Value::String(s.evidence_fingerprint));
  add("evidence_provider_id", Value::String(s.evidence_provider_id));
  add("evidence_ref", Value::String(s.trusted_evidence_ref));
  add("evidence_request_fingerprint", Value::String(s.evidence_request_fp));
  add("evidence_subject", Value::String(s.evidence_subject));
  add("evidence_trust", Value::String(s.evidence_trust));
  add("executed_at", Time(s.executed_at_unix));
  add("issued_at", Time(s.issued_at_unix));
  add("proposed_params_redacted", Value::String(s.proposed_fields_redacted));
  add("run_id", Value::String(run_id_));
  add("scope", Value::String(s.scope));
  add("tool", Value::String(d.tool));
  add("transaction_id", Value::String(s.transaction_id));
  add("verdict", Value::String(s.verdict));
  // A failed audit write neither changes the reply nor undoes the command.
  (void)sink->AppendAudit(std::move(e));
}

std::string AuthStoreErr(std::string_view op, std::string_view id, const Error& err) {
  std::string o(op);
  if (err.Is(authz::kNotFound)) return o + ": unknown authorization " + std::string(id);
  if (err.Is(authz::kMalformedID)) return o + ": malformed authorization id";
  if (err.Is(authz::kCorrupt)) {
    return o + ": authorization state is CORRUPT and needs reconciliation for " + std::string(id);
  }
  if (err.Is(authz::kIncompatibleSchema)) return o + ": incompatible durable schema";
  return o + ": authorization store unavailable: " + err.message();
}

}  // namespace qor::bridge
