#include "bridge/ext_session.h"

#include <utility>

#include "authz/file_store.h"
#include "authz/mem_store.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "supervise/model.h"

namespace qor::bridge {
namespace {

std::string RunIDFor(const SessionCmd& start, int64_t now_nanos) {
  if (!start.run_id.empty()) return start.run_id;
  return StrFormat("ext-run-%lld", static_cast<long long>(now_nanos));
}

// Writes unix seconds as the JSON number of their double value, as a
// dynamically typed number is written (exact integers up to 2^53).
void WriteTime(json::Writer& w, int64_t unix_seconds) {
  constexpr int64_t kExact = int64_t{1} << 53;
  if (unix_seconds >= -kExact && unix_seconds <= kExact) {
    w.Int(unix_seconds);
  } else {
    w.Double(static_cast<double>(unix_seconds));
  }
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

std::string ExtSession::ActionFingerprint(const supervise::ProposedAction& action) {
  if (last_fingerprinted_.has_value() && last_fingerprinted_->first == action) {
    return last_fingerprinted_->second;
  }
  std::string fp = supervise::Fingerprint(action);
  last_fingerprinted_.emplace(action, fp);
  return fp;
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
  // The 22 members in ascending key order, written straight as the stored text.
  json::Writer w;
  w.BeginObject();
  auto text = [&w](std::string_view key, std::string_view value) {
    w.Key(key);
    w.String(value);
  };
  auto time = [&w](std::string_view key, int64_t unix_seconds) {
    w.Key(key);
    WriteTime(w, unix_seconds);
  };
  text("action_fingerprint", s.proposed_fingerprint);
  text("agent_id", d.agent_id);
  text("auth_state", s.auth_state);
  text("authorization_id", s.idempotency_key);
  text("constraint", s.applicable_constraint);
  time("consumed_at", s.consumed_at_unix);
  text("decision_id", d.id);
  text("event", event);
  text("evidence_fingerprint", s.evidence_fingerprint);
  text("evidence_provider_id", s.evidence_provider_id);
  text("evidence_ref", s.trusted_evidence_ref);
  text("evidence_request_fingerprint", s.evidence_request_fp);
  text("evidence_subject", s.evidence_subject);
  text("evidence_trust", s.evidence_trust);
  time("executed_at", s.executed_at_unix);
  time("issued_at", s.issued_at_unix);
  text("proposed_params_redacted", s.proposed_fields_redacted);
  text("run_id", run_id_);
  text("scope", s.scope);
  text("tool", d.tool);
  text("transaction_id", s.transaction_id);
  text("verdict", s.verdict);
  w.EndObject();
  // An event that cannot be encoded is not written at all.
  Result<std::string> line = w.Finish();
  if (!line.has_value()) return;
  // A failed audit write neither changes the reply nor undoes the command.
  (void)sink->AppendAudit(std::move(line).value());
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
