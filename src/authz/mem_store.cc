#include "authz/mem_store.h"

#include <utility>

#include "base/arith.h"

namespace qor::authz {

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
  it->second = WrappingAdd(it->second, 1);
  return it->second;
}

Status MemStore::AppendAudit(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  audit_.push_back(std::move(line));
  return OkStatus();
}

std::vector<std::string> MemStore::AuditLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return audit_;
}

std::unique_ptr<MemStore> NewMemStore() { return std::make_unique<MemStore>(); }

}  // namespace qor::authz
