/*
 * Routes each model call to a fast or a strong executor according to the configured strategy, and
 * records why. Callers set the current step with SetStep. Execute copies it under mu_ and
 * dispatches to the single, quality-first or cost-optimized path, each of which appends a Decision
 * and updates StepPerf counters keyed by step type and tier. The cost-optimized path reads those
 * counters to promote a step type to the strong tier, and it falls back to strong when the fast
 * executor fails. mu_ guards the step, the decisions and the perf map, but it is never held across
 * an executor call.
 */
#include "router/router.h"

#include <utility>

#include "base/strings.h"

namespace qor::router {
namespace {

// Keys perf_ as step type, colon, tier, so the fast and strong counters for one step type stay
// separate.
std::string PerfKey(std::string_view step_type, std::string_view tier) {
  return StrCat({step_type, ":", tier});
}

// 0.7 * old + 0.3 * new in double precision (two roundings, never fused),
// truncated toward zero; saturates instead of overflowing the conversion.
int64_t BlendLatency(int64_t avg, int64_t latency) {
  // A zero average is treated as having no sample yet, so the latency is taken as is. Otherwise,
  // avg 100 and latency 200 give 70 + 60 = 130.
  if (avg == 0) return latency;
  double blended = 0.7 * static_cast<double>(avg) + 0.3 * static_cast<double>(latency);
  // 2^63 is exactly representable as a double, so any value at or above it would overflow the cast
  // and is clamped instead.
  if (blended >= 9223372036854775808.0) return INT64_MAX;
  if (blended < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(blended);
}

}  // namespace

void WriteJson(json::Writer& w, const Decision& d) {
  w.BeginObject();
  w.Key("step");
  w.Int(d.step);
  w.Key("step_type");
  w.String(d.step_type);
  w.Key("tier");
  w.String(d.tier);
  w.Key("model_used");
  w.String(d.model_used);
  w.Key("reason");
  w.String(d.reason);
  w.Key("fallback");
  w.Bool(d.fallback);
  // In this file only fallback decisions set prior_model, so only they carry the key.
  if (!d.prior_model.empty()) {
    w.Key("prior_model");
    w.String(d.prior_model);
  }
  w.EndObject();
}

double StepPerf::SuccessRate() const {
  // With no attempts the rate reads as 0.5 rather than dividing by zero.
  if (attempts == 0) return 0.5;
  return static_cast<double>(successes) / static_cast<double>(attempts);
}

std::unique_ptr<Router> Router::New(Config config, runtime::Executor& fast,
                                    runtime::Executor& strong) {
  runtime::Executor* single = config.strategy == kStrategySingle ? &fast : nullptr;
  return std::make_unique<Router>(std::move(config), fast, strong, single,
                                  kDefaultPromotionThreshold);
}

std::unique_ptr<Router> Router::NewSingle(runtime::Executor& executor) {
  Config config;
  config.strategy = std::string(kStrategySingle);
  // Both tier references name the one executor, and no success rate can fall below the 0.0
  // threshold.
  return std::make_unique<Router>(std::move(config), executor, executor, &executor, 0.0);
}

Router::Router(Config config, runtime::Executor& fast, runtime::Executor& strong,
               runtime::Executor* single, double promotion_threshold)
    : config_(std::move(config)),
      fast_(fast),
      strong_(strong),
      single_(single),
      promotion_threshold_(promotion_threshold) {}

// The step is copied under mu_ and the lock is released before dispatch. The helpers on each path
// lock mu_ again, and std::mutex is not recursive.
Result<runtime::ModelResponse> Router::Execute(std::string_view system, std::string_view user) {
  int64_t step;
  std::string step_type;
  {
    std::lock_guard<std::mutex> lock(mu_);
    step = current_step_;
    step_type = current_step_type_;
  }
  const std::string& strategy = config_.strategy;
  if (strategy == kStrategyQualityFirst) {
    return ExecuteQualityFirst(system, user, step, step_type);
  }
  if (strategy == kStrategyCostOptimized) {
    return ExecuteCostOptimized(system, user, step, step_type);
  }
  // Any other strategy string takes the single path.
  return ExecuteSingle(system, user, step, step_type);
}

void Router::SetStep(int64_t step, std::string_view step_type) {
  std::lock_guard<std::mutex> lock(mu_);
  current_step_ = step;
  current_step_type_ = std::string(step_type);
}

std::vector<Decision> Router::Decisions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return decisions_;
}

void Router::ResetDecisions() {
  std::lock_guard<std::mutex> lock(mu_);
  decisions_.clear();
}

std::string Router::Strategy() const { return config_.strategy; }

std::map<std::string, StepPerf> Router::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return perf_;
}

Result<runtime::ModelResponse> Router::ExecuteSingle(std::string_view system, std::string_view user,
                                                     int64_t step, const std::string& step_type) {
  RecordDecision(Decision{step, step_type, std::string(kTierFast), ModelName(kTierFast),
                          "strategy=single, using configured model", false, ""});
  // A router built with an unrecognised strategy has no single executor; its
  // decision names the fast tier, so the fast executor serves the call.
  runtime::Executor& executor = single_ != nullptr ? *single_ : fast_;
  Result<runtime::ModelResponse> outcome = executor.Execute(system, user);
  RecordPerf(step_type, kTierFast, outcome);
  return outcome;
}

