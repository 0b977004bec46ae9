#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/stream.h"

namespace qor::runtime {

// A member value of an event: null, boolean, integer, double or text.
using EventValue = std::variant<std::monostate, bool, int64_t, double, std::string>;
// An event: "event" names it; written with keys in ascending byte order.
using Event = std::map<std::string, EventValue>;

// The agent's optional event stream: one compact JSON object per line.
// Writes are serialised by the emitter's lock; safe to share between threads.
class EventEmitter {
 public:
  // Writes to `out` (not owned; it must outlive the emitter), flushing after
  // each event. A null output writes nothing. The clock stamps events that carry no "timestamp".
  EventEmitter(platform::Output* out, platform::Clock& clock);
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;

  // Sets a missing or null "timestamp" (whole unix seconds; the caller's event
  // gains it), then writes the event and a "\n". An event that cannot be
  // encoded (a non-finite number) and write failures are dropped silently.
  void Emit(Event& event);
  // A "tool_call" event; "error" only when error is not empty.
  void EmitToolCall(std::string_view tool, std::string_view query, bool success, double duration_ms,
                    int64_t tokens, double cost, std::string_view error);
  // A "task_complete" event.
  void EmitTaskComplete(std::string_view task, int64_t steps, double total_cost,
                        int64_t total_tokens, double duration_ms, bool success,
                        std::string_view model);
  // A "verification" event.
  void EmitVerification(std::string_view task, std::string_view level, double score, bool compiled,
                        bool tests_passed);

 private:
  std::mutex mu_;
  platform::Output* out_;  // guarded by mu_ for writes
  platform::Clock& clock_;
};

// The compact JSON line of an event (keys in byte order, no "\n"); an error
// for a non-finite number.
Result<std::string> EncodeEvent(const Event& event);

}  // namespace qor::runtime
