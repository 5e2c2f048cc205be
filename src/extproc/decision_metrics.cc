#include "extproc/decision_metrics.h"

#include <cmath>

namespace morv::extproc {

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kInjected:
      return "injected";
    case Outcome::kQueryRefused:
      return "query_refused";
    case Outcome::kDestinationRefused:
      return "destination_refused";
    case Outcome::kUnavailable:
      return "unavailable";
    case Outcome::kMissingPath:
      return "missing_path";
    case Outcome::kInvalidMetadata:
      return "invalid_metadata";
    case Outcome::kInvalidMessage:
      return "invalid_message";
  }
  return "unavailable";
}

DecisionMetrics::DecisionMetrics(std::vector<std::string> binding_ids)
    : ids_(std::move(binding_ids)),
      index_([this] {
        std::unordered_map<std::string, size_t, base::StringHash, std::equal_to<>> index;
        for (size_t i = 0; i < ids_.size(); ++i) index.emplace(ids_[i], i);
        return index;
      }()),
      // counts, then the buckets with +Inf, then the sum in nanoseconds
      counts_((ids_.size() + 1) * kOutcomes + kDecisionBuckets.size() + 2) {
  for (size_t i = 0; i < kDecisionBuckets.size(); ++i) {
    bounds_nanos_[i] = std::llround(kDecisionBuckets[i] * 1e9);
  }
}

size_t DecisionMetrics::BindingIndex(std::string_view id) const {
  const auto found = index_.find(id);
  return found == index_.end() ? unknown() : found->second;
}

void DecisionMetrics::ObserveDecision(std::chrono::nanoseconds elapsed) {
  const int64_t nanos = std::max<int64_t>(elapsed.count(), 0);
  size_t bucket = 0;
  while (bucket < bounds_nanos_.size() && nanos > bounds_nanos_[bucket]) ++bucket;
  base::ShardedCounters::Shard& shard = counts_.Local();
  shard.Add(BucketsSlot() + bucket);
  shard.Add(SumSlot(), static_cast<uint64_t>(nanos));
}

DecisionMetrics::Totals DecisionMetrics::Sum() const {
  const std::vector<uint64_t> sum = counts_.Sum();
  Totals totals;
  totals.requests.resize(ids_.size() + 1);
  for (size_t b = 0; b <= ids_.size(); ++b) {
    for (size_t o = 0; o < kOutcomes; ++o) totals.requests[b][o] = sum[b * kOutcomes + o];
  }
  for (size_t i = 0; i < totals.buckets.size(); ++i) {
    totals.buckets[i] = sum[BucketsSlot() + i];
    totals.count += totals.buckets[i];
  }
  totals.sum_seconds = static_cast<double>(sum[SumSlot()]) * 1e-9;
  return totals;
}

}  // namespace morv::extproc
