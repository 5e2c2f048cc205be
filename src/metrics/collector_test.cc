#include "metrics/collector.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morv::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two bindings, nothing happened yet except what each test does.
struct Fixture {
  extproc::DecisionMetrics decisions{{"alpha", "beta"}};
  credentials::StoreStats store;
  transport::TransportCounts transport;
  Collector collector{{.decisions = &decisions,
                       .store = [this] { return store; },
                       .transport = [this] { return transport; },
                       .process = [] { return ProcessStats{.max_fds = 1024}; },
                       .build = {.version = "1.2.3", .revision = "abc"}}};

  Fixture() {
    store.bindings.resize(2);
    store.bindings[0].id = "alpha";
    store.bindings[1].id = "beta";
  }
};

TEST(Collector, EveryFamilyAndBindingSeriesExistsFromTheFirstRead) {
  Fixture f;
  const std::string text = f.collector.Text();
  for (const char* line : {
           "# TYPE morv_extproc_requests_total counter",
           "# TYPE morv_extproc_decision_seconds histogram",
           "morv_extproc_decision_seconds_bucket{le=\"+Inf\"} 0",
           "morv_extproc_decision_seconds_count 0",
           "morv_credential_served{binding=\"beta\"} 0",
           "morv_credential_deadline_timestamp_seconds{binding=\"alpha\"} 0",
           "morv_credential_version{binding=\"alpha\"} 0",
           "morv_credential_reloads_total{outcome=\"deferred\"} 0",
           "morv_credential_reload_passes_total 0",
           "morv_credential_reload_last_timestamp_seconds 0",
           "morv_credential_reload_last_duration_seconds 0",
           "morv_credential_watcher_overflows_total 0",
           "morv_config_last_reload_successful 1",
           "morv_config_last_reload_success_timestamp_seconds 0",
           "morv_config_reloads_total{outcome=\"applied\"} 0",
           "morv_config_reloads_total{outcome=\"rejected\"} 0",
           "morv_transport_connections 0",
           "morv_transport_streams 0",
           "morv_transport_refused_streams_total 0",
           "morv_transport_deadline_expiries_total 0",
           "morv_transport_budget_evictions_total 0",
           "morv_transport_connections_closed_total{reason=\"handshake_timeout\"} 0",
           "morv_transport_connections_closed_total{reason=\"room\"} 0",
           "morv_transport_connections_closed_total{reason=\"protocol_error\"} 0",
           "morv_transport_connections_closed_total{reason=\"stop\"} 0",
           "process_cpu_seconds_total 0",
           "process_resident_memory_bytes 0",
           "process_open_fds 0",
           "process_max_fds 1024",
           "process_start_time_seconds 0",
           "morv_log_lines_lost_total 0",
           "morv_build_info{version=\"1.2.3\",revision=\"abc\"} 1",
       }) {
    EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
  }
  // No series for an outcome that has not happened, and no reason "none".
  EXPECT_THAT(text, Not(HasSubstr("morv_extproc_requests_total{")));
  EXPECT_THAT(text, Not(HasSubstr("reason=\"\"")));
}

