#include "authz/mem_store.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/arith.h"
#include "base/pack.h"

namespace qor::authz {
namespace {

constexpr size_t kAuditBlock = 64 << 10;

using pack::GetInt;
using pack::GetText;
using pack::GetVarint;
using pack::PutInt;
using pack::PutText;
using pack::PutVarint;

// The record's fields but its id, at their exact size.
std::string Pack(const Record& r) {
  std::string out;
  const std::string_view texts[] = {r.namespace_,  r.run_id,   r.decision_id, r.transaction,
                                    r.scope,       r.agent_id, r.constraint,  r.action_fp,
                                    r.evidence_fp, r.state};
  size_t size = 8 * 10;
  for (std::string_view t : texts) size += t.size() + 2;
  out.reserve(size);
  for (std::string_view t : texts) PutText(out, t);
  for (int64_t v : {r.schema_version, r.observed_at, r.expires_at, r.max_age_sec, r.issued_at,
                    r.consumed_at, r.completed_at}) {
    PutInt(out, v);
  }
  out.shrink_to_fit();
  return out;
}

Record Unpack(std::string_view id, std::string_view in) {
  Record r;
  r.id = std::string(id);
  for (std::string* t : {&r.namespace_, &r.run_id, &r.decision_id, &r.transaction, &r.scope,
                         &r.agent_id, &r.constraint, &r.action_fp, &r.evidence_fp, &r.state}) {
    *t = GetText(in);
  }
  for (int64_t* v : {&r.schema_version, &r.observed_at, &r.expires_at, &r.max_age_sec, &r.issued_at,
                     &r.consumed_at, &r.completed_at}) {
    *v = GetInt(in);
  }
  return r;
}

// The members of the audit events, each with its quote, closing quote and
// colon, coded as the bytes 1 to 22 (a line holding raw bytes below 0x20 is
// kept uncoded, so the codes cannot be confused with text).
constexpr std::string_view kAuditKeys[] = {
    "\"action_fingerprint\":",
    "\"agent_id\":",
    "\"auth_state\":",
    "\"authorization_id\":",
    "\"constraint\":",
    "\"consumed_at\":",
    "\"decision_id\":",
    "\"event\":",
    "\"evidence_fingerprint\":",
    "\"evidence_provider_id\":",
    "\"evidence_ref\":",
    "\"evidence_request_fingerprint\":",
    "\"evidence_subject\":",
    "\"evidence_trust\":",
    "\"executed_at\":",
    "\"issued_at\":",
    "\"proposed_params_redacted\":",
    "\"run_id\":",
    "\"scope\":",
    "\"tool\":",
    "\"transaction_id\":",
    "\"verdict\":",
};

// The code of a known key (its quotes and colon included), or 0.
char AuditKeyCode(std::string_view token) {
  for (size_t k = 0; k < std::size(kAuditKeys); ++k) {
    if (kAuditKeys[k].size() == token.size() && kAuditKeys[k] == token) {
      return static_cast<char>(k + 1);
    }
  }
  return 0;
}

// One past the quote that closes the string whose text starts at `from`
// (a quote behind an odd number of backslashes is escaped), or the end.
size_t StringEnd(std::string_view line, size_t from) {
  while (true) {
    const size_t q = line.find('"', from);
    if (q == std::string_view::npos) return line.size();
    size_t backslashes = 0;
    while (q - backslashes > from && line[q - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    from = q + 1;
  }
}

// The packed form of a line: a 0 byte, then the line with every known key
// outside a string replaced by its code; or, for a line holding a raw byte
// below 0x20 (which compact JSON never does), a 1 byte and the line as it is.
void PackAudit(std::string_view line, std::string& out) {
  size_t controls = 0;
  for (char c : line) controls += static_cast<unsigned char>(c) < 0x20 ? 1 : 0;
  if (controls != 0) {
    out.push_back('\1');
    out.append(line);
    return;
  }
  out.push_back('\0');
  size_t i = 0;
  while (i < line.size()) {
    const size_t quote = line.find('"', i);
    if (quote == std::string_view::npos) {
      out.append(line.substr(i));
      break;
    }
    out.append(line.substr(i, quote - i));
    // The string that starts here, to its closing quote (or the end).
    const size_t end = StringEnd(line, quote + 1);
    if (end < line.size() && line[end] == ':') {
      if (const char code = AuditKeyCode(line.substr(quote, end + 1 - quote)); code != 0) {
        out.push_back(code);
        i = end + 1;
        continue;
      }
    }
    out.append(line.substr(quote, end - quote));
    i = end;
  }
}

std::string UnpackAudit(std::string_view packed) {
  if (packed.empty()) return std::string();
  const bool coded = packed.front() == '\0';
  packed.remove_prefix(1);
  if (!coded) return std::string(packed);
  std::string out;
  for (const char c : packed) {
    const auto code = static_cast<unsigned char>(c);
    if (code >= 1 && code <= std::size(kAuditKeys)) {
      out.append(kAuditKeys[code - 1]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Status MemStore::Close() { return OkStatus(); }

Status MemStore::Create(const Record& record) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = auths_.find(record.id);
  if (it != auths_.end()) {
    if (SameIdentity(Unpack(it->first, it->second), record)) return OkStatus();
    return kIdentityMismatch;
  }
  Record stored = record;
  stored.schema_version = kSchemaVersion;
  stored.state = State(kStateIssued);
  auths_.emplace(stored.id, Pack(stored));
  return OkStatus();
}

Result<Record> MemStore::Get(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = auths_.find(id);
  if (it == auths_.end()) return kNotFound;
  return Unpack(it->first, it->second);
}

Result<Record> MemStore::Consume(std::string_view id, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = auths_.find(id);
  if (it == auths_.end()) return kNotFound;
  Record r = Unpack(it->first, it->second);
  if (r.state != kStateIssued) return kAlreadyConsumed;
  r.state = State(kStateConsumed);
  r.consumed_at = now;
  it->second = Pack(r);
  return r;
}

Result<Record> MemStore::Complete(std::string_view id, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = auths_.find(id);
  if (it == auths_.end()) return kNotFound;
  Record r = Unpack(it->first, it->second);
  if (r.state == kStateCompleted) return kStateConflict;
  if (r.state != kStateConsumed) return kNotConsumed;
  r.state = State(kStateCompleted);
  r.completed_at = now;
  it->second = Pack(r);
  return r;
}

Result<int64_t> MemStore::RetryCount(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = retry_.find(key);
  return it == retry_.end() ? int64_t{0} : it->second;
}

Result<int64_t> MemStore::IncrRetry(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = retry_.find(key);
  if (it == retry_.end()) it = retry_.emplace(std::string(key), 0).first;
  // Wrapping add: the count has no limit but its width, and must not be UB.
  it->second = WrappingAdd(it->second, 1);
  return it->second;
}

Status MemStore::AppendAudit(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  scratch_.clear();
  PackAudit(line, scratch_);
  const size_t need = scratch_.size() + 10;  // and its length, a varint
  if (audit_.empty() || audit_.back().capacity() - audit_.back().size() < need) {
    audit_.emplace_back().reserve(need > kAuditBlock ? need : kAuditBlock);
  }
  PutVarint(audit_.back(), scratch_.size());
  audit_.back() += scratch_;
  return OkStatus();
}

std::vector<std::string> MemStore::AuditLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  for (const std::string& block : audit_) {
    std::string_view in = block;
    while (!in.empty()) {
      const uint64_t n = GetVarint(in);
      const size_t len = n < in.size() ? static_cast<size_t>(n) : in.size();
      lines.push_back(UnpackAudit(in.substr(0, len)));
      in.remove_prefix(len);
    }
  }
  return lines;
}

std::unique_ptr<MemStore> NewMemStore() { return std::make_unique<MemStore>(); }

}  // namespace qor::authz