Result<runtime::ModelResponse> Router::ExecuteQualityFirst(std::string_view system,
                                                           std::string_view user, int64_t step,
                                                           const std::string& step_type) {
  RecordDecision(Decision{step, step_type, std::string(kTierStrong), ModelName(kTierStrong),
                          "strategy=quality_first, always using strong model", false, ""});
  Result<runtime::ModelResponse> outcome = strong_.Execute(system, user);
  RecordPerf(step_type, kTierStrong, outcome);
  return outcome;
}

Result<runtime::ModelResponse> Router::ExecuteCostOptimized(std::string_view system,
                                                            std::string_view user, int64_t step,
                                                            const std::string& step_type) {
  std::string_view tier = SelectTier(step_type);
  runtime::Executor& executor = ExecutorForTier(tier);
  std::string model = ModelName(tier);
  std::string reason = ExplainChoice(step_type, tier);
  RecordDecision(Decision{step, step_type, std::string(tier), model, std::move(reason), false, ""});

  Result<runtime::ModelResponse> outcome = executor.Execute(system, user);
  // Only a failed fast call is retried; a failed strong call is returned as it is. The fast
  // failure is counted through RecordFailure, and a second Decision marked as fallback names the
  // failed model as prior_model. The retry is counted under the strong tier, so one call adds two
  // decisions.
  if (!outcome.has_value() && tier == kTierFast) {
    RecordFailure(step_type, kTierFast);
    std::string strong_model = ModelName(kTierStrong);
    RecordDecision(Decision{step, step_type, std::string(kTierStrong), strong_model,
                            StrCat({"fallback: ", model, " failed, retrying with ", strong_model}),
                            true, model});
    Result<runtime::ModelResponse> retried = strong_.Execute(system, user);
    RecordPerf(step_type, kTierStrong, retried);
    return retried;
  }
  RecordPerf(step_type, tier, outcome);
  return outcome;
}

std::string_view Router::SelectTier(const std::string& step_type) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Retry steps go strong before the perf record is consulted.
  if (step_type == kStepRetry) return kTierStrong;
  auto it = perf_.find(PerfKey(step_type, kTierFast));
  // Promotion needs at least two fast attempts. For example, 1 success in 3 attempts gives 0.33,
  // which is promoted whenever the threshold is above that.
  if (it != perf_.end() && it->second.attempts >= 2 &&
      it->second.SuccessRate() < promotion_threshold_) {
    return kTierStrong;
  }
  if (step_type == kStepComplete) return kTierStrong;
  return kTierFast;
}

std::string Router::ExplainChoice(const std::string& step_type, std::string_view tier) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (step_type == kStepRetry) return "retry/error recovery requires strong reasoning";
  if (step_type == kStepComplete && tier == kTierStrong) {
    return "final reasoning/summary benefits from strong model";
  }
  if (tier == kTierStrong) {
    auto it = perf_.find(PerfKey(step_type, kTierFast));
    if (it != perf_.end()) {
      double rate = it->second.SuccessRate();
      if (rate < promotion_threshold_) {
        // %.0f rounds the percentages, so a rate of 0.333 reads as 33 and a threshold of 0.5 as
        // 50.
        return StrCat({"promoted: fast model has ", StrFormat("%.0f", rate * 100),
                       "% success rate for ", step_type,
                       " (threshold: ", StrFormat("%.0f", promotion_threshold_ * 100), "%)"});
      }
    }
    return "strong model selected for quality";
  }
  if (step_type == kStepToolCall && tier == kTierFast) {
    return "tool calls are simple, using fast model to save cost";
  }
  if (step_type == kStepGrounding && tier == kTierFast) {
    return "grounding checks are simple, using fast model";
  }
  return StrCat({"step_type=", step_type, " → tier=", tier});
}

std::string Router::ModelName(std::string_view tier) const {
  const std::string& name =
      tier == kTierStrong ? config_.strong_model.name : config_.fast_model.name;
  // A model with no configured name is reported by its tier string.
  return name.empty() ? std::string(tier) : name;
}

runtime::Executor& Router::ExecutorForTier(std::string_view tier) const {
  return tier == kTierStrong ? strong_ : fast_;
}

void Router::RecordPerf(const std::string& step_type, std::string_view tier,
                        const Result<runtime::ModelResponse>& outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] inserts a default StepPerf the first time a key is seen.
  StepPerf& perf = perf_[PerfKey(step_type, tier)];
  perf.attempts++;
  if (outcome.has_value()) {
    perf.successes++;
    // Only successful calls move the latency average; failures add to attempts and failures alone.
    perf.avg_latency_ns = BlendLatency(perf.avg_latency_ns, outcome->latency_ns);
  } else {
    perf.failures++;
  }
}

void Router::RecordFailure(const std::string& step_type, std::string_view tier) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts a failure that has no outcome object, adding the same counts RecordPerf adds for a
  // failed outcome.
  StepPerf& perf = perf_[PerfKey(step_type, tier)];
  perf.attempts++;
  perf.failures++;
}

void Router::RecordDecision(Decision d) {
  std::lock_guard<std::mutex> lock(mu_);
  decisions_.push_back(std::move(d));
}

}  // namespace qor::router
