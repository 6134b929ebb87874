#pragma once
// The middle of a benchmark's rounds, which one slow round on a shared machine does not move.
#include <algorithm>
#include <vector>

namespace quorvel::bench {

// The upper middle value of `values` (not empty).
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace quorvel::bench
