#include "extproc/decision_metrics.h"

#include <cmath>

namespace morv::extproc {

DecisionMetrics::Table::Table(std::vector<std::string> binding_ids)
    : ids(std::move(binding_ids)),
      index([this] {
        std::unordered_map<std::string_view, size_t, base::StringHash, std::equal_to<>> by_id;
        for (size_t i = 0; i < ids.size(); ++i) by_id.emplace(ids[i], i);
        return by_id;
      }()),
      counts(SumSlot() + 1) {}

size_t DecisionMetrics::Table::Find(std::string_view id) const {
  const auto found = index.find(id);
  return found == index.end() ? unknown() : found->second;
}

DecisionMetrics::DecisionMetrics(std::vector<std::string> binding_ids)
    : table_(std::make_unique<const Table>(std::move(binding_ids))),
      carried_(table_.Latest().counts.slots(), 0) {
  for (size_t i = 0; i < kDecisionBuckets.size(); ++i) {
    bounds_nanos_[i] = std::llround(kDecisionBuckets[i] * 1e9);
  }
}

void DecisionMetrics::Count(std::string_view binding_id, Outcome outcome) {
  const auto table = table_.Read();
  Add(*table, table->Find(binding_id), outcome);
}

void DecisionMetrics::CountUnknown(Outcome outcome) {
  const auto table = table_.Read();
  Add(*table, table->unknown(), outcome);
}

void DecisionMetrics::ObserveDecision(std::chrono::nanoseconds elapsed) {
  const int64_t nanos = std::max<int64_t>(elapsed.count(), 0);
  size_t bucket = 0;
  while (bucket < bounds_nanos_.size() && nanos > bounds_nanos_[bucket]) ++bucket;
  const auto table = table_.Read();
  base::ShardedCounters::Shard& shard = table->counts.Local();
  shard.Add(table->BucketsSlot() + bucket);
  shard.Add(table->SumSlot(), static_cast<uint64_t>(nanos));
}

std::vector<uint64_t> DecisionMetrics::Totalled(const Table& table) const {
  std::vector<uint64_t> sum = table.counts.Sum();
  for (size_t i = 0; i < sum.size(); ++i) sum[i] += carried_[i];
  return sum;
}

void DecisionMetrics::SetBindings(std::vector<std::string> binding_ids) {
  base::MutexLock lock(&mu_);
  std::unique_ptr<const Table> previous =
      table_.Publish(std::make_unique<const Table>(std::move(binding_ids)));
  // Nothing counts into the previous table any more: its sums are final.
  const std::vector<uint64_t> before = Totalled(*previous);
  const Table& next = table_.Latest();
  std::vector<uint64_t> carried(next.counts.slots(), 0);
  const auto hand_on = [&](size_t from, size_t to) {
    for (size_t o = 0; o < kOutcomes; ++o)
      carried[to * kOutcomes + o] = before[from * kOutcomes + o];
  };
  for (size_t b = 0; b < previous->ids.size(); ++b) {
    const size_t to = next.Find(previous->ids[b]);
    if (to != next.unknown()) hand_on(b, to);
  }
  hand_on(previous->unknown(), next.unknown());
  for (size_t i = 0; i <= kDecisionBuckets.size() + 1; ++i) {
    carried[next.BucketsSlot() + i] = before[previous->BucketsSlot() + i];
  }
  carried_ = std::move(carried);
}

DecisionMetrics::Totals DecisionMetrics::Sum() const {
  base::MutexLock lock(&mu_);
  const auto table = table_.Read();
  const std::vector<uint64_t> sum = Totalled(*table);
  Totals totals;
  totals.binding_ids = table->ids;
  totals.requests.resize(table->ids.size() + 1);
  for (size_t b = 0; b <= table->ids.size(); ++b) {
    for (size_t o = 0; o < kOutcomes; ++o) totals.requests[b][o] = sum[b * kOutcomes + o];
  }
  for (size_t i = 0; i < totals.buckets.size(); ++i) {
    totals.buckets[i] = sum[table->BucketsSlot() + i];
    totals.count += totals.buckets[i];
  }
  totals.sum_seconds = static_cast<double>(sum[table->SumSlot()]) * 1e-9;
  return totals;
}

}  // namespace morv::extproc
