#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/result.h"

// Single-use authorizations: the record, its states, the store's error
// conditions and the derivation and validation of authorization ids.
namespace qor::authz {

// The state of an authorization. Exactly three values; the only transitions
// are ISSUED -> CONSUMED (the claim) and CONSUMED -> COMPLETED (confirmation).
using State = std::string;
inline constexpr std::string_view kStateIssued = "ISSUED";
inline constexpr std::string_view kStateConsumed = "CONSUMED";
inline constexpr std::string_view kStateCompleted = "COMPLETED";

// The current record layout version; every record this system writes has it.
inline constexpr int64_t kSchemaVersion = 1;

// Fixed error conditions of every store. Test them with Error::Is, which sees
// through every wrapped form; never compare texts.
inline constexpr Condition kNotFound{"authz: authorization not found"};
inline constexpr Condition kAlreadyConsumed{"authz: authorization already consumed"};
inline constexpr Condition kNotConsumed{"authz: authorization is not CONSUMED"};
inline constexpr Condition kStateConflict{"authz: authorization state conflict"};
inline constexpr Condition kIdentityMismatch{"authz: authorization identity mismatch"};
inline constexpr Condition kStoreUnavailable{"authz: store unavailable"};
inline constexpr Condition kIncompatibleSchema{"authz: incompatible persisted schema"};
inline constexpr Condition kCorrupt{"authz: corrupt authorization state"};
inline constexpr Condition kMalformedID{"authz: malformed authorization id"};

// One authorization. A plain value: stores hand out copies. Times are signed
// unix seconds, 0 meaning "none". Member order is the order of the JSON form.
struct Record {
  int64_t schema_version = 0;  // "schema_version"
  std::string id;              // "id"
  std::string namespace_;      // "namespace", optional
  std::string run_id;          // "run_id", optional
  std::string decision_id;     // "decision_id", optional
  std::string transaction;     // "transaction"
  std::string scope;           // "scope", optional
  std::string agent_id;        // "agent_id", optional
  std::string constraint;      // "constraint"
  std::string action_fp;       // "action_fp"
  std::string evidence_fp;     // "evidence_fp"
  int64_t observed_at = 0;     // "observed_at", optional
  int64_t expires_at = 0;      // "expires_at", optional
  int64_t max_age_sec = 0;     // "max_age_sec", optional
  State state;                 // "state"
  int64_t issued_at = 0;       // "issued_at"
  int64_t consumed_at = 0;     // "consumed_at", optional
  int64_t completed_at = 0;    // "completed_at", optional

  bool operator==(const Record&) const = default;
};

// Writes the record as a JSON object, members in declaration order, optional
// members left out when empty or 0.
void WriteJson(json::Writer& w, const Record& r);

// Decodes a stored record leniently (unknown keys ignored, keys matched without
// regard to case, a repeated key's last value wins, missing members left empty).
// Fails on a member of the wrong type.
Result<Record> DecodeRecord(const json::Value& v);

// The authorization id of an identity: "qor-authz-" and the first 32 lowercase
// hex digits of the SHA-256 of the compact JSON array ["qor-authz-id-v1",
// namespace, transaction, scope, constraint, action_fp, evidence_fp].
std::string ID(std::string_view ns, std::string_view transaction, std::string_view scope,
               std::string_view constraint, std::string_view action_fp,
               std::string_view evidence_fp);

// True when the whole text matches "^qor-authz-[0-9a-f]{32}$" (a trailing
// newline does not match). Checked by hand: nothing is built at start-up.
bool ValidID(std::string_view id);

// True when the six identity fields (namespace, transaction, scope, constraint,
// action_fp, evidence_fp) of a and b are equal byte for byte.
bool SameIdentity(const Record& a, const Record& b);

}  // namespace qor::authz
