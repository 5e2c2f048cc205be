// DecisionMetrics: the counts of the ext_proc decisions, by binding and
// outcome, and the histogram of the decision time, for an operator's metrics.
//
// The binding index comes from the configured IDs, looked up in a table
// built once: a count's binding is always a configured ID or "unknown"
// (index unknown()), whatever a client sends. The counts live in per-thread
// shards (base::ShardedCounters): a serving thread writes only its own cache
// lines, and Sum adds the shards up when metrics are read.
//
// Count and ObserveDecision may be called from any number of threads at
// once, Sum from any thread at any time. Immutable otherwise.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sharded_counters.h"
#include "base/string_hash.h"

namespace morv::extproc {

enum class Outcome : uint8_t {
  kInjected,
  kQueryRefused,        // 400: credentials in the query string
  kDestinationRefused,  // 403: the destination is not the binding's
  kUnavailable,         // 503, any reason
  kMissingPath,         // 400: no :path
  kInvalidMetadata,     // 403: the four metadata keys not one value each
  kInvalidMessage,      // INVALID_ARGUMENT: no request headers first, or a message too many
};
inline constexpr size_t kOutcomes = 7;
// The outcome's label value ("injected", "query_refused", ...).
std::string_view OutcomeName(Outcome outcome);

// Upper bounds (seconds) of the decision-time buckets; +Inf follows. A
// decision takes microseconds; the upper buckets show a stalled thread.
inline constexpr std::array<double, 12> kDecisionBuckets = {5e-6, 1e-5, 2.5e-5, 5e-5, 1e-4, 2.5e-4,
                                                            5e-4, 1e-3, 2.5e-3, 1e-2, 1e-1, 1};

class DecisionMetrics {
 public:
  explicit DecisionMetrics(std::vector<std::string> binding_ids);

  const std::vector<std::string>& binding_ids() const { return ids_; }
  // The index of a configured ID, else unknown().
  size_t BindingIndex(std::string_view id) const;
  size_t unknown() const { return ids_.size(); }

  void Count(size_t binding, Outcome outcome) {
    counts_.Add(binding * kOutcomes + static_cast<size_t>(outcome));
  }
  void ObserveDecision(std::chrono::nanoseconds elapsed);

  struct Totals {
    // [binding][outcome]; the last row is "unknown".
    std::vector<std::array<uint64_t, kOutcomes>> requests;
    // Per bucket (not cumulative), the last one +Inf.
    std::array<uint64_t, kDecisionBuckets.size() + 1> buckets{};
    uint64_t count = 0;
    double sum_seconds = 0;
  };
  Totals Sum() const;

 private:
  size_t BucketsSlot() const { return (ids_.size() + 1) * kOutcomes; }
  size_t SumSlot() const { return BucketsSlot() + kDecisionBuckets.size() + 1; }

  const std::vector<std::string> ids_;
  const std::unordered_map<std::string, size_t, base::StringHash, std::equal_to<>> index_;
  // Bucket bounds in nanoseconds, for the comparison of each observation.
  std::array<int64_t, kDecisionBuckets.size()> bounds_nanos_{};
  base::ShardedCounters counts_;
};

}  // namespace morv::extproc
