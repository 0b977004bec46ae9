/*
 * Holds the session's shared machinery: packing decisions into compact byte strings and back,
 * building the session with a memory or file authorization store, resolving authorization ids,
 * finding decisions, and writing audit events. decisions_ holds every decision in seq order, and
 * open_ lists the unpacked ones, oldest opened first. PackOldDecisions runs at the start of
 * commands and packs all but the four most recently opened. FindDecision reopens a packed entry on
 * demand. The pointers and views it and BoundAuthID return stay valid only until the next pack.
 */
#include "bridge/ext_session.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <system_error>
#include <utility>

#include "authz/file_store.h"
#include "authz/mem_store.h"
#include "base/json/writer.h"
#include "base/pack.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "supervise/model.h"
#include "telemetry/decision_pack.h"

namespace qor::bridge {
namespace {

// Every provenance name the commands use, coded as its index in a packed decision.
constexpr std::string_view kProvNames[] = {
    "action",
    "proposed",
    "constraint",
    "scope",
    "transaction_id",
    "agent_id",
    "evidence",
    "id",
    "sequence",
    "timestamp",
    "supervision.verdict",
    "supervision.retry_number",
    "supervision.suggested_from_evidence",
    "supervision.proposed_fingerprint",
    "supervision.evidence_fingerprint",
    "supervision.idempotency_key",
    "supervision.issued_at_unix",
    "model",
    "tool",
    "tool_args",
    "tool_args_ref(redacted)",
    "input_tokens",
    "output_tokens",
    "cost",
    "latency_ms",
    "routing_reason",
    "verification",
    "outcome",
    "error",
    "executed",
};

// Writes a varint count, then one byte per name holding the name's index in kProvNames; the
// table's 30 entries all fit in a byte. Matching is by content, so a name with the same text but
// other storage still codes. An unknown name returns false with `out` partly written;
// PackOpenDecision then drops the whole text.
bool PutProvNames(std::string& out, const std::vector<std::string_view>& names) {
  pack::PutVarint(out, names.size());
  for (std::string_view name : names) {
    // Sizes and first bytes rule out most names without comparing texts.
    const auto* it =
        std::find_if(std::begin(kProvNames), std::end(kProvNames), [name](std::string_view known) {
          return known.size() == name.size() && !name.empty() && known.front() == name.front() &&
                 known == name;
        });
    if (it == std::end(kProvNames)) return false;
    out.push_back(static_cast<char>(it - std::begin(kProvNames)));
  }
  return true;
}

// The reserve is capped by the bytes left, so a damaged huge count cannot force a large
// allocation. Reading also stops when input runs out, and a code outside the table is consumed but
// dropped.
std::vector<std::string_view> GetProvNames(std::string_view& in) {
  const uint64_t n = pack::GetVarint(in);
  std::vector<std::string_view> names;
  names.reserve(n < in.size() ? static_cast<size_t>(n) : in.size());
  for (uint64_t i = 0; i < n && !in.empty(); ++i) {
    const auto code = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    if (code < std::size(kProvNames)) names.push_back(kProvNames[code]);
  }
  return names;
}

}  // namespace

// Layout: the packed record as text, the reported codes, the derived codes, then one flag byte.
// The reserve counts one byte per name plus the varint prefixes and the flag.
std::optional<std::string> PackOpenDecision(const OpenDecision& d) {
  const std::string record = telemetry::PackDecision(d.record);
  const size_t reported = d.prov.reported.size();
  const size_t derived = d.prov.derived.size();
  std::string out;
  out.reserve(pack::VarintSize(record.size()) + record.size() + pack::VarintSize(reported) +
              reported + pack::VarintSize(derived) + derived + 1);
  pack::PutText(out, record);
  if (!PutProvNames(out, d.prov.reported) || !PutProvNames(out, d.prov.derived)) {
    return std::nullopt;
  }
  // UnpackOpenDecision reads this single byte back with GetVarint.
  out.push_back(d.auth_bound ? 1 : 0);
  out.shrink_to_fit();
  return out;
}

// Reads the parts in the order PackOpenDecision writes them; nothing here reports malformed input.
OpenDecision UnpackOpenDecision(std::string_view in) {
  OpenDecision d;
  d.record = telemetry::UnpackDecision(pack::GetTextView(in));
  d.prov.reported = GetProvNames(in);
  d.prov.derived = GetProvNames(in);
  d.auth_bound = pack::GetVarint(in) != 0;
  return d;
}

namespace {

// A run id sent with "start" is used as is; otherwise one is made from the start time, so
// now_nanos 42 gives "ext-run-42".
std::string RunIDFor(const SessionCmd& start, int64_t now_nanos) {
  if (!start.run_id.empty()) return start.run_id;
  return StrFormat("ext-run-%lld", static_cast<long long>(now_nanos));
}

// The supervisor with the built-in constraints, built once: it is only read.
const supervise::Supervisor& SharedSupervisor() {
  // A function-local static is built once, even with concurrent first calls.
  static const supervise::Supervisor supervisor = supervise::Supervisor::New();
  return supervisor;
}

}  // namespace

// An empty provider, supervision or zero budget take the defaults "openai", "off" and 4. With no
// authz_dir the store lives in memory. A file store that fails to open leaves store_ null and
// stores the error for every later command to refuse.
ExtSession::ExtSession(const SessionCmd& start, const SessionEnv& env)
    : clock_(env.clock),
      started_at_nanos_(env.clock.NowUnixNanos()),
      run_id_(RunIDFor(start, started_at_nanos_)),
      task_(start.task),
      task_type_(start.task_type),
      provider_(start.provider.empty() ? "openai" : start.provider),
      supervision_(start.supervision.empty() ? "off" : start.supervision),
      budget_(start.budget != 0 ? start.budget : 4),
      sup_(SharedSupervisor()) {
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

// Blankness is judged after trimming, but the id is returned untrimmed.
std::string ExtSession::ResolveAuthID(const SessionCmd& cmd) {
  if (!utf8::TrimSpace(cmd.authorization_id).empty()) return cmd.authorization_id;
  if (!cmd.of.empty()) return std::string(BoundAuthID(cmd.of));
  return std::string();
}

// Returns empty unless the decision exists, was bound at its check, and has a supervision record;
// finding it may reopen a packed entry.
std::string_view ExtSession::BoundAuthID(std::string_view decision_id) {
  OpenDecision* d = FindDecision(decision_id);
  if (d == nullptr || !d->auth_bound || !d->record.supervision.has_value()) return {};
  return d->record.supervision->idempotency_key;
}

// 7 gives "decision_007" and 1234 gives "decision_1234". For -5 the digits "-5" are two wide, so
// one zero follows the sign: "decision_-05". 24 bytes hold any int64.
std::string DecisionID(int64_t seq) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seq);
  const std::string_view digits(buf, static_cast<size_t>(end - buf));
  const size_t sign = digits.starts_with('-') ? 1 : 0;
  std::string id = "decision_";
  id.append(digits.substr(0, sign));
  if (digits.size() < 3) id.append(3 - digits.size(), '0');  // the sign counts in the width
  id.append(digits.substr(sign));
  return id;
}

