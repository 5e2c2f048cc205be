// ParseConfig on large configurations: 6,374 bindings (1 MiB) and 100,000
// (about 17 MiB), to show the reader and the validation stay linear.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "base/unique_fd.h"
#include "config/config.h"

namespace morv::config {
namespace {

std::string LargeConfig(int64_t count) {
  std::string out = R"({"schema_version":1,"credential_root":"/run/creds","bindings":[)";
  for (int64_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    out += std::string(i ? "," : "") + R"({"id":"binding-)" + n + R"(","service":"service-)" + n +
           R"(","namespace":"team-a","partition":"","file":"binding-)" + n +
           R"(.json","header_name":"authorization","header_scheme":"Bearer"})";
  }
  return out + "]}";
}

void BM_ParseConfig(benchmark::State& state) {
  const std::string text = LargeConfig(state.range(0));
  const base::UniqueFd file(memfd_create("config", MFD_CLOEXEC));
  const int fd = file.get();
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("memfd");
    return;
  }
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    Config cfg;
    if (base::Error err = ParseConfig(fd, &cfg)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
  state.counters["bindings"] = static_cast<double>(state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseConfig)->Arg(6374)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::config
