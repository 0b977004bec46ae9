#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "authz/record.h"
#include "authz/store.h"
#include "base/result.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace qor::authz {

// The durable authorization store: one directory shared by any number of
// threads and processes. State is derived from marker files created
// exclusively ("<id>.json", "<id>.consumed", "<id>.completed"), so claims and
// completions are exactly-once without lock files. Retry counters live in
// "retry/<key digest>/" (one empty marker per increment) and the audit log in
// "audit.jsonl". Every file it creates is flushed, and so is the directory
// holding each new file or directory, before an operation reports success.
// Nothing is cached.
// Ids are checked with ValidID before any file is touched (kMalformedID).
// Failures of the file system are kStoreUnavailable, wrapped with context.
class FileStore final : public Store, public AuditSink {
 public:
  Status Close() override;
  Result<Record> Complete(std::string_view id, int64_t now) override;
  Result<Record> Consume(std::string_view id, int64_t now) override;
  Status Create(const Record& record) override;
  Result<Record> Get(std::string_view id) override;
  Result<int64_t> IncrRetry(std::string_view key) override;
  Result<int64_t> RetryCount(std::string_view key) override;
  AuditSink* AsAuditSink() override { return this; }

  // Appends the event text and a line feed with a single append write, then
  // flushes the file (and its directory when the write created the file).
  Status AppendAudit(std::string line) override;

  // The directory as given to OpenFileStore.
  const std::string& dir() const { return dir_; }

 private:
  friend Result<std::unique_ptr<FileStore>> OpenFileStore(std::string dir, platform::Clock& clock,
                                                          platform::RandomSource& random);
  FileStore(std::string dir, platform::RandomSource& random);

  Result<Record> ReadRecord(std::string_view id);
  std::string PathFor(std::string_view id, std::string_view suffix) const;
  std::string RetryDir(std::string_view key) const;
  Result<int64_t> CountEntries(const std::string& dir);

  const std::string dir_;
  platform::RandomSource& random_;
  std::mutex mu_;  // serializes IncrRetry and AppendAudit within the process
};

// Opens (creating it and its parents when missing) the store directory and
// writes "SCHEMA" holding "1" on first use; an existing "SCHEMA" must read 1
// after trimming (kIncompatibleSchema otherwise). The clock and random source
// must outlive the store; the random source names retry markers. The store
// reads no clock itself: Consume and Complete take their time as an argument.
Result<std::unique_ptr<FileStore>> OpenFileStore(std::string dir, platform::Clock& clock,
                                                 platform::RandomSource& random);

}  // namespace qor::authz
