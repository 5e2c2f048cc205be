// ParseConfig on a configuration close to the 1 MiB limit.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "base/unique_fd.h"
#include "config/config.h"

namespace morv::config {
namespace {

std::string LargeConfig(int64_t limit, int* count) {
  std::string out = R"({"schema_version":1,"credential_root":"/run/creds","bindings":[)";
  for (*count = 0;; ++*count) {
    const std::string n = std::to_string(*count);
    const std::string b = std::string(*count ? "," : "") + R"({"id":"binding-)" + n +
                          R"(","service":"service-)" + n +
                          R"(","namespace":"team-a","partition":"","file":"binding-)" + n +
                          R"(.json","header_name":"authorization","header_scheme":"Bearer"})";
    if (static_cast<int64_t>(out.size() + b.size() + 2) > limit) break;
    out += b;
  }
  return out + "]}";
}

void BM_ParseConfigNearLimit(benchmark::State& state) {
  int count = 0;
  const std::string text = LargeConfig(kConfigMaxBytes, &count);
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
  state.counters["bindings"] = count;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseConfigNearLimit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::config
