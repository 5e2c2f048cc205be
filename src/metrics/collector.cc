#include "metrics/collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include <prometheus/text_serializer.h>

#include "base/build_info.h"
#include "log/logger.h"

namespace morv::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr std::string_view kCloseReasonNames[transport::kCloseReasons] = {
    "", "room", "handshake_timeout", "protocol_error", "stop"};

MetricFamily Family(std::string name, std::string help, MetricType type) {
  return {.name = std::move(name), .help = std::move(help), .type = type, .metric = {}};
}

ClientMetric Value(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return m;
}

MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
  MetricFamily f = Family(std::move(name), std::move(help), type);
  f.metric.push_back(Value(type, value));
  return f;
}

void AddDecisions(const extproc::DecisionMetrics& decisions, std::vector<MetricFamily>* out) {
  const extproc::DecisionMetrics::Totals totals = decisions.Sum();
  MetricFamily requests =
      Family("morv_extproc_requests_total", "ext_proc request-headers decisions by outcome",
             MetricType::Counter);
  for (size_t b = 0; b < totals.requests.size(); ++b) {
    const std::string binding = b < totals.binding_ids.size() ? totals.binding_ids[b] : "unknown";
    for (size_t o = 0; o < extproc::kOutcomes; ++o) {
      requests.metric.push_back(Value(
          MetricType::Counter, static_cast<double>(totals.requests[b][o]),
          {{"binding", binding},
           {"outcome", std::string(extproc::OutcomeName(static_cast<extproc::Outcome>(o)))}}));
    }
  }
  out->push_back(std::move(requests));

  MetricFamily seconds =
      Family("morv_extproc_decision_seconds",
             "decision time, request headers received to answer queued", MetricType::Histogram);
  ClientMetric h;
  h.histogram.sample_count = totals.count;
  h.histogram.sample_sum = totals.sum_seconds;
  uint64_t cumulative = 0;
  for (size_t i = 0; i < totals.buckets.size(); ++i) {
    cumulative += totals.buckets[i];
    h.histogram.bucket.push_back({.cumulative_count = cumulative,
                                  .upper_bound = i < extproc::kDecisionBuckets.size()
                                                     ? extproc::kDecisionBuckets[i]
                                                     : std::numeric_limits<double>::infinity()});
  }
  seconds.metric.push_back(std::move(h));
  out->push_back(std::move(seconds));
}

void AddStore(const credentials::StoreStats& stats, std::vector<MetricFamily>* out) {
  MetricFamily served =
      Family("morv_credential_served", "1 while the binding's credential is served, else 0",
             MetricType::Gauge);
  MetricFamily deadline =
      Family("morv_credential_deadline_timestamp_seconds",
             "the served credential's effective deadline (0 when none)", MetricType::Gauge);
  MetricFamily version =
      Family("morv_credential_version", "the served credential's kv_version (0 when none)",
             MetricType::Gauge);
  MetricFamily reloads =
      Family("morv_credential_reloads_total", "reload results per binding", MetricType::Counter);
  for (const credentials::BindingStats& b : stats.bindings) {
    const std::string id(b.id);
    served.metric.push_back(Value(MetricType::Gauge, b.served ? 1 : 0, {{"binding", id}}));
    deadline.metric.push_back(Value(MetricType::Gauge, b.deadline_unix_seconds, {{"binding", id}}));
    version.metric.push_back(Value(MetricType::Gauge, b.kv_version, {{"binding", id}}));
    for (size_t o = 0; o < credentials::kReloadOutcomes; ++o) {
      reloads.metric.push_back(
          Value(MetricType::Counter, static_cast<double>(b.reloads[o]),
                {{"binding", id},
                 {"outcome", std::string(credentials::ReloadOutcomeName(
                                 static_cast<credentials::ReloadOutcome>(o)))}}));
    }
  }
  out->push_back(std::move(served));
  out->push_back(std::move(deadline));
  out->push_back(std::move(version));
  out->push_back(std::move(reloads));
  out->push_back(Single("morv_credential_reload_passes_total", "reload passes run",
                        MetricType::Counter, static_cast<double>(stats.passes)));
  out->push_back(Single("morv_credential_reload_last_timestamp_seconds",
                        "when the last reload pass ended (Unix time)", MetricType::Gauge,
                        stats.last_pass_end_unix_seconds));
  out->push_back(Single("morv_credential_reload_last_duration_seconds",
                        "how long the last reload pass took", MetricType::Gauge,
                        stats.last_pass_seconds));
  out->push_back(Single("morv_credential_watcher_overflows_total", "inotify queue overflows",
                        MetricType::Counter, static_cast<double>(stats.watcher_overflows)));

  const credentials::ConfigReloadStats& config = stats.config;
  out->push_back(Single("morv_config_last_reload_successful",
                        "1 when the last configuration reload was applied (or none was tried)",
                        MetricType::Gauge, config.last_successful ? 1 : 0));
  out->push_back(
      Single("morv_config_last_reload_success_timestamp_seconds",
             "when the configuration served was read (Unix time): the start, or the last reload "
             "applied",
             MetricType::Gauge, config.last_success_unix_seconds));
  MetricFamily config_reloads =
      Family("morv_config_reloads_total", "configuration reloads by outcome", MetricType::Counter);
  config_reloads.metric.push_back(
      Value(MetricType::Counter, static_cast<double>(config.applied), {{"outcome", "applied"}}));
  config_reloads.metric.push_back(
      Value(MetricType::Counter, static_cast<double>(config.rejected), {{"outcome", "rejected"}}));
  out->push_back(std::move(config_reloads));
}

