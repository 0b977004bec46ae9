#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "authz/audit_event.h"
#include "authz/record.h"
#include "base/result.h"

namespace qor::authz {

// The optional audit interface of a store. Thread-safe.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Keeps one audit event, given as its compact JSON text (one object, keys
  // in ascending byte order, no line feed), in the store's audit log in
  // arrival order. The durable store appends it as one line and flushes it.
  // Taken by value so that a store keeping the text can move it in.
  virtual Status AppendAudit(std::string line) = 0;
  // Keeps the audit event with these members, exactly as AppendAudit keeps
  // its text AuditEventText(members) (which is what it is given by default).
  virtual Status AppendAuditEvent(std::span<const AuditMember> members) {
    return AppendAudit(AuditEventText(members));
  }
};

// The authorization store. Every implementation guards itself; callers take no
// lock. Conditions kNotFound, kAlreadyConsumed, kNotConsumed, kStateConflict
// and kIdentityMismatch come back bare; durable-store failures are wrapped with
// context. The record returned with an error carries no meaning.
class Store {
 public:
  virtual ~Store() = default;

  // Releases nothing and succeeds; the store stays usable.
  virtual Status Close() = 0;
  // CONSUMED -> COMPLETED with the completed time now (unix seconds). ISSUED:
  // kNotConsumed; COMPLETED: kStateConflict; unknown: kNotFound. Exactly one of
  // racing completions succeeds.
  virtual Result<Record> Complete(std::string_view id, int64_t now) = 0;
  // ISSUED -> CONSUMED with the consumed time now. Any later claim:
  // kAlreadyConsumed; unknown: kNotFound. Exactly one of racing claims succeeds.
  virtual Result<Record> Consume(std::string_view id, int64_t now) = 0;
  // Stores the record with schema version 1 and state ISSUED. An existing id
  // with the same identity succeeds and changes nothing; another identity is
  // kIdentityMismatch.
  virtual Status Create(const Record& record) = 0;
  // The authorization with its current state and times; unknown: kNotFound.
  virtual Result<Record> Get(std::string_view id) = 0;
  // Adds one to the key's retry count and returns the count after it.
  virtual Result<int64_t> IncrRetry(std::string_view key) = 0;
  // The key's retry count; 0 for a key never incremented.
  virtual Result<int64_t> RetryCount(std::string_view key) = 0;

  // The store's audit interface, or nullptr when it offers none. Both stores
  // of this system offer one (the store itself).
  virtual AuditSink* AsAuditSink() { return nullptr; }
};

}  // namespace qor::authz
