// The "record" command: what the outside runtime reports it did, and the
// confirmation of a governed execution.
#include "authz/record.h"

#include <string>
#include <utility>

#include "base/json/writer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "bridge/ext_session.h"
#include "bridge/reply.h"
#include "cost/pricing.h"
#include "supervise/model.h"
#include "telemetry/redact.h"

namespace qor::bridge {

// Holds mu_ for the whole call and returns {"decision_id":…,"ok":true} or an error reply. The
// reported fields are copied into the decision before any execution check, so an error reply from
// step 3 or 4 leaves them in place with only the executed flag untouched.
std::string ExtSession::Record(const SessionCmd& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  PackOldDecisions();

  // 1. The decision: an existing one named by "of", or a new one.
  OpenDecision* open = nullptr;
  // An empty "of" opens a new decision numbered one past seq_ and stamped with the clock's time in
  // nanoseconds. A non-empty "of" that matches no decision is an error.
  if (!cmd.of.empty()) {
    open = FindDecision(cmd.of);
    if (open == nullptr) return ErrReply("record: unknown of=" + cmd.of);
  } else {
    open = &AppendDecision(++seq_, clock_.NowUnixNanos());
  }
  telemetry::DecisionRecord& d = open->record;
  DecisionProv& prov = open->prov;

  // 2. The reported fields.
  if (!cmd.action.empty()) {
    d.action = cmd.action;
    d.decision_type = cmd.action;
    prov.reported.push_back("action");
  } else if (d.decision_type.empty()) {
    d.decision_type = "complete";
  }
  // Reporting a model also adds the session's provider_ to the set of providers used.
  if (!cmd.model.empty()) {
    d.model = cmd.model;
    providers_.insert(provider_);
    prov.reported.push_back("model");
  }
  if (!cmd.tool.empty()) {
    d.tool = cmd.tool;
    prov.reported.push_back("tool");
  }
  // An absent or empty argument map leaves the decision unchanged. When redaction yields no text,
  // tool_args_ref keeps its old value, but both provenance entries are still added.
  if (cmd.tool_args.has_value() && !cmd.tool_args->empty()) {
    if (std::optional<std::string> ref = telemetry::RedactedArgsText(*cmd.tool_args))
      d.tool_args_ref = *ref;
    prov.reported.push_back("tool_args");
    prov.derived.push_back("tool_args_ref(redacted)");
  }
  // Empty text and zero counts are treated as "not reported", so a later record cannot clear an
  // earlier value this way. The two token counts are always stored together.
  if (cmd.input_tokens != 0 || cmd.output_tokens != 0) {
    d.cost.input_tokens = cmd.input_tokens;
    d.cost.output_tokens = cmd.output_tokens;
    prov.reported.push_back("input_tokens");
    prov.reported.push_back("output_tokens");
  }
  // A reported cost wins and sets only the model and total cost. Otherwise the cost is priced from
  // the model and the token counts, which may come from an earlier record of the same decision.
  // For example, 1000 input tokens at 0.000002 and 500 output tokens at 0.000008 give 0.002 +
  // 0.004 = 0.006.
  if (cmd.cost.has_value()) {
    d.cost.model_cost = *cmd.cost;
    d.cost.total_cost = *cmd.cost;
    prov.reported.push_back("cost");
  } else if (!d.model.empty() && (d.cost.input_tokens != 0 || d.cost.output_tokens != 0)) {
    cost::TokenPrice price = cost::ModelPricing(provider_, d.model);
    d.cost.input_cost = static_cast<double>(d.cost.input_tokens) * price.input_per_token;
    d.cost.output_cost = static_cast<double>(d.cost.output_tokens) * price.output_per_token;
    d.cost.model_cost = d.cost.input_cost + d.cost.output_cost;
    d.cost.total_cost = d.cost.model_cost;
    prov.derived.push_back("cost");
  }
  if (cmd.latency_ms != 0) {
    d.latency_ms = cmd.latency_ms;
    prov.reported.push_back("latency_ms");
  }
  if (!cmd.routing_reason.empty()) {
    d.routing_reason = cmd.routing_reason;
    prov.reported.push_back("routing_reason");
  }
  // A reported verification replaces any earlier one whole.
  if (cmd.verification.has_value()) {
    telemetry::Verification v;
    v.method = cmd.verification->method;
    v.passed = cmd.verification->passed;
    v.score = cmd.verification->score;
    v.confidence = cmd.verification->confidence;
    v.issues = cmd.verification->issues;
    d.verification = std::move(v);
    prov.reported.push_back("verification");
  }
  if (!cmd.outcome.empty()) {
    d.outcome = cmd.outcome;
    prov.reported.push_back("outcome");
  }
  if (!cmd.error.empty()) {
    d.error = cmd.error;
    prov.reported.push_back("error");
  }

  // 3. and 4. The execution confirmation.
  const bool executed = cmd.executed.value_or(true);
  if (executed) {
    // Only a named decision with a non-empty verdict other than ALLOW is refused; a decision with
    // an empty verdict passes this check.
    if (!cmd.of.empty() && d.supervision.has_value() && !d.supervision->verdict.empty() &&
        d.supervision->verdict != supervise::kAllow) {
      return ErrReply("refusing to record execution of decision " + cmd.of + ": its verdict was " +
                      Quote(d.supervision->verdict) +
                      ", and a non-ALLOW action must never execute");
    }
    // This check applies only when both "of" and a non-blank authorization id are given.
    if (!cmd.of.empty() && !utf8::TrimSpace(cmd.authorization_id).empty()) {
      // A decision's confirmation may only ever settle that decision's own
      // authorization.
      if (!open->auth_bound || !d.supervision.has_value() ||
          d.supervision->idempotency_key != cmd.authorization_id) {
        return ErrReply("record: authorization " + cmd.authorization_id +
                        " is not the authorization of decision " + cmd.of +
                        "; refusing to confirm another authorization's execution");
      }
    }
    // When no authorization id is resolved, the store is not consulted and the execution is
    // recorded without these checks.
    const std::string id = ResolveAuthID(cmd);
    if (!id.empty()) {
      if (store_err_.has_value()) {
        return ErrReply("supervision store unavailable (fail closed): " + store_err_->message());
      }
      Result<authz::Record> got = store_->Get(id);
      if (!got.has_value()) {
        return ErrReply("record refused (fail closed): " + AuthStoreErr("record", id, got.error()));
      }
      const authz::Record& rec = got.value();
      if (!cmd.executed_action.has_value()) {
        return ErrReply("recording execution of authorization " + id +
                        " requires 'executed_action' (the actual action executed)");
      }
      // The fingerprints must both be non-empty and equal; two empty fingerprints do not count as
      // a match.
      const std::string& executed_fp = ActionFingerprint(*cmd.executed_action);
      if (rec.action_fp.empty() || executed_fp.empty() || executed_fp != rec.action_fp) {
        return ErrReply("executed action does not match the action QOR authorized for " + id +
                        " (authorized " + rec.action_fp + ", executed " + executed_fp + ")");
      }
      const int64_t now = clock_.NowUnix();
      // Only an issued authorization is consumed first. A consume that reports it is already
      // consumed is let through to Complete, and consumed_at is set to now in that case as well.
      if (rec.state == authz::kStateIssued) {
        Result<authz::Record> claimed = store_->Consume(id, now);
        if (!claimed.has_value() && !claimed.error().Is(authz::kAlreadyConsumed)) {
          return ErrReply("record: authorization store unavailable (fail closed): " +
                          claimed.error().message());
        }
        if (d.supervision.has_value()) d.supervision->consumed_at_unix = now;
      }
      // A state conflict from Complete is reported as a duplicate confirmation; any other failure
      // is reported as the store being unavailable.
      Result<authz::Record> completed = store_->Complete(id, now);
      if (!completed.has_value()) {
        if (completed.error().Is(authz::kStateConflict)) {
          return ErrReply("authorization " + id +
                          " is already recorded as executed; refusing a duplicate execution "
                          "confirmation (idempotency)");
        }
        return ErrReply("record: authorization store unavailable (fail closed): " +
                        completed.error().message());
      }
      if (d.supervision.has_value()) {
        d.supervision->auth_state = std::string(authz::kStateCompleted);
        d.supervision->executed_at_unix = now;
        AuditEvent("completed", d);
      }
    }
  }

  // 5. The executed flag.
  d.executed = executed;
  prov.reported.push_back("executed");
  if (d.supervision.has_value()) d.supervision->executed = executed;
  return Reply().Bool("ok", true).Str("decision_id", d.id).Finish();
}

}  // namespace qor::bridge
