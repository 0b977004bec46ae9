#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

// Persistence of the tool ranker's outcome statistics and query patterns.
namespace qor::store {

// The persisted statistics of one tool.
struct ToolStatsRecord {
  std::string tool_id;            // "tool_id"
  int64_t total_calls = 0;        // "total_calls"
  int64_t successes = 0;          // "successes"
  int64_t failures = 0;           // "failures"
  int64_t consecutive_fails = 0;  // "consecutive_fails"
  int64_t avg_latency_ms = 0;     // "avg_latency_ms", whole milliseconds
  int64_t last_used = 0;          // "last_used", unix nanoseconds (written as RFC 3339)
  int64_t last_error_type = 0;    // "last_error_type", the error class number

  bool operator==(const ToolStatsRecord&) const = default;
};

// The persisted memory of one query pattern.
struct QueryPatternRecord {
  std::string pattern;                              // "pattern"
  std::map<std::string, int64_t> successful_tools;  // "successful_tools"
  int64_t total_queries = 0;                        // "total_queries"
  int64_t last_used = 0;                            // "last_used", unix nanoseconds

  bool operator==(const QueryPatternRecord&) const = default;
};

// Where tool statistics and query patterns are kept. Implementations guard
// themselves; the ranker calls Save and SavePattern while holding its own lock,
// so an implementation must not call back into the ranker.
class Store {
 public:
  virtual ~Store() = default;
  virtual Status Close() = 0;
  virtual Status Flush() = 0;
  virtual Result<std::vector<ToolStatsRecord>> LoadAll() = 0;
  virtual Result<std::vector<QueryPatternRecord>> LoadPatterns() = 0;
  virtual Status Save(const ToolStatsRecord& record) = 0;
  virtual Status SavePattern(const QueryPatternRecord& record) = 0;
};

}  // namespace qor::store
