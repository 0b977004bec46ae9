// The "consume" and "status" commands: the single claim before execution and
// the reconciliation view of an authorization.
#include <string>

#include "authz/record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "bridge/ext_session.h"
#include "bridge/reply.h"
#include "supervise/model.h"

namespace qor::bridge {
namespace {

// Reconcile text that Status returns only for a record in the consumed state, meaning it was
// claimed but no completion was recorded.
constexpr std::string_view kAmbiguous =
    "AMBIGUOUS: authorization was claimed but no completion was recorded; the external side "
    "effect may or may not have occurred \xE2\x80\x94 reconcile against the target system using "
    "the idempotency key before any retry";

// True when an executed action matches the authorized fingerprint. An empty
// fingerprint on either side never matches.
bool SameAction(const std::string& authorized_fp, const std::string& executed_fp) {
  // The emptiness tests keep two records that both lack a fingerprint from comparing equal and
  // clearing each other.
  return !authorized_fp.empty() && !executed_fp.empty() && authorized_fp == executed_fp;
}

}  // namespace

// Every check here only reads the record and refuses without changing it; only store_->Consume
// changes state. The state test below works on a snapshot, so a replay that lands between Get and
// the claim is still refused, by the store's kAlreadyConsumed error.
std::string ExtSession::Consume(const SessionCmd& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Packing first keeps the open set small, and keeps the text that BoundAuthID returns valid for
  // the rest of the command.
  PackOldDecisions();
  if (store_err_.has_value()) {
    return ErrReply("supervision store unavailable (fail closed): " + store_err_->message());
  }
  const std::string id = ResolveAuthID(cmd);
  if (id.empty()) {
    return ErrReply(
        "consume requires 'authorization_id' (or an in-session 'of' for an ALLOW decision)");
  }
  Result<authz::Record> got = store_->Get(id);
  if (!got.has_value()) {
    return ErrReply("consume refused (fail closed): " + AuthStoreErr("consume", id, got.error()));
  }
  const authz::Record& rec = got.value();
  // Only these two states are refused as replays; any other state goes on to the binding checks.
  if (rec.state == authz::kStateConsumed || rec.state == authz::kStateCompleted) {
    return ErrReply("consume: authorization " + id + " was already consumed (state=" + rec.state +
                    "); refusing replay");
  }
  if (!cmd.executed_action.has_value()) {
    return ErrReply("consume: authorization " + id +
                    " requires 'executed_action' (the action about to execute) to bind it");
  }
  // ActionFingerprint returns a reference into the session's one-entry cache, so it is compared
  // here before any other action is fingerprinted.
  if (!SameAction(rec.action_fp, ActionFingerprint(*cmd.executed_action))) {
    return ErrReply(
        "consume: the action about to execute does not match the authorized action "
        "for " +
        id + "; this authorization does not cover it");
  }
  // Trimming only decides whether a transaction was given; the comparison is exact, so " t1" does
  // not own a record held by "t1".
  if (!utf8::TrimSpace(cmd.transaction_id).empty() && cmd.transaction_id != rec.transaction) {
    return ErrReply("consume: transaction " + Quote(cmd.transaction_id) +
                    " does not own authorization " + id + " (owned by " + Quote(rec.transaction) +
                    ")");
  }
  const int64_t now = clock_.NowUnix();
  // Freshness is checked only when the record carries a maximum age or an expiry. A stale result
  // is an ok reply with cleared=false, and nothing is claimed, so the authorization stays
  // unconsumed and can be checked again.
  if (rec.max_age_sec > 0 || rec.expires_at > 0) {
    supervise::Freshness f =
        supervise::CheckFreshness(rec.observed_at, rec.expires_at, now, rec.max_age_sec, 60);
    if (!f.fresh) {
      return Reply()
          .Bool("ok", true)
          .Bool("cleared", false)
          .Bool("requires_recheck", true)
          .Str("authorization_id", id)
          .Str("decision_id", rec.decision_id)
          .Str("reason", "authorization is stale at execution time: " + f.reason +
                             "; re-check with fresh evidence before executing")
          .Finish();
    }
  }
  // The claim records `now` as the consumption time; the same value is echoed in the reply.
  Result<authz::Record> claimed = store_->Consume(id, now);
  if (!claimed.has_value()) {
    if (claimed.error().Is(authz::kAlreadyConsumed)) {
      return ErrReply("consume: authorization " + id + " was already consumed; refusing replay");
    }
    return ErrReply("consume: authorization store unavailable (fail closed): " +
                    claimed.error().message());
  }
  // Only the issuing decision of this session, bound to exactly this
  // authorization, is marked and audited: decision ids restart in every run, so
  // a stored decision id of another run may name an unrelated decision here.
  if (const std::string_view bound = BoundAuthID(rec.decision_id); !bound.empty() && bound == id) {
    // FindDecision cannot return null here, and supervision is set: BoundAuthID gives a non-empty
    // id only for an open, bound decision that has a supervision record.
    telemetry::DecisionRecord& d = FindDecision(rec.decision_id)->record;
    d.supervision->auth_state = std::string(authz::kStateConsumed);
    d.supervision->consumed_at_unix = now;
    AuditEvent("consumed", d);
  }
  // The idempotency key reported to the caller is the authorization id itself.
  return Reply()
      .Bool("ok", true)
      .Bool("cleared", true)
      .Str("authorization_id", id)
      .Str("decision_id", rec.decision_id)
      .Str("idempotency_key", id)
      .Int("consumed_at_unix", now)
      .Finish();
}

// Reads the record without changing it. Packing still runs first, like in every command.
std::string ExtSession::Status(const SessionCmd& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  PackOldDecisions();
  if (store_err_.has_value()) {
    return ErrReply("supervision store unavailable (fail closed): " + store_err_->message());
  }
  const std::string id = ResolveAuthID(cmd);
  if (id.empty()) return ErrReply("status requires 'authorization_id' (or an in-session 'of')");
  Result<authz::Record> got = store_->Get(id);
  if (!got.has_value()) {
    // A missing or damaged record is answered with ok=true and a state to reconcile, not as an
    // error. Any other store failure fails closed.
    if (got.error().Is(authz::kNotFound)) {
      return Reply()
          .Bool("ok", true)
          .Str("authorization_id", id)
          .Str("state", "UNKNOWN")
          .Str("reconcile", "no such authorization in this store (lost, or a different store)")
          .Finish();
    }
    if (got.error().Is(authz::kCorrupt)) {
      return Reply()
          .Bool("ok", true)
          .Str("authorization_id", id)
          .Str("state", "CORRUPT")
          .Str("reconcile",
               "on-disk authorization state is inconsistent/damaged; do NOT execute; reconcile "
               "against the target system using the idempotency key before any action")
          .Finish();
    }
    return ErrReply("status refused (fail closed): " + AuthStoreErr("status", id, got.error()));
  }
  const authz::Record& rec = got.value();
  // The reconcile text is non-empty only for the consumed state; completed and all other states
  // get an empty string.
  return Reply()
      .Bool("ok", true)
      .Str("authorization_id", id)
      .Str("state", rec.state)
      .Str("transaction_id", rec.transaction)
      .Int("issued_at_unix", rec.issued_at)
      .Int("consumed_at_unix", rec.consumed_at)
      .Int("completed_at_unix", rec.completed_at)
      .Str("idempotency_key", id)
      .Str("reconcile",
           rec.state == authz::kStateConsumed ? std::string(kAmbiguous) : std::string())
      .Finish();
}

}  // namespace qor::bridge
