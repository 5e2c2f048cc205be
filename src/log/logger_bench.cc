// Cost of formatting one JSON log record of the ext_proc handler's shape.
#include <benchmark/benchmark.h>

#include "log/logger.h"

namespace morv::log {
namespace {

void BM_JsonRecord(benchmark::State& state) {
  size_t bytes = 0;
  Logger log(LogFormat::kJson, kLevelInfo, [&](std::string_view line) { bytes += line.size(); });
  for (auto _ : state) {
    log.Info("credential_injection",
             {{"binding_id", "payments-api"}, {"outcome", "injected"}, {"reason", "ok"}});
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_JsonRecord);

void BM_DroppedRecord(benchmark::State& state) {
  Logger log(LogFormat::kJson, kLevelError, [](std::string_view) {});
  for (auto _ : state) log.Info("credential_injection", {{"binding_id", "payments-api"}});
}
BENCHMARK(BM_DroppedRecord);

}  // namespace
}  // namespace morv::log
