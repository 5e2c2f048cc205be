/*
 * Sorts each value into a bucket by its leading eight bits, so recording is one increment and a
 * quantile is a walk over running counts. IndexOf and UpperEdge mirror each other and must change
 * together.
 */
#include "histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace morv::loadgen {

namespace {

constexpr int kSubBits = 7;
constexpr uint64_t kSub = uint64_t{1} << kSubBits;  // buckets per power of two
// Values below 2*kSub are their own bucket; each further power of two up to
// 2^64 adds kSub buckets.
constexpr size_t kBuckets = (64 - kSubBits + 1) * kSub;

// For 1000, ten bits wide, shift is 2 and the index is 3 * 128 + (250 - 128) = 506, shared by 1000
// to 1003.
size_t IndexOf(uint64_t v) {
  if (v < 2 * kSub) return v;
  const int shift = std::bit_width(v) - (kSubBits + 1);
  return (shift + 1) * kSub + ((v >> shift) - kSub);
}

// Index 506 gives shift 2 and mantissa 250, so (251 << 2) - 1 = 1003. In the last bucket 256 << 56
// wraps to 0, and the subtraction yields 2^64 - 1.
uint64_t UpperEdge(size_t index) {
  if (index < 2 * kSub) return index;
  const int shift = static_cast<int>(index / kSub) - 1;
  const uint64_t mantissa = kSub + index % kSub;
  return ((mantissa + 1) << shift) - 1;
}

}  // namespace

Histogram::Histogram() : buckets_(kBuckets, 0) {}

void Histogram::Record(uint64_t ns) {
  ++buckets_[IndexOf(ns)];
  ++count_;
  max_ = std::max(max_, ns);
}

void Histogram::Merge(const Histogram& other) {
  for (size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

uint64_t Histogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  // At least 1, so that q = 0 finds the first filled bucket instead of bucket 0.
  const auto rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * count_)));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    if (seen >= rank) return std::min(UpperEdge(i), max_);
  }
  return max_;
}

}  // namespace morv::loadgen
