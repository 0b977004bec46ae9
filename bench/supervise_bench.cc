// Cost of one supervisor evaluation for a ranked choice among ten options.
#include <benchmark/benchmark.h>

#include "supervise/supervisor.h"

namespace qor::supervise {
namespace {

// Builds one request outside the loop, so each iteration times only a single Evaluate call on the
// same input.
void BM_EvaluateRankTenOptions(benchmark::State& state) {
  Supervisor supervisor = Supervisor::New();
  EvaluationRequest request;
  request.constraint = "rank";
  request.namespace_ = "tenant";
  request.transaction = "tx-1";
  request.scope = "trip-42";
  request.proposed.kind = "book";
  request.proposed.option = "opt-7";
  // (i * 7) % 10 visits every value 0 to 9 once, so the ten prices are distinct and shuffled, from
  // 100 to 325; for example, i = 1 gives 275. Even indices get true.
  for (int i = 0; i < 10; ++i) {
    request.evidence.options.push_back(
        {"opt-" + std::to_string(i), 100.0 + 25.0 * ((i * 7) % 10), i % 2 == 0});
  }
  request.evidence.requested_rank = 1;
  request.evidence.evidence_complete = true;
  request.evidence.meta.evidence_id = "ev-1";
  request.evidence.meta.observed_at_unix = 1700000000;
  // Ten seconds after observed_at_unix, well under max_evidence_age_sec of 300.
  request.now_unix = 1700000010;
  request.max_evidence_age_sec = 300;
  for (auto _ : state) {
    EvaluationResult result;
    Status status = supervisor.Evaluate(request, &result);
    // Marks status and result as used, so the compiler cannot drop the call.
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_EvaluateRankTenOptions);

}  // namespace
}  // namespace qor::supervise
