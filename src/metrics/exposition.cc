#include "metrics/exposition.h"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

namespace morv::metrics {
namespace {

// The families in the order they are written; those with a row per binding
// are written a part at a time.
enum FamilyIndex : size_t {
  kRequests,
  kDecisionSeconds,
  kServed,
  kDeadline,
  kVersion,
  kUnavailableReason,
  kRotations,
  kTheRest,
  kFamilies,
};

// A label value with backslash, double quote and line feed escaped.
void AppendLabelValue(std::string_view value, std::string* out) {
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out->push_back('\\');
      out->push_back(c);
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

// A sample value as the format writes it: 16 significant digits, and Nan,
// +Inf or -Inf.
void AppendNumber(double value, std::string* out) {
  if (std::isnan(value)) {
    out->append("Nan");
  } else if (std::isinf(value)) {
    out->append(value < 0 ? "-Inf" : "+Inf");
  } else {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%.16g", value);
    out->append(text, static_cast<size_t>(n));
  }
}

void AppendHead(std::string_view name, std::string_view help, std::string_view type,
                std::string* out) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

struct Label {
  std::string_view name;
  std::string_view value;
};

void AppendSample(std::string_view name, std::initializer_list<Label> labels, double value,
                  std::string* out) {
  out->append(name);
  if (labels.size() != 0) {
    char separator = '{';
    for (const Label& label : labels) {
      out->push_back(separator);
      out->append(label.name).append("=\"");
      AppendLabelValue(label.value, out);
      out->push_back('"');
      separator = ',';
    }
    out->push_back('}');
  }
  out->push_back(' ');
  AppendNumber(value, out);
  out->push_back('\n');
}

// A family of one sample without labels.
void AppendSingle(std::string_view name, std::string_view help, std::string_view type, double value,
                  std::string* out) {
  AppendHead(name, help, type, out);
  AppendSample(name, {}, value, out);
}

void AppendHistogram(const extproc::DecisionMetrics::Totals& totals, std::string* out) {
  constexpr std::string_view kName = "morv_extproc_decision_seconds";
  AppendHead(kName, "decision time, request headers received to answer queued", "histogram", out);
  out->append(kName).append("_count ").append(std::to_string(totals.count)).append("\n");
  out->append(kName).append("_sum ");
  AppendNumber(totals.sum_seconds, out);
  out->push_back('\n');
  uint64_t cumulative = 0;
  for (size_t i = 0; i < totals.buckets.size(); ++i) {
    cumulative += totals.buckets[i];
    out->append(kName).append("_bucket{le=\"");
    if (i < extproc::kDecisionBuckets.size()) {
      AppendNumber(extproc::kDecisionBuckets[i], out);
    } else {
      out->append("+Inf");
    }
    out->append("\"} ").append(std::to_string(cumulative)).append("\n");
  }
}

void AppendTheRest(const Snapshot& s, std::string* out) {
  constexpr std::string_view kReloads = "morv_credential_reloads_total";
  AppendHead(kReloads, "reload results, summed over the bindings", "counter", out);
  for (size_t o = 0; o < credentials::kReloadOutcomes; ++o) {
    uint64_t sum = 0;
    for (const credentials::BindingStats& b : s.store.bindings) sum += b.reloads[o];
    AppendSample(
        kReloads,
        {{"outcome", credentials::ReloadOutcomeName(static_cast<credentials::ReloadOutcome>(o))}},
        static_cast<double>(sum), out);
  }
  const credentials::StoreStats& store = s.store;
  AppendSingle("morv_credential_reload_passes_total", "reload passes run", "counter",
               static_cast<double>(store.passes), out);
  AppendSingle("morv_credential_reload_last_timestamp_seconds",
               "when the last reload pass ended (Unix time)", "gauge",
               store.last_pass_end_unix_seconds, out);
  AppendSingle("morv_credential_reload_last_duration_seconds", "how long the last reload pass took",
               "gauge", store.last_pass_seconds, out);
  AppendSingle("morv_credential_watcher_overflows_total", "inotify queue overflows", "counter",
               static_cast<double>(store.watcher_overflows), out);

  const credentials::ConfigReloadStats& config = store.config;
  AppendSingle("morv_config_last_reload_successful",
               "1 when the last configuration reload was applied (or none was tried)", "gauge",
               config.last_successful ? 1 : 0, out);
  AppendSingle("morv_config_last_reload_success_timestamp_seconds",
               "when the configuration served was read (Unix time): the start, or the last "
               "reload applied",
               "gauge", config.last_success_unix_seconds, out);
  constexpr std::string_view kConfigReloads = "morv_config_reloads_total";
  AppendHead(kConfigReloads, "configuration reloads by outcome", "counter", out);
  AppendSample(kConfigReloads, {{"outcome", "applied"}}, static_cast<double>(config.applied), out);
  AppendSample(kConfigReloads, {{"outcome", "rejected"}}, static_cast<double>(config.rejected),
               out);

  const transport::TransportCounts& t = s.transport;
  AppendSingle("morv_transport_connections", "open connections", "gauge",
               static_cast<double>(t.connections), out);
  AppendSingle("morv_transport_streams", "open streams", "gauge", static_cast<double>(t.streams),
               out);
  AppendSingle("morv_transport_refused_streams_total",
               "streams refused beyond the concurrent-stream limit", "counter",
               static_cast<double>(t.refused_streams), out);
  AppendSingle("morv_transport_deadline_expiries_total", "calls ended by their grpc-timeout",
               "counter", static_cast<double>(t.deadline_expiries), out);
  AppendSingle("morv_transport_budget_evictions_total",
               "streams ended RESOURCE_EXHAUSTED by the message budgets", "counter",
               static_cast<double>(t.budget_evictions), out);
  constexpr std::string_view kClosed = "morv_transport_connections_closed_total";
  AppendHead(kClosed, "connections the server closed, by reason", "counter", out);
  for (size_t r = 1; r < transport::kCloseReasons; ++r) {
    AppendSample(kClosed, {{"reason", transport::kCloseReasonNames[r]}},
                 static_cast<double>(t.closed[r]), out);
  }

  const ProcessStats& p = s.process;
  AppendSingle("process_cpu_seconds_total", "user and system CPU time", "counter", p.cpu_seconds,
               out);
  AppendSingle("process_resident_memory_bytes", "resident memory", "gauge", p.resident_bytes, out);
  AppendSingle("process_open_fds", "open descriptors", "gauge", p.open_fds, out);
  AppendSingle("process_max_fds", "the soft limit of open descriptors", "gauge", p.max_fds, out);
  AppendSingle("process_start_time_seconds", "start time (Unix)", "gauge", p.start_time_seconds,
               out);
  AppendSingle("morv_log_lines_lost_total",
               "log lines dropped because standard error could not be written", "counter",
               p.lost_log_lines, out);
  constexpr std::string_view kBuild = "morv_build_info";
  AppendHead(kBuild, "the processor's version and revision (always 1)", "gauge", out);
  AppendSample(kBuild, {{"version", s.build.version}, {"revision", s.build.revision}}, 1, out);
}

}  // namespace

Exposition::Exposition(std::shared_ptr<const Snapshot> snapshot) : snapshot_(std::move(snapshot)) {}

bool Exposition::Next(size_t bytes, std::string* out) {
  while (family_ < kFamilies && out->size() < bytes) {
    if (WriteFamily(bytes, out)) {
      ++family_;
      row_ = 0;
    }
  }
  return family_ < kFamilies;
}

bool Exposition::WriteFamily(size_t bytes, std::string* out) {
  const Snapshot& s = *snapshot_;
  const auto& decisions = s.decisions;
  const auto& bindings = s.store.bindings;
  switch (family_) {
    case kRequests: {
      constexpr std::string_view kName = "morv_extproc_requests_total";
      if (row_ == 0) {
        AppendHead(kName, "ext_proc request-headers decisions by outcome", "counter", out);
      }
      for (; row_ < decisions.requests.size() && out->size() < bytes; ++row_) {
        const std::string_view binding = row_ < decisions.binding_ids.size()
                                             ? std::string_view(decisions.binding_ids[row_])
                                             : std::string_view("unknown");
        for (size_t o = 0; o < extproc::kOutcomes; ++o) {
          const uint64_t count = decisions.requests[row_][o];
          if (count == 0) continue;  // an outcome that has not happened has no series
          AppendSample(kName,
                       {{"binding", binding},
                        {"outcome", extproc::OutcomeName(static_cast<extproc::Outcome>(o))}},
                       static_cast<double>(count), out);
        }
      }
      return row_ == decisions.requests.size();
    }
    case kDecisionSeconds:
      AppendHistogram(decisions, out);
      return true;
    case kServed:
    case kDeadline:
    case kVersion: {
      static constexpr std::string_view kNames[] = {"morv_credential_served",
                                                    "morv_credential_deadline_timestamp_seconds",
                                                    "morv_credential_version"};
      static constexpr std::string_view kHelps[] = {
          "1 while the binding's credential is served, else 0",
          "the served credential's effective deadline (0 when none)",
          "the served credential's kv_version (0 when none)"};
      const size_t f = family_ - kServed;
      if (row_ == 0) AppendHead(kNames[f], kHelps[f], "gauge", out);
      for (; row_ < bindings.size() && out->size() < bytes; ++row_) {
        const credentials::BindingStats& b = bindings[row_];
        const double value = family_ == kServed     ? (b.served ? 1 : 0)
                             : family_ == kDeadline ? b.deadline_unix_seconds
                                                    : b.kv_version;
        AppendSample(kNames[f], {{"binding", b.id}}, value, out);
      }
      return row_ == bindings.size();
    }
    case kUnavailableReason: {
      constexpr std::string_view kName = "morv_credential_unavailable_reason";
      if (row_ == 0) {
        AppendHead(kName, "1 for why the binding's credential is not served (none while served)",
                   "gauge", out);
      }
      for (; row_ < bindings.size() && out->size() < bytes; ++row_) {
        const credentials::BindingStats& b = bindings[row_];
        if (b.unavailable_reason.empty()) continue;
        AppendSample(kName, {{"binding", b.id}, {"reason", b.unavailable_reason}}, 1, out);
      }
      return row_ == bindings.size();
    }
    case kRotations: {
      constexpr std::string_view kName = "morv_credential_rotations_total";
      if (row_ == 0) AppendHead(kName, "new credential generations accepted", "counter", out);
      for (; row_ < bindings.size() && out->size() < bytes; ++row_) {
        const credentials::BindingStats& b = bindings[row_];
        // No series before the first: a scrape keeps few series per binding.
        if (b.rotations == 0) continue;
        AppendSample(kName, {{"binding", b.id}}, static_cast<double>(b.rotations), out);
      }
      return row_ == bindings.size();
    }
    default:
      AppendTheRest(s, out);
      return true;
  }
}

}  // namespace morv::metrics
