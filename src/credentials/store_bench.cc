// Cost of a lookup on a loaded store, of a full reload pass by number of
// bindings (a pass must stay close to linear in it), of the reconcile pass
// when nothing changed, and of a configuration reload: the file read and
// checked, every binding changed and read again.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "config/config_file.h"
#include "credentials/store.h"
#include "credentials/store_testing.h"
#include "credentials/system_clock.h"

namespace morv::credentials {
namespace {

using testing::BindingFor;
using testkit::EnvelopeJson;

// A root with n envelope files (deadline a year after now) and a store over
// it, loaded once. The logger formats every line at `level` and drops it.
struct LoadedStore {
  explicit LoadedStore(int n, int level = log::kLevelInfo)
      : logger(log::LogFormat::kJson, level, [](std::string_view) {}) {
    std::vector<config::Binding> bindings;
    const std::string deadline =
        base::FormatRFC3339Nano(base::Add(base::SystemWallNow(), 365 * 24 * base::kHour));
    for (int i = 0; i < n; ++i) {
      bindings.push_back(BindingFor("binding-" + std::to_string(i)));
      testing::WriteFile(root / bindings.back().file,
                         EnvelopeJson(1, "token-" + std::to_string(i), deadline));
    }
    const base::Error err = NewStore(testing::ConfigFor(root.path(), std::move(bindings)),
                                     std::make_shared<SystemClock>(), &logger, &store);
    if (err || store->Reload()) std::abort();
  }
  testkit::TempDir root;
  log::Logger logger;
  std::unique_ptr<Store> store;
};

void BM_Header(benchmark::State& state) {
  static LoadedStore* const kLoaded = new LoadedStore(100);
  const config::Identity destination = BindingFor("binding-42").identity;
  for (auto _ : state) {
    ServedHeader served;
    const base::Error err = kLoaded->store->Header("binding-42", destination, &served);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(served.value.data());
  }
}
BENCHMARK(BM_Header)->Threads(1)->Threads(2)->UseRealTime();

void BM_Reload(benchmark::State& state) {
  LoadedStore loaded(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const base::Error err = loaded.store->Reload();
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The files were just written, so their change times are too recent to
// vouch for them and every pass reads every file; the process's CPU counts
// the pass's reader threads too.
BENCHMARK(BM_Reload)->Arg(10)->Arg(1000)->Arg(5000)->MeasureProcessCPUTime()->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The reconcile pass over files that have not changed since a read more than
// the timestamp granularity after their last change: each kept on its
// status alone, at warn as a large fleet runs.
void BM_ReconcileUnchanged(benchmark::State& state) {
  LoadedStore loaded(static_cast<int>(state.range(0)), log::kLevelWarn);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  if (loaded.store->Reload()) std::abort();  // the reads whose stamps vouch
  for (auto _ : state) {
    const base::Error err = loaded.store->Reload();
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReconcileUnchanged)
    ->Arg(10000)
    ->Arg(100000)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Each iteration reads a configuration file whose every binding differs from
// the one applied before (the scheme alternates), so every envelope is read
// again before the new set is published.
void BM_ConfigReload(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  LoadedStore loaded(n);
  testkit::TempDir dir;
  const std::string paths[] = {dir / "apikey.json", dir / "bearer.json"};
  for (const std::string& path : paths) {
    config::Config cfg = testing::ConfigFor(loaded.root.path(), {});
    for (int i = 0; i < n; ++i) {
      cfg.bindings.push_back(BindingFor("binding-" + std::to_string(i)));
      if (path == paths[0]) cfg.bindings.back().header_scheme = "apikey";
    }
    std::ofstream(path) << testing::ConfigJson(cfg);
  }
  size_t turn = 0;
  for (auto _ : state) {
    config::Config cfg;
    ConfigChanges changes;
    if (config::ReadProcessorConfig(paths[turn++ % 2], &cfg) ||
        loaded.store->ApplyConfig(std::move(cfg), &changes) ||
        changes.changed != static_cast<size_t>(n)) {
      state.SkipWithError("the configuration was not applied");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ConfigReload)
    ->Arg(5000)
    ->Arg(100000)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::credentials
