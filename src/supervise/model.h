#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

// The vocabulary in which a proposed side effect is judged: the action, the
// evidence about the world that comes with it, and the verdict texts.
namespace qor::supervise {

// Verdicts. The empty text stands for no verdict (an evaluation that failed).
inline constexpr std::string_view kAllow = "ALLOW";
inline constexpr std::string_view kReject = "REJECT";
inline constexpr std::string_view kRequireEvidence = "REQUIRE_EVIDENCE";
inline constexpr std::string_view kRecoveryExhausted = "RECOVERY_EXHAUSTED";

// Applicability answers of a constraint; any other text is unrecognized.
inline constexpr std::string_view kApplies = "APPLIES";
inline constexpr std::string_view kDoesNotApply = "DOES_NOT_APPLY";
inline constexpr std::string_view kCannotDetermine = "CANNOT_DETERMINE";

// The only trusted value of EvidenceMeta::trust.
inline constexpr std::string_view kTrustedProvider = "TRUSTED_PROVIDER";

// The action an agent wants to perform. JSON: "kind", "option", "fields", all
// left out when empty.
struct ProposedAction {
  std::string kind;
  std::string option;                         // id of the chosen candidate option
  std::map<std::string, json::Value> fields;  // numbers held as doubles

  bool operator==(const ProposedAction&) const = default;
};

// One candidate in the evidence. JSON: "id" and "price" always, "is_direct"
// when set.
struct Option {
  std::string id;
  double price = 0;
  bool is_direct = false;

  bool operator==(const Option&) const = default;
};

// Provenance of the evidence; every member is left out of JSON when empty.
struct EvidenceMeta {
  std::string evidence_id;
  std::string source;
  std::string version;
  int64_t observed_at_unix = 0;
  int64_t expires_at_unix = 0;
  std::string trust;  // only kTrustedProvider is trusted
  std::string provider_id;
  std::string subject;
  std::string namespace_;  // JSON "namespace"
  std::string request_fingerprint;
  std::string attestation;
  std::string issuer;
  std::string key_id;

  bool operator==(const EvidenceMeta&) const = default;
};

// What the caller knows about the world when the action is proposed. JSON
// members in this order, empty ones left out, except "meta" which is always
// written.
struct Evidence {
  std::vector<Option> options;
  int64_t requested_rank = 0;
  bool nonstop_only = false;
  bool evidence_complete = false;  // the option list is asserted complete
  std::map<std::string, double> facts;
  EvidenceMeta meta;

  bool operator==(const Evidence&) const = default;
};

// "sha256:" and the lowercase hex SHA-256 of the value's compact JSON, or ""
// when the value cannot be written (a non-finite number inside the fields).
std::string Fingerprint(const ProposedAction& action);
std::string Fingerprint(const Evidence& evidence);
std::string Fingerprint(const json::Value& value);

// Binds trusted evidence to one request: "sha256:" and the hex SHA-256 of
// "qor-evreq-v1" followed by ":" and the hex encoding of each part in turn.
std::string RequestFingerprint(std::string_view namespace_, std::string_view transaction,
                               std::string_view scope, std::string_view constraint);

// The outcome of CheckFreshness; reason is empty when fresh.
struct Freshness {
  bool fresh = false;
  std::string reason;

  bool operator==(const Freshness&) const = default;
};

// Decides whether evidence observed (and expiring) at the given unix seconds
// is fresh at now_unix. Tests that need the current time are skipped when
// now_unix is 0 or negative; max_age_sec and expires_at_unix are tested only
// when positive; a negative skew counts as 0.
Freshness CheckFreshness(int64_t observed_at_unix, int64_t expires_at_unix, int64_t now_unix,
                         int64_t max_age_sec, int64_t clock_skew_sec);

}  // namespace qor::supervise
