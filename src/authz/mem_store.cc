#include "authz/mem_store.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/arith.h"
#include "base/json/writer.h"
#include "base/pack.h"

namespace qor::authz {
namespace {

constexpr size_t kAuditBlock = 64 << 10;
constexpr size_t kFirstAuditBlock = 4 << 10;

using pack::GetInt;
using pack::GetText;
using pack::GetVarint;
using pack::PutInt;
using pack::PutText;
using pack::PutVarint;
using pack::VarintSize;

// The record's fields but its id, at their exact size, with this schema
// version and state in place of the record's own.
std::string Pack(const Record& r, int64_t schema_version, std::string_view state) {
  std::string out;
  const std::string_view texts[] = {r.namespace_,  r.run_id,   r.decision_id, r.transaction,
                                    r.scope,       r.agent_id, r.constraint,  r.action_fp,
                                    r.evidence_fp, state};
  const int64_t numbers[] = {schema_version, r.observed_at, r.expires_at,  r.max_age_sec,
                             r.issued_at,    r.consumed_at, r.completed_at};
  // The exact size, so that the one buffer needs no shrinking.
  size_t size = 0;
  for (std::string_view t : texts) size += VarintSize(t.size()) + t.size();
  for (int64_t v : numbers) size += VarintSize(static_cast<uint64_t>(v));
  out.reserve(size);
  for (std::string_view t : texts) PutText(out, t);
  for (int64_t v : numbers) PutInt(out, v);
  out.shrink_to_fit();
  return out;
}

std::string Pack(const Record& r) { return Pack(r, r.schema_version, r.state); }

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

// The codes of the known keys by the length of their name (the token less its
// quotes and colon), at most three per length; 0 ends a list.
constexpr size_t kMaxAuditKeyName = 32;
constexpr auto kAuditKeysByLength = [] {
  std::array<std::array<char, 4>, kMaxAuditKeyName + 1> t{};
  for (size_t k = 0; k < std::size(kAuditKeys); ++k) {
    auto& codes = t[kAuditKeys[k].size() - 3];
    size_t j = 0;
    while (codes[j] != 0) ++j;
    codes[j] = static_cast<char>(k + 1);
  }
  return t;
}();

// The code of the known key with this name, or 0.
char AuditKeyCode(std::string_view name) {
  if (name.empty() || name.size() > kMaxAuditKeyName) return 0;
  for (const char code : kAuditKeysByLength[name.size()]) {
    if (code == 0) break;
    const std::string_view key = kAuditKeys[static_cast<size_t>(code - 1)].substr(1, name.size());
    // The first and last bytes tell the keys of one length apart.
    if (key.front() == name.front() && key.back() == name.back() && key == name) return code;
  }
  return 0;
}

// Whether the bytes at p are those of s, compared eight at a time in place.
bool SameBytes(const unsigned char* p, std::string_view s) {
  const char* q = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, q += 8, n -= 8) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, q, 8);
    if (a != b) return false;
  }
  for (; n > 0; ++p, ++q, --n) {
    if (*p != static_cast<unsigned char>(*q)) return false;
  }
  return true;
}

// Appends the packed form of a line: a 0 byte, then the line with the text
// of every known key (its quotes and colon) replaced by its code; or, for a
// line holding a raw byte below 0x20 (which compact JSON never does), a 1 byte
// and the line as it is. Any replacement of whole key texts by their codes
// unpacks to the same line, so the scan looks only for a quote followed by a
// colon, and then back for the quote that opens the name.
void PackAudit(std::string_view line, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  const size_t start = out.size();
  out.push_back('\0');
  size_t run = 0;   // the bytes from here on are not yet copied
  size_t last = 0;  // the code given last
  auto put_code = [&](size_t from, size_t code) {
    out.append(line.substr(run, from - run));
    out.push_back(static_cast<char>(code));
    last = code;
  };
  // Codes the key text whose closing quote is at q (a colon follows).
  auto code_key = [&](size_t q) {
    const size_t end = q + 2;
    // Events list their keys in the order of the codes: the key after the
    // last one coded is tried first.
    if (last < std::size(kAuditKeys)) {
      const std::string_view key = kAuditKeys[last];
      if (end - run >= key.size() && SameBytes(p + end - key.size(), key)) {
        put_code(end - key.size(), last + 1);
        run = end;
        return;
      }
    }
    const size_t limit = std::min(q - run, kMaxAuditKeyName + 1);
    for (size_t k = 1; k <= limit; ++k) {
      if (p[q - k] != '"') continue;
      const char code = AuditKeyCode(line.substr(q - k + 1, k - 1));
      if (code != 0) {
        put_code(q - k, static_cast<unsigned char>(code));
        run = end;
      }
      return;
    }
  };
  auto keep_raw = [&] {
    out.resize(start);
    out.push_back('\1');
    out.append(line);
  };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  for (; i + 17 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x)) != 0) {
      return keep_raw();
    }
    auto ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(next, colon))));
    for (; ends != 0; ends &= ends - 1) code_key(i + static_cast<size_t>(__builtin_ctz(ends)));
  }
