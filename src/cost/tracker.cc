/*
 * Prices agent steps and accumulates them for one task under a single mutex. Each recorded step
 * resolves a price, from the table for a named model or else the default given at construction.
 * The step is stored, and its cost is added to a running total that BudgetExceeded compares with
 * the budget. Report rebuilds the totals, the per-action and per-tool sums and the budget figures
 * from the stored steps.
 */
#include "cost/tracker.h"

#include <utility>

#include "base/arith.h"

namespace qor::cost {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

}  // namespace

Tracker::Tracker(TokenPrice default_price) : pricing_(std::move(default_price)) {}

std::unique_ptr<Tracker> NewTracker(TokenPrice default_price) {
  return std::make_unique<Tracker>(std::move(default_price));
}

void Tracker::SetBudget(double dollars) {
  std::lock_guard<std::mutex> lock(mu_);
  budget_ = dollars;
}

void Tracker::SetTaskID(std::string_view task_id) {
  std::lock_guard<std::mutex> lock(mu_);
  task_id_ = std::string(task_id);
}

StepCost Tracker::RecordStepWithModel(int64_t step, int64_t input_tokens, int64_t output_tokens,
                                      std::string_view action, std::string_view tool_name,
                                      int64_t latency_ns, std::string_view provider,
                                      std::string_view model) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<TokenPrice> found;
  // An empty model skips the table entirely; a named model the table does not find also falls back
  // to the default price.
  if (!model.empty()) found = LookupPricing(provider, model);
  const TokenPrice& price = found ? *found : pricing_;

  StepCost s;
  s.step = step;
  s.action = std::string(action);
  s.tool_name = std::string(tool_name);
  s.input_tokens = input_tokens;
  s.output_tokens = output_tokens;
  // Example: 2000 input tokens at 2.5e-6 cost 0.005, and 500 output tokens at 1e-5 cost 0.005, for
  // a total of 0.01 dollars.
  s.input_cost = static_cast<double>(input_tokens) * price.input_per_token;
  s.output_cost = static_cast<double>(output_tokens) * price.output_per_token;
  s.total_cost = s.input_cost + s.output_cost;
  s.latency_ns = latency_ns;
  // Integer division truncates: 2,500,000 ns gives 2 ms, so cost_per_ms is the total over 2. Any
  // latency under 1 ms, or a negative one, gives 0 and avoids dividing by zero.
  const int64_t whole_ms = latency_ns / kNanosPerMilli;
  s.cost_per_ms = whole_ms > 0 ? s.total_cost / static_cast<double>(whole_ms) : 0;
  // Steps with no tokens get no model name, which keeps them out of ModelLabel.
  if (input_tokens > 0 || output_tokens > 0) s.model = price.display_name;

  steps_.push_back(s);
  running_cost_ += s.total_cost;
  return s;
}

StepCost Tracker::RecordStep(int64_t step, int64_t input_tokens, int64_t output_tokens,
                             std::string_view action, std::string_view tool_name,
                             int64_t latency_ns) {
  // With an empty model the table is never consulted, so these steps always use the default price.
  return RecordStepWithModel(step, input_tokens, output_tokens, action, tool_name, latency_ns, {},
                             {});
}

double Tracker::RunningCost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_cost_;
}

bool Tracker::BudgetExceeded() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A budget of zero or less is never exceeded, and a running cost exactly equal to the budget
  // counts as exceeded.
  return budget_ > 0 && running_cost_ >= budget_;
}

// Takes no lock because Report calls it with mu_ already held, and std::mutex is not recursive.
// The collected views point into steps_ and are used only while the lock is held.
std::string Tracker::ModelLabel() const {
  std::vector<std::string_view> models;
  for (const StepCost& s : steps_) {
    if ((s.input_tokens == 0 && s.output_tokens == 0) || s.model.empty()) continue;
    bool seen = false;
    for (std::string_view m : models) seen = seen || m == s.model;
    if (!seen) models.push_back(s.model);
  }
  if (models.empty()) return "none";
  // One distinct model yields its display name alone; two yield "A + B (routed)", in order of
  // first appearance.
  if (models.size() == 1) return std::string(models[0]);
  std::string label;
  for (size_t i = 0; i < models.size(); ++i) {
    if (i > 0) label += " + ";
    label += models[i];
  }
  label += " (routed)";
  return label;
}

CostReport Tracker::Report() const {
  std::lock_guard<std::mutex> lock(mu_);
  CostReport r;
  r.task_id = task_id_;
  r.model = ModelLabel();
  r.attribution = attribution_;
  r.steps = steps_;
  // Totals are summed again from the stored steps rather than copied from running_cost_.
  for (const StepCost& s : steps_) {
    r.total_cost += s.total_cost;
    r.input_cost += s.input_cost;
    r.output_cost += s.output_cost;
    r.total_tokens = WrappingAdd(r.total_tokens, WrappingAdd(s.input_tokens, s.output_tokens));
    r.total_latency_ns = WrappingAdd(r.total_latency_ns, s.latency_ns);
    // Every step counts under its action, even an empty one; only steps that name a tool appear in
    // cost_by_tool.
    r.cost_by_action[s.action] += s.total_cost;
    if (!s.tool_name.empty()) r.cost_by_tool[s.tool_name] += s.total_cost;
  }
  if (budget_ > 0) {
    r.budget_limit = budget_;
    // Example: a total of 0.03 against a budget of 0.12 gives 25 percent.
    r.budget_used_pct = r.total_cost / budget_ * 100;
    r.budget_exceeded = r.total_cost >= budget_;
  }
  return r;
}

}  // namespace qor::cost
