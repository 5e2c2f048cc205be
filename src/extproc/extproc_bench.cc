// Per-request costs of the ext_proc handler: the query guard on typical and
// adversarial paths, and one whole exchange (parse, decide, log, serialize).
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "credentials/fake_store.h"
#include "extproc/decision.h"
#include "extproc/headers.h"
#include "extproc/process_call.h"
#include "extproc/query_guard.h"
#include "transport/fake_call.h"

namespace morv::extproc {
namespace {

using envoy::service::ext_proc::v3::HttpHeaders;
using envoy::service::ext_proc::v3::ProcessingRequest;

HttpHeaders PathHeaders(const std::string& path) {
  HttpHeaders h;
  auto* map = h.mutable_headers();
  for (const char* k : {":authority", ":method", ":scheme", "user-agent", "accept"}) {
    auto* e = map->add_headers();
    e->set_key(k);
    e->set_raw_value("value-of-" + std::string(k));
  }
  auto* e = map->add_headers();
  e->set_key(":path");
  e->set_raw_value(path);
  return h;
}

void RunGuard(benchmark::State& state, const std::string& path) {
  const HttpHeaders h = PathHeaders(path);
  for (auto _ : state) {
    base::Error verdict = RejectCredentialQuery(&h);
    benchmark::DoNotOptimize(verdict);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * path.size()));
}

std::string Repeat(const std::string& unit, size_t total) {
  std::string out = "/p?";
  while (out.size() < total) out += unit;
  return out;
}

void BM_GuardNoQuery(benchmark::State& state) { RunGuard(state, "/api/v1/items/12345"); }
void BM_GuardTypical(benchmark::State& state) {
  RunGuard(state, "/api/v1/items?page=2&sort=asc&filter=name%20eq%20foo&limit=50");
}
void BM_GuardLongValue(benchmark::State& state) {
  RunGuard(state, "/p?q=" + std::string(8192, 'v') + "&page=1");
}
void BM_Guard10kFields(benchmark::State& state) {
  std::string path = "/p?";
  for (int i = 0; i < 10000; ++i) path += "f" + std::to_string(i) + "=v&";
  RunGuard(state, path);
}
void BM_Guard1MiBValue(benchmark::State& state) {
  RunGuard(state, "/p?q=" + std::string(1 << 20, 'v'));
}
void BM_Guard1MiBSeparators(benchmark::State& state) { RunGuard(state, Repeat("&", 1 << 20)); }
void BM_Guard1MiBShortEscapedKeys(benchmark::State& state) {
  RunGuard(state, Repeat("%4B%45%58=1&", 1 << 20));
}
void BM_Guard1MiBOneEscapedKey(benchmark::State& state) { RunGuard(state, Repeat("%4B", 1 << 20)); }

BENCHMARK(BM_GuardNoQuery);
BENCHMARK(BM_GuardTypical);
BENCHMARK(BM_GuardLongValue);
BENCHMARK(BM_Guard10kFields);
BENCHMARK(BM_Guard1MiBValue);
BENCHMARK(BM_Guard1MiBSeparators);
BENCHMARK(BM_Guard1MiBShortEscapedKeys);
BENCHMARK(BM_Guard1MiBOneEscapedKey);

// Serialized request in, serialized response out, one JSON log line
// formatted per exchange (written nowhere); counted in the decision metrics
// of 1,000 bindings when asked.
void RunExchange(benchmark::State& state, const std::string& path, bool counted = false) {
  const log::Logger logger(log::LogFormat::kJson, log::kLevelInfo, [](std::string_view) {});
  credentials::FakeStore store;
  store.header_value =
      "Bearer eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.payload.signature-of-some-length";
  store.known = {"payments-api"};
  // Answered with a prebuilt mutation, as the serving store answers.
  store.prebuilt = BuildMutation(store.header_name, store.header_value);
  std::vector<std::string> ids = {"payments-api"};
  for (int i = 1; i < 1000; ++i) ids.push_back("binding-" + std::to_string(i));
  DecisionMetrics metrics(std::move(ids));
  const Decider decider(&store, &logger, counted ? &metrics : nullptr);
  ProcessingRequest request;
  *request.mutable_request_headers() = PathHeaders(path);
  for (int i = 0; i < 10; ++i) {
    auto* e = request.mutable_request_headers()->mutable_headers()->add_headers();
    e->set_key("x-extra-header-" + std::to_string(i));
    e->set_raw_value("some header value of moderate length " + std::to_string(i));
  }
  const std::string bytes = request.SerializeAsString();
  transport::Metadata metadata;
  metadata.Add(extproc::kBindingKey, "payments-api");
  metadata.Add(extproc::kServiceKey, "payments");
  metadata.Add(extproc::kNamespaceKey, "default");
  metadata.Add(extproc::kPartitionKey, "default");
  // One call for every exchange. The first exchange ends it; from then on the
  // fake drops what the handler sends, as the transport drops what follows a
  // call's end, and only counts it: the loop pays for the handler, not for
  // records. Every exchange must have answered once and finished once.
  transport::testing::FakeCall call(kProcessMethod, std::move(metadata));
  for (auto _ : state) {
    auto handler = NewProcessCall(decider, call);
    handler->OnMessage(bytes);
    handler->OnHalfClose();
  }
  if (call.sent.size() != 1 || !call.finished ||
      call.ignored != 2 * static_cast<uint64_t>(state.iterations() - 1)) {
    state.SkipWithError("an exchange did not answer and finish once");
  }
}

void BM_ExchangeInjected(benchmark::State& state) { RunExchange(state, "/api/v1/items?page=2"); }
void BM_ExchangeQueryDenied(benchmark::State& state) {
  RunExchange(state, "/api/v1/items?api_key=x");
}

void BM_ExchangeInjectedCounted(benchmark::State& state) {
  RunExchange(state, "/api/v1/items?page=2", /*counted=*/true);
}

BENCHMARK(BM_ExchangeInjected);
BENCHMARK(BM_ExchangeInjectedCounted);
BENCHMARK(BM_ExchangeQueryDenied);

}  // namespace
}  // namespace morv::extproc