TEST(Collector, CountsLandOnTheirBindingAndUnknownIDsOnUnknown) {
  Fixture f;
  f.decisions.Count("beta", extproc::Outcome::kInjected);
  f.decisions.Count("beta", extproc::Outcome::kInjected);
  f.decisions.Count("made-up", extproc::Outcome::kDestinationRefused);
  std::thread([&f] {
    f.decisions.Count("alpha", extproc::Outcome::kUnavailable);
    f.decisions.ObserveDecision(std::chrono::microseconds(7));
  }).join();
  f.decisions.ObserveDecision(std::chrono::seconds(5));
  f.store.bindings[0].served = true;
  f.store.bindings[0].deadline_unix_seconds = 1.9e9;
  f.store.bindings[0].kv_version = 7;
  f.store.bindings[0].reloads[static_cast<size_t>(credentials::ReloadOutcome::kRejected)] = 3;
  f.store.bindings[1].reloads[static_cast<size_t>(credentials::ReloadOutcome::kRejected)] = 2;
  f.store.config = {
      .applied = 2, .rejected = 1, .last_successful = false, .last_success_unix_seconds = 1.8e9};
  f.transport.closed[static_cast<size_t>(transport::CloseReason::kRoom)] = 2;
  f.transport.streams = 5;

  const std::string text = f.collector.Text();
  for (const char* line : {
           "morv_extproc_requests_total{binding=\"beta\",outcome=\"injected\"} 2",
           "morv_extproc_requests_total{binding=\"unknown\",outcome=\"destination_refused\"} 1",
           "morv_extproc_requests_total{binding=\"alpha\",outcome=\"unavailable\"} 1",
           // 7 us lies above 5 us and within 10 us; 5 s only within +Inf.
           "morv_extproc_decision_seconds_bucket{le=\"5e-06\"} 0",
           "morv_extproc_decision_seconds_bucket{le=\"1e-05\"} 1",
           "morv_extproc_decision_seconds_bucket{le=\"1\"} 1",
           "morv_extproc_decision_seconds_bucket{le=\"+Inf\"} 2",
           "morv_extproc_decision_seconds_count 2",
           "morv_extproc_decision_seconds_sum 5.000007",
           "morv_credential_served{binding=\"alpha\"} 1",
           "morv_credential_deadline_timestamp_seconds{binding=\"alpha\"} 1900000000",
           "morv_credential_version{binding=\"alpha\"} 7",
           "morv_credential_reloads_total{outcome=\"rejected\"} 5",
           "morv_config_last_reload_successful 0",
           "morv_config_last_reload_success_timestamp_seconds 1800000000",
           "morv_config_reloads_total{outcome=\"applied\"} 2",
           "morv_config_reloads_total{outcome=\"rejected\"} 1",
           "morv_transport_connections_closed_total{reason=\"room\"} 2",
           "morv_transport_streams 5",
       }) {
    EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
  }
  EXPECT_THAT(text, Not(HasSubstr("made-up")));
  EXPECT_THAT(text, Not(HasSubstr("binding=\"alpha\",outcome=\"injected\"")));
}

// The text a part at a time: each part stops soon after the size asked
// for, ends with a whole line, and the parts make up the whole text.
TEST(Exposition, PartsEndOnLinesAndMakeUpTheText) {
  Fixture f;
  const size_t bindings = 5000;
  f.store.bindings.resize(bindings);
  std::vector<std::string> ids;
  for (size_t i = 0; i < bindings; ++i) {
    ids.push_back("binding-" + std::to_string(i));
    f.store.bindings[i].id = ids.back();
  }
  f.decisions.SetBindings(ids);
  f.decisions.Count("binding-4999", extproc::Outcome::kInjected);
  const std::string whole = f.collector.Text();

  Exposition exposition(f.collector.Read());
  std::string joined;
  size_t parts = 0;
  for (bool more = true; more;) {
    std::string part;
    more = exposition.Next(4096, &part);
    ASSERT_TRUE(part.empty() || part.back() == '\n');
    // Past the size only by a line, a family's head or the small families.
    if (more) {
      EXPECT_LT(part.size(), 4096u + 512) << parts;
    }
    joined += part;
    ++parts;
  }
  EXPECT_EQ(joined, whole);
  EXPECT_GT(parts, whole.size() / 4096 / 2);
  EXPECT_THAT(whole, HasSubstr("morv_credential_version{binding=\"binding-4999\"} 0\n"));
  EXPECT_THAT(whole, HasSubstr("{binding=\"binding-4999\",outcome=\"injected\"} 1\n"));
}

TEST(Exposition, LabelValuesAreEscaped) {
  Fixture f;
  f.store.bindings[0].id = "a\"b\\c\nd";
  EXPECT_THAT(f.collector.Text(),
              HasSubstr("morv_credential_served{binding=\"a\\\"b\\\\c\\nd\"} 0\n"));
}

}  // namespace
}  // namespace morv::metrics
