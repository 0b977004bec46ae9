#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/writer.h"
#include "base/result.h"
#include "runtime/model_api.h"

namespace qor::router {

// Routing strategies, compared exactly.
inline constexpr std::string_view kStrategySingle = "single";
inline constexpr std::string_view kStrategyQualityFirst = "quality_first";
inline constexpr std::string_view kStrategyCostOptimized = "cost_optimized";

// Model tiers.
inline constexpr std::string_view kTierFast = "fast";
inline constexpr std::string_view kTierStrong = "strong";

// Step types the agent announces, plus "grounding", which the reasons know.
inline constexpr std::string_view kStepToolCall = "tool_call";
inline constexpr std::string_view kStepComplete = "complete";
inline constexpr std::string_view kStepRetry = "retry";
inline constexpr std::string_view kStepGrounding = "grounding";

// The success rate of a step type's fast tier below which New's router sends
// that step type to the strong tier.
inline constexpr double kDefaultPromotionThreshold = 0.6;

// One tier's model. Routing reads only `name`; the rest describes the tier.
struct ModelSpec {
  std::string provider;
  std::string name;
  std::string api_key;
  std::string base_url;
  int64_t max_tokens = 0;

  bool operator==(const ModelSpec&) const = default;
};

// The router's configuration.
struct Config {
  std::string strategy;  // kStrategySingle, kStrategyQualityFirst or kStrategyCostOptimized
  ModelSpec fast_model;
  ModelSpec strong_model;

  bool operator==(const Config&) const = default;
};

// One routing decision: one per model call, two for a call that fell back.
// JSON: "step", "step_type", "tier", "model_used", "reason", "fallback",
// "prior_model" (left out when empty).
struct Decision {
  int64_t step = 0;
  std::string step_type;
  std::string tier;        // kTierFast or kTierStrong
  std::string model_used;  // the tier's model name, or the tier's name when that is empty
  std::string reason;
  bool fallback = false;
  std::string prior_model;  // on a fallback decision, the model that failed

  bool operator==(const Decision&) const = default;
};

void WriteJson(json::Writer& w, const Decision& d);

// Statistics of one step type on one tier.
struct StepPerf {
  int64_t attempts = 0;
  int64_t successes = 0;
  int64_t failures = 0;
  // Running average of response latencies, nanoseconds (0.7 old + 0.3 new).
  int64_t avg_latency_ns = 0;

  // successes / attempts, or 0.5 when there were no attempts.
  double SuccessRate() const;

  bool operator==(const StepPerf&) const = default;
};

// Sends each model call to the fast or the strong tier by strategy and the
// announced step type, falls back once from fast to strong under
// "cost_optimized", and logs every decision. Thread-safe; the lock is never
// held during a model call. The executors are not owned and must outlive the
// router; the same executor may serve both tiers.
class Router final : public runtime::StepAwareExecutor {
 public:
  // A router with the given strategy and promotion threshold 0.6. Under
  // "single" the fast executor serves every call; an unknown strategy is
  // treated as "single" and also uses the fast executor.
  static std::unique_ptr<Router> New(Config config, runtime::Executor& fast,
                                     runtime::Executor& strong);
  // A "single" router over one executor with empty model specs, so its
  // decisions name the model "fast".
  static std::unique_ptr<Router> NewSingle(runtime::Executor& executor);

  Router(Config config, runtime::Executor& fast, runtime::Executor& strong,
         runtime::Executor* single, double promotion_threshold);

  // One routed call; the chosen executor's response or error, unchanged
  // (under "cost_optimized" a failed fast call yields the strong call's outcome).
  Result<runtime::ModelResponse> Execute(std::string_view system, std::string_view user) override;
  // Announces the number and type of the coming step for the next Execute.
  void SetStep(int64_t step, std::string_view step_type) override;

  // A copy of the decision log, oldest first; empty before the first call.
  std::vector<Decision> Decisions() const;
  // Drops the logged decisions; statistics are kept.
  void ResetDecisions();
  // The configured strategy.
  std::string Strategy() const;
  // A copy of the statistics, keyed by step type + ":" + tier.
  std::map<std::string, StepPerf> Stats() const;

 private:
  Result<runtime::ModelResponse> ExecuteSingle(std::string_view system, std::string_view user,
                                               int64_t step, const std::string& step_type);
  Result<runtime::ModelResponse> ExecuteQualityFirst(std::string_view system, std::string_view user,
                                                     int64_t step, const std::string& step_type);
  Result<runtime::ModelResponse> ExecuteCostOptimized(std::string_view system,
                                                      std::string_view user, int64_t step,
                                                      const std::string& step_type);
  std::string_view SelectTier(const std::string& step_type) const;
  std::string ExplainChoice(const std::string& step_type, std::string_view tier) const;
  std::string ModelName(std::string_view tier) const;
  runtime::Executor& ExecutorForTier(std::string_view tier) const;
  void RecordPerf(const std::string& step_type, std::string_view tier,
                  const Result<runtime::ModelResponse>& outcome);
  void RecordFailure(const std::string& step_type, std::string_view tier);
  void RecordDecision(Decision d);

  // Fixed after construction.
  const Config config_;
  runtime::Executor& fast_;
  runtime::Executor& strong_;
  runtime::Executor* const single_;  // null unless the strategy is "single"
  const double promotion_threshold_;

  mutable std::mutex mu_;
  std::map<std::string, StepPerf> perf_;  // guarded by mu_
  int64_t current_step_ = 0;              // guarded by mu_
  std::string current_step_type_;         // guarded by mu_
  std::vector<Decision> decisions_;       // guarded by mu_
};

}  // namespace qor::router
