// Collector: the processor's metric families, gathered when they are read.
//
// Nothing is counted here: each read sums the counts where they are kept
// (the decision's per-thread shards, the transport's per-loop counters, the
// store's reload counts and published credentials) and reads the process's
// own figures from /proc. Every configured binding's series exist from the
// first read; the label `binding` is always a configured ID or "unknown".
// No family, label or value holds a credential.
//
// Read and Text may be called from any number of threads at once; the
// sources must allow that (the processor's do) and outlive the collector.
// The text is written by metrics/exposition.h, a part at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "credentials/store.h"
#include "extproc/decision_metrics.h"
#include "metrics/exposition.h"
#include "transport/counts.h"

namespace morv::metrics {

// This build's version and revision (the git commit built, or
// "unknown").
BuildInfo ThisBuild();

// The calling process's figures; a figure that cannot be read is 0.
ProcessStats ReadProcessStats();

struct Sources {
  const extproc::DecisionMetrics* decisions = nullptr;    // required
  std::function<credentials::StoreStats()> store;         // required
  std::function<transport::TransportCounts()> transport;  // required
  std::function<ProcessStats()> process = ReadProcessStats;
  BuildInfo build = ThisBuild();
};

class Collector final {
 public:
  explicit Collector(Sources sources) : sources_(std::move(sources)) {}

  // One reading of every source, for one scrape.
  std::shared_ptr<const Snapshot> Read() const;
  // A reading's whole text exposition (0.0.4), at once.
  std::string Text() const;

 private:
  const Sources sources_;
};

}  // namespace morv::metrics