// Caches one action: a different action replaces the entry, and any earlier returned reference
// then names the new fingerprint.
const std::string& ExtSession::ActionFingerprint(const supervise::ProposedAction& action) {
  if (!last_fingerprinted_.has_value() || !(last_fingerprinted_->first == action)) {
    std::string fp = supervise::Fingerprint(action);
    last_fingerprinted_.emplace(action, std::move(fp));
  }
  return last_fingerprinted_->second;
}

// open_ is reserved before decisions_ grows, so the later push_back cannot throw and leave a
// decision missing from open_. `ref` stays valid through vector growth because the decision lives
// on the heap. `seq` must exceed every earlier one for the binary search in FindDecision.
OpenDecision& ExtSession::AppendDecision(int64_t seq, int64_t timestamp_nanos) {
  auto decision = std::make_unique<OpenDecision>();
  decision->record.id = DecisionID(seq);
  decision->record.sequence = seq;
  decision->record.timestamp = timestamp_nanos;
  OpenDecision& ref = *decision;
  open_.reserve(open_.size() + 1);
  decisions_.push_back(DecisionEntry{seq, std::move(decision), std::string()});
  open_.push_back(decisions_.size() - 1);
  return ref;
}

// Rebuilding the id from the parsed number rejects other spellings of the same seq. For example
// "decision_7", "decision_0007" and trailing text all give nullptr.
OpenDecision* ExtSession::FindDecision(std::string_view id) {
  // Ids are "decision_" and the sequence number, of three digits at least.
  constexpr std::string_view kPrefix = "decision_";
  if (!id.starts_with(kPrefix)) return nullptr;
  const std::string_view digits = id.substr(kPrefix.size());
  int64_t seq = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (ec != std::errc() || end != digits.data() + digits.size() || DecisionID(seq) != id) {
    return nullptr;
  }
  auto it = std::lower_bound(decisions_.begin(), decisions_.end(), seq,
                             [](const DecisionEntry& e, int64_t s) { return e.seq < s; });
  if (it == decisions_.end() || it->seq != seq) return nullptr;
  // A packed entry is unpacked, its bytes are freed by swap, and it joins open_ as the newest open
  // one. The reserve comes first so that a failure cannot leave it open but unlisted.
  if (it->open == nullptr) {
    open_.reserve(open_.size() + 1);
    it->open = std::make_unique<OpenDecision>(UnpackOpenDecision(it->packed));
    std::string().swap(it->packed);
    open_.push_back(static_cast<size_t>(it - decisions_.begin()));
  }
  return it->open.get();
}

