// Collector: the processor's metric families, gathered when they are read.
//
// Nothing is counted here: each read sums the counts where they are kept
// (the decision's per-thread shards, the transport's per-loop counters, the
// store's reload counts and published credentials) and reads the process's
// own figures from /proc. Every configured binding's series exist from the
// first read; the label `binding` is always a configured ID or "unknown".
// No family, label or value holds a credential.
//
// Collect and Text may be called from any number of threads at once; the
// sources must allow that (the processor's do) and outlive the collector.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "credentials/store.h"
#include "extproc/decision_metrics.h"
#include "transport/counts.h"

namespace morv::metrics {

struct BuildInfo {
  std::string version;
  std::string revision;
};
// This build's version and revision (the git commit built, or
// "unknown").
BuildInfo ThisBuild();

struct ProcessStats {
  double cpu_seconds = 0;  // user and system
  double resident_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;             // the soft RLIMIT_NOFILE
  double start_time_seconds = 0;  // Unix
  double lost_log_lines = 0;      // log lines standard error did not take
};
// The calling process's figures; a figure that cannot be read is 0.
ProcessStats ReadProcessStats();

struct Sources {
  const extproc::DecisionMetrics* decisions = nullptr;    // required
  std::function<credentials::StoreStats()> store;         // required
  std::function<transport::TransportCounts()> transport;  // required
  std::function<ProcessStats()> process = ReadProcessStats;
  BuildInfo build = ThisBuild();
};

class Collector final : public prometheus::Collectable {
 public:
  explicit Collector(Sources sources) : sources_(std::move(sources)) {}

  std::vector<prometheus::MetricFamily> Collect() const override;
  // Collect in the text exposition format (0.0.4).
  std::string Text() const;

 private:
  const Sources sources_;
};

}  // namespace morv::metrics
