/*
 * Renders one Report as text and as JSON, both from the same quantile table and rate helpers, so
 * the two cannot disagree. The text skips outcomes that did not occur, while the JSON lists every
 * outcome, so scripts find the same keys after each run. Rates fall back to 0 when there is no
 * time or no stream to divide by.
 */
#include "report.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace morv::loadgen {

namespace {

// Drives both outputs; the names double as JSON keys, so renaming one changes what scripts read.
constexpr std::pair<const char*, double> kQuantiles[] = {
    {"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}, {"p99.9", 0.999}};

// Indexed like Stats::sent, so the order must follow the kinds' numbering. A kind added without a
// name here would leave a null pointer to be printed.
constexpr const char* kKindNames[kKinds] = {"ok", "forbidden", "badrequest"};

double PerSecond(const Report& r) {
  return r.seconds > 0 ? static_cast<double>(r.stats.streams()) / r.seconds : 0;
}

// Microseconds of the generator's CPU per counted stream.
double CpuPerStream(const Report& r) {
  const uint64_t n = r.stats.streams();
  return n > 0 ? r.cpu_seconds * 1e6 / static_cast<double>(n) : 0;
}

double Micros(uint64_t ns) { return static_cast<double>(ns) / 1e3; }

// fmt must hold exactly one conversion, for a double. Output longer than 63 characters is cut, not
// overrun.
std::string Format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

void PrintReport(std::ostream& out, const Options& o, const Report& r) {
  const Stats& s = r.stats;
  out << "target      " << o.uds << "  threads " << o.threads << "  connections " << o.connections
      << "  concurrency " << o.concurrency << "\n"
      << "streams     " << s.streams() << " in " << Format("%.3f", r.seconds)
      << " s = " << Format("%.0f", PerSecond(r)) << " streams/s\n"
      << "latency us ";
  for (const auto& [name, q] : kQuantiles) {
    out << " " << name << " " << Format("%.1f", Micros(s.latency.Quantile(q)));
  }
  out << " max " << Format("%.1f", Micros(s.latency.max())) << "\n"
      << "sent       ";
  for (size_t k = 0; k < kKinds; ++k) out << " " << kKindNames[k] << " " << s.sent[k];
  out << "\noutcomes   ";
  for (size_t i = 0; i < kOutcomes; ++i) {
    if (s.outcomes[i] != 0) out << " " << kOutcomeNames[i] << " " << s.outcomes[i];
  }
  out << "\n";
  // Starts at 1 because status 0 is success in gRPC.
  for (size_t code = 1; code < s.grpc_status.size(); ++code) {
    if (s.grpc_status[code] != 0) {
      out << "grpc-status " << code << ": " << s.grpc_status[code] << "\n";
    }
  }
  // CPU seconds over measured seconds give the cores in use: 3 s of CPU in a 2 s run prints 1.50.
  out << "unexpected  " << s.unexpected << "\n"
      << "generator   " << Format("%.2f", CpuPerStream(r)) << " us CPU per stream ("
      << Format("%.2f", r.seconds > 0 ? r.cpu_seconds / r.seconds : 0) << " cores)\n";
  if (r.reconnects != 0) out << "reconnects  " << r.reconnects << "\n";
  if (r.lost_connection) out << "a connection was lost and could not be reopened\n";
}

std::string ReportJson(const Options& o, const Report& r) {
  const Stats& s = r.stats;
  nlohmann::ordered_json j;
  j["streams"] = s.streams();
  j["seconds"] = r.seconds;
  j["streams_per_second"] = PerSecond(r);
  // ordered_json stores its members in a vector, so adding a key to j can move the earlier ones.
  // Each of these references must be done with before the next key is added.
  auto& latency = j["latency_us"];
  for (const auto& [name, q] : kQuantiles) latency[name] = Micros(s.latency.Quantile(q));
  latency["max"] = Micros(s.latency.max());
  auto& outcomes = j["outcomes"];
  for (size_t i = 0; i < kOutcomes; ++i) outcomes[kOutcomeNames[i]] = s.outcomes[i];
  // Set to an empty object first, so that a run without errors yields {} and not null.
  auto& grpc = j["grpc_status"] = nlohmann::ordered_json::object();
  for (size_t code = 1; code < s.grpc_status.size(); ++code) {
    if (s.grpc_status[code] != 0) grpc[std::to_string(code)] = s.grpc_status[code];
  }
  auto& sent = j["sent"];
  for (size_t k = 0; k < kKinds; ++k) sent[kKindNames[k]] = s.sent[k];
  j["unexpected"] = s.unexpected;
  j["cpu_seconds"] = r.cpu_seconds;
  j["cpu_us_per_stream"] = CpuPerStream(r);
  j["reconnects"] = r.reconnects;
  j["lost_connection"] = r.lost_connection;
  j["threads"] = o.threads;
  j["connections"] = o.connections;
  j["concurrency"] = o.concurrency;
  return j.dump();
}

}  // namespace morv::loadgen