#endif
  for (; i < n; ++i) {
    if (p[i] < 0x20) return keep_raw();
    if (p[i] == '"' && i + 1 < n && p[i + 1] == ':') code_key(i);
  }
  out.append(line.substr(run));
}

// The code of the known key with this name, trying the one after `last`
// (the code given before, or 0) first; 0 for an unknown key.
size_t KeyCodeAfter(std::string_view name, size_t last) {
  if (last < std::size(kAuditKeys)) {
    const std::string_view token = kAuditKeys[last];
    if (token.size() == name.size() + 3 &&
        SameBytes(reinterpret_cast<const unsigned char*>(token.data()) + 1, name)) {
      return last + 1;
    }
  }
  return static_cast<unsigned char>(AuditKeyCode(name));
}

// Appends the packed form of the event AuditEventText(members) writes, as
// PackAudit packs that text: known keys by their codes (the quoted values
// hold no byte below 0x20).
void PackAuditEvent(std::span<const AuditMember> members, std::string& out) {
  out.reserve(out.size() + 1 + AuditEventSizeHint(members));
  out += '\0';
  out += '{';
  size_t last = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const AuditMember& m = members[i];
    if (i > 0) out += ',';
    if (const size_t code = KeyCodeAfter(m.key, last); code != 0) {
      out += static_cast<char>(code);
      last = code;
    } else {
      json::AppendQuoted(out, m.key);
      out += ':';
    }
    AppendAuditValue(out, m);
  }
  out += '}';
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

bool MemStore::IdOrder::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return a.size() < b.size();
  if (a.size() >= 8) {
    uint64_t tail_a = 0;
    uint64_t tail_b = 0;
    std::memcpy(&tail_a, a.data() + a.size() - 8, 8);
    std::memcpy(&tail_b, b.data() + b.size() - 8, 8);
    if (tail_a != tail_b) return tail_a < tail_b;
  }
  return a < b;
}

Status MemStore::Close() { return OkStatus(); }

Status MemStore::Create(const Record& record) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = auths_.lower_bound(record.id);
  if (it != auths_.end() && it->first == record.id) {
    if (SameIdentity(Unpack(it->first, it->second), record)) return OkStatus();
    return kIdentityMismatch;
  }
  auths_.emplace_hint(it, record.id, Pack(record, kSchemaVersion, kStateIssued));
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
  scratch_.reserve(line.size() + 1);
  PackAudit(line, scratch_);
  KeepPacked();
  return OkStatus();
}

Status MemStore::AppendAuditEvent(std::span<const AuditMember> members) {
  std::lock_guard<std::mutex> lock(mu_);
  scratch_.clear();
  PackAuditEvent(members, scratch_);
  KeepPacked();
  return OkStatus();
}

void MemStore::KeepPacked() {
  const size_t need = scratch_.size() + 10;  // and its length, a varint
  if (audit_.empty() || audit_.back().capacity() - audit_.back().size() < need) {
    // A short session keeps a small first block.
    const size_t block = audit_.empty() ? kFirstAuditBlock : kAuditBlock;
    audit_.emplace_back().reserve(need > block ? need : block);
  }
  PutVarint(audit_.back(), scratch_.size());
  audit_.back() += scratch_;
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
