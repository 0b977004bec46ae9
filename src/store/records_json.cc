/*
 * Writes the two persisted record types as JSON objects through a json::Writer. Keys go out in a
 * fixed order, and the unix-nanosecond timestamps are written as RFC 3339 text by FormatRfc3339.
 */
#include "store/records_json.h"

#include "base/strings.h"

namespace qor::store {

void WriteJson(json::Writer& w, const ToolStatsRecord& r) {
  w.BeginObject();
  w.Key("tool_id");
  w.String(r.tool_id);
  w.Key("total_calls");
  w.Int(r.total_calls);
  w.Key("successes");
  w.Int(r.successes);
  w.Key("failures");
  w.Int(r.failures);
  w.Key("consecutive_fails");
  w.Int(r.consecutive_fails);
  w.Key("avg_latency_ms");
  w.Int(r.avg_latency_ms);
  w.Key("last_used");
  w.String(FormatRfc3339(r.last_used));
  w.Key("last_error_type");
  w.Int(r.last_error_type);
  w.EndObject();
}

void WriteJson(json::Writer& w, const QueryPatternRecord& r) {
  w.BeginObject();
  w.Key("pattern");
  w.String(r.pattern);
  w.Key("successful_tools");
  w.BeginObject();
  // std::map iterates in ascending key order, so the nested object's keys come out sorted whatever
  // order they were inserted in.
  for (const auto& [tool, count] : r.successful_tools) {
    w.Key(tool);
    w.Int(count);
  }
  w.EndObject();
  w.Key("total_queries");
  w.Int(r.total_queries);
  w.Key("last_used");
  w.String(FormatRfc3339(r.last_used));
  w.EndObject();
}

}  // namespace qor::store
