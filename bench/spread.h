// What the benchmarks print of repeated measurements: median and range,
// and whether a target is met.
#pragma once

#include <algorithm>
#include <vector>

namespace qor::bench {

// The median of the values, and their smallest and largest.
struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return Spread{};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  Spread s;
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

inline const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace qor::bench
