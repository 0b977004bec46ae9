#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authz/store.h"
#include "base/error.h"
#include "bridge/session.h"
#include "bridge/session_cmd.h"
#include "supervise/supervisor.h"
#include "telemetry/run_result.h"

namespace qor::bridge {

// Which fields of one decision the outside runtime reported and which the
// bridge derived, in order of appending (repeats allowed). The names are
// static texts.
struct DecisionProv {
  std::vector<std::string_view> reported;
  std::vector<std::string_view> derived;
};

// A decision as the commands work on it: the record, its provenance, and
// whether the check that opened it bound an authorization to it (the one its
// supervision record names as idempotency key).
struct OpenDecision {
  telemetry::DecisionRecord record;
  DecisionProv prov;
  bool auth_bound = false;
};

// One governed session: the run's identity and switches, its supervisor and
// authorization store, and the decisions, provenance and authorization
// bindings its commands add. Every command operation takes the session lock
// for its whole run and returns the compact reply text (no line feed); none
// fails other than by an error reply. Lock order: session, then store.
class ExtSession {
 public:
  // Builds the session from a "start" command; never fails. A durable store
  // that cannot be opened is remembered and refused by later commands.
  ExtSession(const SessionCmd& start, const SessionEnv& env);
  ExtSession(const ExtSession&) = delete;
  ExtSession& operator=(const ExtSession&) = delete;

  const std::string& run_id() const { return run_id_; }

  std::string Check(const SessionCmd& cmd);
  std::string Consume(const SessionCmd& cmd);
  std::string Status(const SessionCmd& cmd);
  std::string Record(const SessionCmd& cmd);
  std::string Finish(const SessionCmd& cmd);

 private:
  // A decision kept between commands: open while recent commands use it,
  // packed at its exact size otherwise.
  struct DecisionEntry {
    int64_t seq = 0;
    std::unique_ptr<OpenDecision> open;  // set exactly when packed is empty
    std::string packed;
  };

  // The authorization id a command names: "authorization_id" as sent when it
  // is not blank, else this session's binding of "of", else empty. Never
  // creates a binding.
  std::string ResolveAuthID(const SessionCmd& cmd);
  // The authorization bound to the decision with this id, or empty. The text
  // is the decision's own: valid until the decisions are next packed.
  std::string_view BoundAuthID(std::string_view decision_id);
  // The decision with this id, opened; nullptr when there is none.
  OpenDecision* FindDecision(std::string_view id);
  // Packs the decisions opened longest ago, keeping the few most recent open.
  // Called at the start of every command.
  void PackOldDecisions();
  // Hands the audit event of the decision to the store's audit sink; failures
  // are dropped. A decision without a supervision record writes nothing.
  void AuditEvent(std::string_view event, const telemetry::DecisionRecord& decision);
  // supervise::Fingerprint(action). An action equal to the one fingerprinted
  // last in this session takes that fingerprint (equal actions write the same
  // canonical text); otherwise it is computed and remembered. The text is
  // the remembered one: valid until the next action is remembered.
  const std::string& ActionFingerprint(const supervise::ProposedAction& action);
  // Appends a new, otherwise empty and open decision numbered `seq` (already
  // taken from the counter shared by "check" and "record").
  OpenDecision& AppendDecision(int64_t seq, int64_t timestamp_nanos);
  void WriteProvenance(json::Writer& w) const;

  std::mutex mu_;
  platform::Clock& clock_;
  const int64_t started_at_nanos_;  // wall-clock time of "start"
  const std::string run_id_;
  const std::string task_;
  const std::string task_type_;
  const std::string provider_;
  const std::string supervision_;
  const int64_t budget_;
  const supervise::Supervisor& sup_;  // shared by every session; its constraints hold no state
  // Guarded by mu_ (as is everything below).
  std::vector<DecisionEntry> decisions_;  // in order of seq
  std::vector<size_t> open_;              // indexes of the open decisions, oldest first
  std::unique_ptr<authz::Store> store_;   // absent exactly when store_err_ is set
  std::optional<Error> store_err_;
  std::set<std::string> providers_;
  int64_t seq_ = 0;
  // The action fingerprinted last and its fingerprint (set once a check or a
  // claim has fingerprinted one).
  std::optional<std::pair<supervise::ProposedAction, std::string>> last_fingerprinted_;
};

// The decision packed at its exact size, or nothing when its provenance holds
// a name the commands do not use.
std::optional<std::string> PackOpenDecision(const OpenDecision& d);
// The decision packed by PackOpenDecision, exactly as it was.
OpenDecision UnpackOpenDecision(std::string_view packed);

// "decision_%03d" of the sequence number.
std::string DecisionID(int64_t seq);

// The operator text of a store failure met by `op` ("consume", "status" or
// "record") on authorization `id`.
std::string AuthStoreErr(std::string_view op, std::string_view id, const Error& err);

}  // namespace qor::bridge
