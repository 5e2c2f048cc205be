// Exposition: one reading of the processor's counts, written out in the
// text exposition format (0.0.4) a part at a time, so that a scrape never
// holds the whole text.
//
// A Snapshot is taken once per scrape (Collector::Read) and is immutable,
// so any number of expositions may write it from any thread. An Exposition
// belongs to one thread. Per binding it writes the served, deadline and
// version gauges, and the request counts only for outcomes that happened;
// reload results are one family by outcome, summed over the bindings.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "credentials/store.h"
#include "extproc/decision_metrics.h"
#include "transport/counts.h"

namespace morv::metrics {

struct BuildInfo {
  std::string version;
  std::string revision;
};

struct ProcessStats {
  double cpu_seconds = 0;  // user and system
  double resident_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;             // the soft RLIMIT_NOFILE
  double start_time_seconds = 0;  // Unix
  double lost_log_lines = 0;      // log lines standard error did not take
};

struct Snapshot {
  extproc::DecisionMetrics::Totals decisions;
  credentials::StoreStats store;
  transport::TransportCounts transport;
  ProcessStats process;
  BuildInfo build;
};

class Exposition {
 public:
  explicit Exposition(std::shared_ptr<const Snapshot> snapshot);

  // Appends the text's next part to `out`, until `out` holds at least
  // `bytes` or the text is complete (a part may pass `bytes` by one
  // family's head or one small family). Returns false once the whole text
  // has been written.
  bool Next(size_t bytes, std::string* out);

 private:
  // Writes rows of the current family from row_ on, until `out` holds
  // `bytes`; true once the family is complete.
  bool WriteFamily(size_t bytes, std::string* out);

  std::shared_ptr<const Snapshot> snapshot_;
  size_t family_ = 0;
  size_t row_ = 0;
};

}  // namespace morv::metrics
