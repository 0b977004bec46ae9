#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/writer.h"
#include "cost/pricing.h"

namespace qor::cost {

// The cost of one agent step.
struct StepCost {
  int64_t step = 0;
  std::string action;
  std::string tool_name;  // optional
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  double input_cost = 0;   // dollars
  double output_cost = 0;  // dollars
  double total_cost = 0;   // dollars
  int64_t latency_ns = 0;  // duration of the step, nanoseconds
  double cost_per_ms = 0;  // total cost over whole milliseconds of latency, 0 below 1 ms
  std::string model;       // display name of the price used; empty for steps without tokens

  bool operator==(const StepCost&) const = default;
};

// Whom a cost is charged to. Every member optional.
struct Attribution {
  std::string user_id;
  std::string feature_id;
  std::string session_id;
  std::string team_id;

  bool operator==(const Attribution&) const = default;
};

// The end-of-task cost report, a snapshot taken by Tracker::Report.
struct CostReport {
  std::string task_id;
  std::string model;  // "none", one display name, or "A + B (routed)"
  Attribution attribution;
  std::vector<StepCost> steps;  // recording order
  double total_cost = 0;
  double input_cost = 0;
  double output_cost = 0;
  int64_t total_tokens = 0;      // wrapping sum of input and output tokens
  int64_t total_latency_ns = 0;  // wrapping sum of step latencies
  double budget_limit = 0;       // optional; 0 when no budget
  double budget_used_pct = 0;    // optional
  bool budget_exceeded = false;
  std::map<std::string, double> cost_by_action;
  std::map<std::string, double> cost_by_tool;  // steps without a tool left out

  bool operator==(const CostReport&) const = default;
};

// JSON forms (declared order, optional members left out when empty); latencies
// are written as whole milliseconds under "latency_ms" / "total_latency_ms".
void WriteJson(json::Writer& w, const StepCost& s);
void WriteJson(json::Writer& w, const Attribution& a);
void WriteJson(json::Writer& w, const CostReport& r);

// Prices the steps of one task and keeps a running total against an optional
// budget. Every operation locks the tracker; safe to share between threads.
class Tracker {
 public:
  // A tracker with the given default price, no budget, no task id, no steps.
  explicit Tracker(TokenPrice default_price);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Budget in dollars; 0 or less means none.
  void SetBudget(double dollars);
  void SetTaskID(std::string_view task_id);

  // Prices and records one step. A non-empty model found by LookupPricing
  // (with the provider) prices the step; otherwise the default price does.
  // Latency is in nanoseconds. Returns the recorded step.
  StepCost RecordStepWithModel(int64_t step, int64_t input_tokens, int64_t output_tokens,
                               std::string_view action, std::string_view tool_name,
                               int64_t latency_ns, std::string_view provider,
                               std::string_view model);
  // RecordStepWithModel with an empty provider and model.
  StepCost RecordStep(int64_t step, int64_t input_tokens, int64_t output_tokens,
                      std::string_view action, std::string_view tool_name, int64_t latency_ns);

  // Sum of the recorded steps' total costs, dollars.
  double RunningCost() const;
  // True when a budget is set and the running cost has reached it.
  bool BudgetExceeded() const;
  // A fresh snapshot of the task's costs, owned by the caller.
  CostReport Report() const;

 private:
  // The distinct step models in order of first appearance; requires mu_ held.
  std::string ModelLabel() const;

  mutable std::mutex mu_;
  TokenPrice pricing_;           // guarded by mu_
  Attribution attribution_;      // guarded by mu_
  double budget_ = 0;            // guarded by mu_
  std::vector<StepCost> steps_;  // guarded by mu_
  std::string task_id_;          // guarded by mu_
  double running_cost_ = 0;      // guarded by mu_
};

// A new tracker with the given default price.
std::unique_ptr<Tracker> NewTracker(TokenPrice default_price);

}  // namespace qor::cost