void AddTransport(const transport::TransportCounts& counts, std::vector<MetricFamily>* out) {
  out->push_back(Single("morv_transport_connections", "open connections", MetricType::Gauge,
                        static_cast<double>(counts.connections)));
  out->push_back(Single("morv_transport_streams", "open streams", MetricType::Gauge,
                        static_cast<double>(counts.streams)));
  out->push_back(Single("morv_transport_refused_streams_total",
                        "streams refused beyond the concurrent-stream limit", MetricType::Counter,
                        static_cast<double>(counts.refused_streams)));
  out->push_back(Single("morv_transport_deadline_expiries_total",
                        "calls ended by their grpc-timeout", MetricType::Counter,
                        static_cast<double>(counts.deadline_expiries)));
  out->push_back(Single("morv_transport_budget_evictions_total",
                        "streams ended RESOURCE_EXHAUSTED by the message budgets",
                        MetricType::Counter, static_cast<double>(counts.budget_evictions)));
  MetricFamily closed = Family("morv_transport_connections_closed_total",
                               "connections the server closed, by reason", MetricType::Counter);
  for (size_t r = 1; r < transport::kCloseReasons; ++r) {
    closed.metric.push_back(Value(MetricType::Counter, static_cast<double>(counts.closed[r]),
                                  {{"reason", std::string(kCloseReasonNames[r])}}));
  }
  out->push_back(std::move(closed));
}

void AddProcess(const ProcessStats& p, const BuildInfo& build, std::vector<MetricFamily>* out) {
  out->push_back(Single("process_cpu_seconds_total", "user and system CPU time",
                        MetricType::Counter, p.cpu_seconds));
  out->push_back(Single("process_resident_memory_bytes", "resident memory", MetricType::Gauge,
                        p.resident_bytes));
  out->push_back(Single("process_open_fds", "open descriptors", MetricType::Gauge, p.open_fds));
  out->push_back(Single("process_max_fds", "the soft limit of open descriptors", MetricType::Gauge,
                        p.max_fds));
  out->push_back(Single("process_start_time_seconds", "start time (Unix)", MetricType::Gauge,
                        p.start_time_seconds));
  out->push_back(Single("morv_log_lines_lost_total",
                        "log lines dropped because standard error could not be written",
                        MetricType::Counter, p.lost_log_lines));
  MetricFamily info = Family("morv_build_info", "the processor's version and revision (always 1)",
                             MetricType::Gauge);
  info.metric.push_back(
      Value(MetricType::Gauge, 1, {{"version", build.version}, {"revision", build.revision}}));
  out->push_back(std::move(info));
}

// The decimal number at the start of `text`, 0 when there is none (the
// kernel's files hold what they should; nothing here throws on a surprise).
unsigned long long Number(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

BuildInfo ThisBuild() {
  return {.version = std::string(base::BuildVersion()),
          .revision = std::string(base::BuildRevision())};
}

ProcessStats ReadProcessStats() {
  ProcessStats p;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // /proc/self/stat: the command (field 2) is in parentheses and may hold
  // blanks; the fields counted here follow its closing parenthesis.
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0, starttime = 0, rss = 0;
    // From field 3 (state) on: utime is 14, stime 15, starttime 22, rss 24.
    for (int n = 3; n <= 24 && fields >> field; ++n) {
      if (n == 14) utime = Number(field);
      if (n == 15) stime = Number(field);
      if (n == 22) starttime = Number(field);
      if (n == 24) rss = Number(field);
    }
    p.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
    p.resident_bytes = static_cast<double>(rss) * static_cast<double>(page);
    std::ifstream boot("/proc/stat");
    std::string line;
    while (std::getline(boot, line)) {
      if (line.rfind("btime ", 0) == 0) {
        p.start_time_seconds = static_cast<double>(Number(line.substr(6))) +
                               static_cast<double>(starttime) / static_cast<double>(ticks);
        break;
      }
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    p.open_fds = count - 1;  // not the directory's own descriptor
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) p.max_fds = static_cast<double>(limit.rlim_cur);
  p.lost_log_lines = static_cast<double>(log::LostLines());
  return p;
}

std::vector<MetricFamily> Collector::Collect() const {
  std::vector<MetricFamily> families;
  AddDecisions(*sources_.decisions, &families);
  AddStore(sources_.store(), &families);
  AddTransport(sources_.transport(), &families);
  AddProcess(sources_.process ? sources_.process() : ProcessStats{}, sources_.build, &families);
  return families;
}

std::string Collector::Text() const { return prometheus::TextSerializer().Serialize(Collect()); }

}  // namespace morv::metrics
