/*
 * Keeps an in-memory map of traces keyed by generated id, each holding its task id, query, start
 * time and appended events, all guarded by one mutex. StartTrace has to come first, because Record
 * drops events for ids it never issued. GetTrace hands back a copy, so callers never hold
 * references into the map.
 */
#include "context/tracer.h"

#include <utility>

#include "base/arith.h"
#include "base/strings.h"

namespace qor::context {

Tracer::Tracer(platform::Clock& clock) : clock_(clock) {}

std::string Tracer::StartTrace(std::string_view task_id, std::string_view query) {
  std::lock_guard lock(mu_);
  next_id_ = WrappingAdd(next_id_, 1);
  // The id is "trace-", the counter, a dash and the task id; the third trace started for task "t7"
  // gets "trace-3-t7".
  std::string id = StrFormat("trace-%lld-", static_cast<long long>(next_id_));
  id.append(task_id);
  Trace t;
  t.id = id;
  t.task_id = std::string(task_id);
  t.query = std::string(query);
  t.start_time = clock_.NowUnixNanos();
  traces_.insert_or_assign(id, std::move(t));
  return id;
}

void Tracer::Record(std::string_view trace_id, TraceEvent event) {
  std::lock_guard lock(mu_);
  auto it = traces_.find(trace_id);
  if (it == traces_.end()) return;
  // Any time the caller set on the event is overwritten with the clock's time at recording.
  event.time = clock_.NowUnixNanos();
  it->second.events.push_back(std::move(event));
}

std::optional<Trace> Tracer::GetTrace(std::string_view trace_id) const {
  std::lock_guard lock(mu_);
  auto it = traces_.find(trace_id);
  if (it == traces_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qor::context
