// The "finish" command: the run result of the session and the provenance of
// its decisions.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json/writer.h"
#include "bridge/ext_session.h"
#include "bridge/reply.h"
#include "telemetry/builder.h"

namespace qor::bridge {
namespace {

constexpr std::string_view kProvenanceNote =
    "model/token/tool/latency/verification/routing are REPORTED by the external runtime; QOR "
    "derived ids, ordering, cost (from tokens+model), supervision verdicts, and all aggregates";

// Writes the list with repeats removed, first occurrences kept in order.
void WriteUnique(json::Writer& w, const std::vector<std::string_view>& items) {
  std::unordered_set<std::string_view> seen;
  w.BeginArray();
  for (std::string_view item : items) {
    if (seen.insert(item).second) w.String(item);
  }
  w.EndArray();
}

}  // namespace

void ExtSession::WriteProvenance(json::Writer& w) const {
  // Every decision has its provenance entry; they are written in the byte
  // order of their ids.
  std::vector<OpenDecision> unpacked;  // the packed ones, opened for writing
  unpacked.reserve(decisions_.size());
  for (const DecisionEntry& e : decisions_) {
    if (e.open == nullptr) unpacked.push_back(UnpackOpenDecision(e.packed));
  }
  std::vector<const OpenDecision*> order;
  order.reserve(decisions_.size());
  size_t next_unpacked = 0;
  for (const DecisionEntry& e : decisions_) {
    order.push_back(e.open != nullptr ? e.open.get() : &unpacked[next_unpacked++]);
  }
  std::stable_sort(order.begin(), order.end(), [](const OpenDecision* a, const OpenDecision* b) {
    return a->record.id < b->record.id;
  });
  w.BeginObject();
  w.Key("decisions");
  w.BeginObject();
  for (const OpenDecision* d : order) {
    const DecisionProv& entry = d->prov;
    w.Key(d->record.id);
    w.BeginObject();
    w.Key("reported");
    WriteUnique(w, entry.reported);
    w.Key("derived");
    WriteUnique(w, entry.derived);
    w.EndObject();
  }
  w.EndObject();
  w.Key("note");
  w.String(kProvenanceNote);
  w.Key("origin");
  w.String("external_session");
  w.EndObject();
}

std::string ExtSession::Finish(const SessionCmd& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  telemetry::Builder builder = telemetry::NewRun(clock_, run_id_, task_);
  // The run started when the session did, not when it is summed up.
  builder.SetStartedAt(started_at_nanos_);
  builder.SetTaskType(task_type_);
  for (const DecisionEntry& e : decisions_) {
    builder.AddDecision(e.open != nullptr ? e.open->record : UnpackOpenDecision(e.packed).record);
  }
  telemetry::RunResult run = builder.Finish(cmd.success, cmd.termination_reason, cmd.output);
  run.providers.clear();
  for (const std::string& name : providers_) run.providers.emplace(name, "reported");
  return Reply()
      .Bool("ok", true)
      .Raw("run_result", [&run](json::Writer& w) { telemetry::WriteJson(w, run); })
      .Raw("provenance", [this](json::Writer& w) { WriteProvenance(w); })
      .Finish();
}

}  // namespace qor::bridge
