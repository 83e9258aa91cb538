// Order statistics for the benchmark programs.
#pragma once

#include <algorithm>
#include <vector>

namespace quillon::bench {

// The middle value of a non-empty sample.
template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The value 90 % of the way up a non-empty sample.
template <class T>
T percentile90(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() * 9 / 10];
}

}  // namespace quillon::bench
