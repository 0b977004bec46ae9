#include "authz/mem_store.h"

#include <cstring>
#include <utility>

namespace qor::authz {
namespace {

// The audit encoding: per value a tag byte, then for 'x' (number text) and
// 's' (string) the byte count and bytes, for 'd' (double) its 8 bytes, for 'a'
// and 'o' the element count followed by the elements (an object's each as key
// bytes and value); 'n', 't' and 'f' stand alone. Counts are raw size_t.
void PutSize(std::string& out, size_t n) {
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
}

void PutBytes(std::string& out, std::string_view s) {
  PutSize(out, s.size());
  out.append(s);
}

// Encodes v without recursion, so that deeply nested values are safe.
void EncodeValue(const json::Value& root, std::string& out) {
  struct Frame {
    const json::Value* value;
    size_t next;
  };
  std::vector<Frame> open;
  auto put = [&out, &open](const json::Value& v) {
    switch (v.type()) {
      case json::Value::Type::kNull:
        out += 'n';
        break;
      case json::Value::Type::kBool:
        out += v.bool_value() ? 't' : 'f';
        break;
      case json::Value::Type::kNumber:
        if (v.has_number_text()) {
          out += 'x';
          PutBytes(out, v.number_text());
        } else {
          const double d = v.number_double();
          out += 'd';
          out.append(reinterpret_cast<const char*>(&d), sizeof d);
        }
        break;
      case json::Value::Type::kString:
        out += 's';
        PutBytes(out, v.string_value());
        break;
      case json::Value::Type::kArray:
        out += 'a';
        PutSize(out, v.array().size());
        open.push_back({&v, 0});
        break;
      case json::Value::Type::kObject:
        out += 'o';
        PutSize(out, v.object().size());
        open.push_back({&v, 0});
        break;
    }
  };
  put(root);
  while (!open.empty()) {
    const json::Value* v = open.back().value;
    const size_t i = open.back().next++;
    if (v->is_array() && i < v->array().size()) {
      put(v->array()[i]);
    } else if (v->is_object() && i < v->object().size()) {
      PutBytes(out, v->object()[i].key);
      put(v->object()[i].value);
    } else {
      open.pop_back();
    }
  }
}

std::string EncodeEvent(const AuditEvent& event) {
  std::string out;
  PutSize(out, event.size());
  for (const auto& [key, value] : event) {
    PutBytes(out, key);
    EncodeValue(value, out);
  }
  return out;
}

// Reads what EncodeEvent wrote; the input is always well formed.
class EventReader {
 public:
  explicit EventReader(std::string_view in) : in_(in) {}

  size_t Size() {
    size_t n = 0;
    std::memcpy(&n, in_.data() + pos_, sizeof n);
    pos_ += sizeof n;
    return n;
  }
  std::string Bytes() {
    const size_t n = Size();
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }

  // Decodes one value without recursion.
  json::Value ReadValue() {
    json::Value root;
    struct Frame {
      json::Value* value;
      size_t left;  // elements still to read
    };
    std::vector<Frame> open;
    auto get = [this, &open](json::Value* dst) {
      switch (in_[pos_++]) {
        case 't':
          *dst = json::Value::Bool(true);
          break;
        case 'f':
          *dst = json::Value::Bool(false);
          break;
        case 'x':
          *dst = json::Value::NumberText(Bytes());
          break;
        case 'd': {
          double d = 0;
          std::memcpy(&d, in_.data() + pos_, sizeof d);
          pos_ += sizeof d;
          *dst = json::Value::Number(d);
          break;
        }
        case 's':
          *dst = json::Value::String(Bytes());
          break;
        case 'a': {
          *dst = json::Value::Array();
          const size_t n = Size();
          dst->array().reserve(n);  // children stay in place while open
          open.push_back({dst, n});
          break;
        }
        case 'o': {
          *dst = json::Value::Object();
          const size_t n = Size();
          dst->object().reserve(n);
          open.push_back({dst, n});
          break;
        }
        default:  // 'n'
          *dst = json::Value();
      }
    };
    get(&root);
    while (!open.empty()) {
      json::Value* v = open.back().value;
      if (open.back().left == 0) {
        open.pop_back();
        continue;
      }
      --open.back().left;
      if (v->is_array()) {
        get(&v->array().emplace_back());
      } else {
        std::string key = Bytes();
        get(&v->object().emplace_back(json::Member{std::move(key), json::Value()}).value);
      }
    }
    return root;
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

AuditEvent DecodeEvent(std::string_view encoded) {
  EventReader r(encoded);
  AuditEvent event;
  for (size_t n = r.Size(); n > 0; --n) {
    std::string key = r.Bytes();
    event.emplace_hint(event.end(), std::move(key), r.ReadValue());
  }
  return event;
}

}  // namespace

Status MemStore::Close() { return OkStatus(); }

Status MemStore::Create(const Record& record) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = auths_.find(record.id);
  if (it != auths_.end()) {
    if (SameIdentity(it->second, record)) return OkStatus();
    return kIdentityMismatch;
  }
  Record stored = record;
  stored.schema_version = kSchemaVersion;
  stored.state = State(kStateIssued);
  auths_.emplace(stored.id, std::move(stored));
  return OkStatus();
}

Result<Record> MemStore::Get(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = auths_.find(id);
  if (it == auths_.end()) return kNotFound;
  return it->second;
}

Result<Record> MemStore::Consume(std::string_view id, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = auths_.find(id);
  if (it == auths_.end()) return kNotFound;
  Record& r = it->second;
  if (r.state != kStateIssued) return kAlreadyConsumed;
  r.state = State(kStateConsumed);
  r.consumed_at = now;
  return r;
}

Result<Record> MemStore::Complete(std::string_view id, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = auths_.find(id);
  if (it == auths_.end()) return kNotFound;
  Record& r = it->second;
  if (r.state == kStateCompleted) return kStateConflict;
  if (r.state != kStateConsumed) return kNotConsumed;
  r.state = State(kStateCompleted);
  r.completed_at = now;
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
  it->second = static_cast<int64_t>(static_cast<uint64_t>(it->second) + 1);
  return it->second;
}

Status MemStore::AppendAudit(AuditEvent event) {
  std::string encoded = EncodeEvent(event);
  std::lock_guard<std::mutex> lock(mu_);
  audit_.push_back(std::move(encoded));
  return OkStatus();
}

std::vector<AuditEvent> MemStore::Audit() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AuditEvent> events;
  events.reserve(audit_.size());
  for (const std::string& encoded : audit_) events.push_back(DecodeEvent(encoded));
  return events;
}

std::unique_ptr<MemStore> NewMemStore() { return std::make_unique<MemStore>(); }

}  // namespace qor::authz
