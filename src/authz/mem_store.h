#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authz/record.h"
#include "authz/store.h"

namespace qor::authz {

// An authorization store held in memory for the life of a session. Ids are not
// checked against the id pattern (any text is a key); retry counts are kept
// under the key text. Returns only bare conditions; never fails otherwise.
// Thread-safe: one lock covers all state. Records and audit events are kept
// packed (records as their fields' bytes, events with the audit event keys
// as one-byte codes, in shared blocks) and unpacked exactly when read.
class MemStore final : public Store, public AuditSink {
 public:
  MemStore() = default;

  Status Close() override;
  Result<Record> Complete(std::string_view id, int64_t now) override;
  Result<Record> Consume(std::string_view id, int64_t now) override;
  Status Create(const Record& record) override;
  Result<Record> Get(std::string_view id) override;
  Result<int64_t> IncrRetry(std::string_view key) override;
  Result<int64_t> RetryCount(std::string_view key) override;
  AuditSink* AsAuditSink() override { return this; }

  // Keeps the event text as it is; never fails.
  Status AppendAudit(std::string line) override;
  // Packs the event straight from its members; never fails.
  Status AppendAuditEvent(std::span<const AuditMember> members) override;

  // A copy of the kept audit event texts, in arrival order.
  std::vector<std::string> AuditLines() const;

 private:
  // The order of ids in auths_: by size, then by the last eight bytes (where
  // ids differ at once, unlike their common start), then by all bytes. Any
  // strict order serves, as the map is only searched.
  struct IdOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  mutable std::mutex mu_;
  // Each record packed, without its id (the key); guarded by mu_.
  std::map<std::string, std::string, IdOrder> auths_;
  std::map<std::string, int64_t, std::less<>> retry_;  // guarded by mu_
  // The events packed one after another (each behind its packed length), in
  // blocks of 64 KiB (the first of 4 KiB) or one event's size; guarded by mu_.
  std::vector<std::string> audit_;
  // Appends the event packed in scratch_ to the blocks; mu_ held.
  void KeepPacked();

  std::string scratch_;  // an event being packed; guarded by mu_
};

// A new, empty in-memory store.
std::unique_ptr<MemStore> NewMemStore();

}  // namespace qor::authz
