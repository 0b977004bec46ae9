/*
 * Encodes events as compact JSON objects and writes them one per line to an optional output. The
 * EmitX helpers each build an Event map with fixed keys and pass it to Emit. Emit holds a mutex
 * while it stamps a missing or null timestamp from the clock, encodes the event through
 * EncodeEvent, appends a line feed, writes and flushes. Because Event is a std::map, the keys come
 * out in ascending byte order.
 */
#include "runtime/events.h"

#include <type_traits>

#include "base/json/writer.h"

namespace qor::runtime {

// Walks the map in its sorted order and writes each key, then its value through the writer call
// that matches the variant alternative. Success or failure comes from the Result of w.Finish().
Result<std::string> EncodeEvent(const Event& event) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : event) {
    w.Key(key);
    std::visit(
        [&w](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            w.Null();
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<T, double>) {
            w.Double(v);
          } else {
            // The only alternative left is std::string, so this branch handles text.
            w.String(v);
          }
        },
        value);
  }
  w.EndObject();
  return w.Finish();
}

EventEmitter::EventEmitter(platform::Output* out, platform::Clock& clock)
    : out_(out), clock_(clock) {}

void EventEmitter::Emit(Event& event) {
  // Returning before the lock means that, with no output, the caller's event also gains no
  // timestamp.
  if (out_ == nullptr) return;
  // The lock covers stamping, encoding, writing and flushing, so concurrent calls produce whole
  // lines instead of interleaved bytes.
  std::lock_guard<std::mutex> lock(mu_);
  auto ts = event.find("timestamp");
  if (ts == event.end() || std::holds_alternative<std::monostate>(ts->second)) {
    // This writes into the caller's own map, so the caller can see the stamped value after the
    // call.
    event["timestamp"] = clock_.NowUnix();
  }
  Result<std::string> line = EncodeEvent(event);
  // An encoding error drops the event before anything is written.
  if (!line.has_value()) return;
  line.value().push_back('\n');
  out_->Write(line.value());
  out_->Flush();  // a failed write is ignored and does not silence later events
}

void EventEmitter::EmitToolCall(std::string_view tool, std::string_view query, bool success,
                                double duration_ms, int64_t tokens, double cost,
                                std::string_view error) {
  // Skips building the map when nothing would be written anyway.
  if (out_ == nullptr) return;
  Event e = {
      {"event", std::string("tool_call")},
      {"tool", std::string(tool)},
      {"query", std::string(query)},
      {"success", success},
      {"duration_ms", duration_ms},
      {"tokens", tokens},
      {"cost", cost},
  };
  // An empty error string leaves out the "error" key entirely.
  if (!error.empty()) e["error"] = std::string(error);
  Emit(e);
}

void EventEmitter::EmitTaskComplete(std::string_view task, int64_t steps, double total_cost,
                                    int64_t total_tokens, double duration_ms, bool success,
                                    std::string_view model) {
  if (out_ == nullptr) return;
  Event e = {
      {"event", std::string("task_complete")},
      {"task", std::string(task)},
      {"steps", steps},
      {"total_cost", total_cost},
      {"total_tokens", total_tokens},
      {"duration_ms", duration_ms},
      {"success", success},
      {"model", std::string(model)},
  };
  Emit(e);
}

void EventEmitter::EmitVerification(std::string_view task, std::string_view level, double score,
                                    bool compiled, bool tests_passed) {
  if (out_ == nullptr) return;
  Event e = {
      {"event", std::string("verification")},
      {"task", std::string(task)},
      {"level", std::string(level)},
      {"score", score},
      {"compiled", compiled},
      {"tests_passed", tests_passed},
  };
  Emit(e);
}

}  // namespace qor::runtime
