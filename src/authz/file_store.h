#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "authz/record.h"
#include "authz/store.h"
#include "base/result.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace qor::authz {

// How the store writes a file before giving it its final name.
enum class Staging {
  kUnnamed,        // an unnamed file where the system allows, else as below
  kTemporaryName,  // always under a temporary name, removed once published
};

// The durable authorization store: one directory shared by any number of
// threads and processes. State is derived from files published exactly once
// ("<id>.json", "<id>.consumed", "<id>.completed"): each is written and flushed
// without a name (or, where the system has no unnamed files, under a
// temporary name ".tmp-...", a name the store never reads) and then
// hard-linked to its final name, which fails when that name exists, so claims
// and completions are exactly-once without lock files and no reader ever sees
// a file that is not whole. Retry counters live in "retry/<key digest>/" (one
// empty marker per increment) and the audit log in "audit.jsonl", appended
// under an exclusive flock(2) and cut back to whole lines when a write fails.
// Every file it creates is flushed, and so is the directory holding each new
// file or directory, before an operation reports success. Nothing is cached.
// Entries inside the directory are never followed when they are symbolic links
// (the directory itself may be one); store files are opened without blocking,
// and anything but a regular file where a store file should be, or a record or
// marker larger than 64 KiB, is refused (kStoreUnavailable, kCorrupt).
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
  // flushes the file (and its directory when the write created the file). The
  // append holds an exclusive flock(2) on the log, waiting at most 10 seconds
  // on the clock for another process's append; a failed or short write is cut
  // back, and so is a cut line left by an append that died, so the log always
  // ends in a line feed and every line in it is one whole event.
  Status AppendAudit(std::string line) override;

  // The directory as given to OpenFileStore.
  const std::string& dir() const { return dir_; }

 private:
  friend Result<std::unique_ptr<FileStore>> OpenFileStore(std::string dir, platform::Clock& clock,
                                                          platform::RandomSource& random,
                                                          platform::FileWriter& writer,
                                                          Staging staging);
  FileStore(std::string dir, platform::Clock& clock, platform::RandomSource& random,
            platform::FileWriter& writer, bool unnamed);

  // The base record of a valid id, read through the open store directory.
  Result<Record> ReadRecord(int root, std::string_view id) const;
  std::string PathFor(std::string_view id, std::string_view suffix) const;

  const std::string dir_;
  const std::string root_;  // dir_ cleaned: the prefix of every path in messages
  platform::Clock& clock_;
  platform::RandomSource& random_;
  platform::FileWriter& writer_;
  std::mutex mu_;  // serializes IncrRetry and AppendAudit within the process
  // Cleared for good once a file that could not be published unnamed was
  // published under a temporary name.
  std::atomic<bool> unnamed_;
};

// Opens (creating it and its parents when missing) the store directory and
// publishes "SCHEMA" holding "1" on first use; an existing "SCHEMA" must read 1
// after trimming (kIncompatibleSchema otherwise). The clock, random source and
// writer must outlive the store; the random source names retry markers, the
// clock times the wait for the audit log's lock, and every byte the store puts
// into a file goes through the writer. Consume and Complete take their time as
// an argument. Staging is there for tests of the temporary-name path; the
// default picks the cheaper way the system allows.
Result<std::unique_ptr<FileStore>> OpenFileStore(
    std::string dir, platform::Clock& clock, platform::RandomSource& random,
    platform::FileWriter& writer = platform::SystemFileWriter(),
    Staging staging = Staging::kUnnamed);

}  // namespace qor::authz
