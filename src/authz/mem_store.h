#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "authz/record.h"
#include "authz/store.h"

namespace qor::authz {

// An authorization store held in memory for the life of a session. Ids are not
// checked against the id pattern (any text is a key); retry counts are kept
// under the key text. Returns only bare conditions; never fails otherwise.
// Thread-safe: one lock covers all state.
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

  // Appends the event unchanged; never fails.
  Status AppendAudit(AuditEvent event) override;

  // A copy of the kept audit events, in arrival order, equal to the events
  // appended (number texts, doubles and string bytes exactly as they were).
  std::vector<AuditEvent> Audit() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Record, std::less<>> auths_;   // guarded by mu_
  std::map<std::string, int64_t, std::less<>> retry_;  // guarded by mu_
  // Each event in a compact private encoding, one buffer per event, so that a
  // session's events cost one allocation each to keep and to drop.
  std::vector<std::string> audit_;  // guarded by mu_
};

// A new, empty in-memory store.
std::unique_ptr<MemStore> NewMemStore();

}  // namespace qor::authz
