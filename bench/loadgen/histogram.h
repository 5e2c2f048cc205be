// Log-linear histogram of durations in nanoseconds: values below 256 are
// exact, larger ones fall into buckets 1/128 of their power of two wide, so a
// percentile is off by less than 0.8%. Recording is a few instructions and
// never allocates; one histogram per thread, merged at the end.
#pragma once

#include <cstdint>
#include <vector>

namespace morv::loadgen {

class Histogram {
 public:
  Histogram();

  void Record(uint64_t ns);
  void Merge(const Histogram& other);

  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // The value at quantile q in [0, 1]: the upper edge of the bucket holding
  // it, never above the largest value recorded. 0 when empty.
  uint64_t Quantile(double q) const;

 private:
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace morv::loadgen
