// DecisionMetrics: the counts of the ext_proc decisions, by binding and
// outcome, and the histogram of the decision time, for an operator's metrics.
//
// A count's binding is always a configured ID or "unknown", whatever a
// client sends: the IDs are looked up in a table of the configured ones.
// The counts live in per-thread shards (base::ShardedCounters) of that
// table: a serving thread writes only its own cache lines, and Sum adds the
// shards up when metrics are read.
//
// The configured IDs follow the store's binding set (SetBindings): the
// table is replaced as one (base::Published), the counts of the IDs kept
// carry on, and the series of the IDs dropped go, so the series stay
// bounded by the configuration however often it changes.
//
// Count, CountUnknown and ObserveDecision may be called from any number of
// threads at once and never wait for SetBindings; Sum from any thread at
// any time; SetBindings from one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/label_enum.h"
#include "base/mutex.h"
#include "base/published.h"
#include "base/sharded_counters.h"
#include "base/string_hash.h"

namespace morv::extproc {

// A decision's outcome, and the label value that names it (base/label_enum.h).
#define MORV_EXTPROC_OUTCOMES(X)                                                                \
  X(kInjected, "injected")                                                                      \
  X(kQueryRefused, "query_refused")             /* 400: credentials in the query string */      \
  X(kDestinationRefused, "destination_refused") /* 403: not the binding's destination */        \
  X(kUnavailable, "unavailable")                /* 503, any reason */                           \
  X(kMissingPath, "missing_path")               /* 400: no :path */                             \
  X(kInvalidMetadata, "invalid_metadata")       /* 403: the metadata keys not one value each */ \
  X(kInvalidMessage,                                                                            \
    "invalid_message") /* INVALID_ARGUMENT: no headers first, or a message too many */
enum class Outcome : uint8_t { MORV_EXTPROC_OUTCOMES(MORV_LABEL_ENUMERATOR) };
inline constexpr std::string_view kOutcomeNames[] = {MORV_EXTPROC_OUTCOMES(MORV_LABEL_NAME)};
inline constexpr size_t kOutcomes = std::size(kOutcomeNames);
constexpr std::string_view OutcomeName(Outcome outcome) {
  return kOutcomeNames[static_cast<size_t>(outcome)];
}

// Upper bounds (seconds) of the decision-time buckets; +Inf follows. A
// decision takes microseconds; the upper buckets show a stalled thread.
inline constexpr std::array<double, 12> kDecisionBuckets = {5e-6, 1e-5, 2.5e-5, 5e-5, 1e-4, 2.5e-4,
                                                            5e-4, 1e-3, 2.5e-3, 1e-2, 1e-1, 1};

class DecisionMetrics {
 public:
  explicit DecisionMetrics(std::vector<std::string> binding_ids);

  // Counts a decision for the binding ID a request named: a configured ID
  // counts under itself, any other under "unknown".
  void Count(std::string_view binding_id, Outcome outcome);
  // Counts a decision whose binding is not known at all (untrusted metadata).
  void CountUnknown(Outcome outcome);
  void ObserveDecision(std::chrono::nanoseconds elapsed);

  // Replaces the configured IDs: the counts of the IDs in both sets carry
  // on, the others' series go. Returns once no count into the previous
  // table is under way.
  void SetBindings(std::vector<std::string> binding_ids) EXCLUDES(mu_);

  struct Totals {
    std::vector<std::string> binding_ids;  // configured now
    // [binding][outcome], by binding_ids; the last row is "unknown".
    std::vector<std::array<uint64_t, kOutcomes>> requests;
    // Per bucket (not cumulative), the last one +Inf.
    std::array<uint64_t, kDecisionBuckets.size() + 1> buckets{};
    uint64_t count = 0;
    double sum_seconds = 0;
  };
  Totals Sum() const EXCLUDES(mu_);

 private:
  // The counts of one set of configured IDs: per binding (the last row
  // "unknown"), then the buckets with +Inf, then the sum in nanoseconds.
  struct Table {
    explicit Table(std::vector<std::string> binding_ids);
    size_t Find(std::string_view id) const;  // unknown() when not configured
    size_t unknown() const { return ids.size(); }
    size_t BucketsSlot() const { return (ids.size() + 1) * kOutcomes; }
    size_t SumSlot() const { return BucketsSlot() + kDecisionBuckets.size() + 1; }

    const std::vector<std::string> ids;
    // Keys view ids above.
    std::unordered_map<std::string_view, size_t, base::StringHash, std::equal_to<>> index;
    mutable base::ShardedCounters counts;
  };
  void Add(const Table& table, size_t binding, Outcome outcome) const {
    table.counts.Add(binding * kOutcomes + static_cast<size_t>(outcome));
  }
  // The table's counts plus what earlier tables handed on, by its slots.
  std::vector<uint64_t> Totalled(const Table& table) const REQUIRES(mu_);

  // Bucket bounds in nanoseconds, for the comparison of each observation.
  std::array<int64_t, kDecisionBuckets.size()> bounds_nanos_{};
  base::Published<Table> table_;
  // Serialises SetBindings and Sum, so that a sum never misses the counts
  // being handed from one table to the next.
  mutable base::Mutex mu_;
  // Counts of earlier tables, by the slots of the current one.
  std::vector<uint64_t> carried_ GUARDED_BY(mu_);
};

}  // namespace morv::extproc