// With 6 open decisions, the 2 opened longest ago are packed.
void ExtSession::PackOldDecisions() {
  constexpr size_t kKeptOpen = 4;
  if (open_.size() <= kKeptOpen) return;
  const size_t n = open_.size() - kKeptOpen;
  for (size_t i = 0; i < n; ++i) {
    DecisionEntry& e = decisions_[open_[i]];
    // A decision that cannot be packed stays open for good.
    std::optional<std::string> packed = PackOpenDecision(*e.open);
    if (!packed.has_value()) continue;
    e.packed = std::move(*packed);
    e.open.reset();
  }
  // Unpackable decisions leave open_ too: they stay open but are never tried again, and
  // FindDecision returns them without listing them again.
  open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(n));
}

// Writes nothing without a store, without an audit sink, or without a supervision record.
void ExtSession::AuditEvent(std::string_view event, const telemetry::DecisionRecord& d) {
  if (store_ == nullptr) return;
  authz::AuditSink* sink = store_->AsAuditSink();
  if (sink == nullptr || !d.supervision.has_value()) return;
  const telemetry::Supervision& s = *d.supervision;
  // The 22 members in ascending key order.
  const authz::AuditMember members[] = {
      {"action_fingerprint", s.proposed_fingerprint},
      {"agent_id", d.agent_id},
      {"auth_state", s.auth_state},
      {"authorization_id", s.idempotency_key},
      {"constraint", s.applicable_constraint},
      {"consumed_at", {}, s.consumed_at_unix, true},
      {"decision_id", d.id},
      {"event", event},
      {"evidence_fingerprint", s.evidence_fingerprint},
      {"evidence_provider_id", s.evidence_provider_id},
      {"evidence_ref", s.trusted_evidence_ref},
      {"evidence_request_fingerprint", s.evidence_request_fp},
      {"evidence_subject", s.evidence_subject},
      {"evidence_trust", s.evidence_trust},
      {"executed_at", {}, s.executed_at_unix, true},
      {"issued_at", {}, s.issued_at_unix, true},
      {"proposed_params_redacted", s.proposed_fields_redacted},
      {"run_id", run_id_},
      {"scope", s.scope},
      {"tool", d.tool},
      {"transaction_id", s.transaction_id},
      {"verdict", s.verdict},
  };
  // A failed audit write neither changes the reply nor undoes the command.
  (void)sink->AppendAuditEvent(members);
}

// For example, op "consume" with kNotFound on "a1" gives "consume: unknown authorization a1". The
// malformed case leaves the id out.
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
