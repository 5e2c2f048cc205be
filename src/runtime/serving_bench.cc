// The serving transport with the production interceptor chain, driven the way
// Envoy drives ext_proc: per stream, HEADERS with the routing metadata, one
// request message, one answer, a half-close and the trailers.
//
// server_cpu_us_per_stream is the process's CPU time minus the client
// thread's, per stream: what the transport and the handler cost.
// idle_stream_bytes is the resident memory each held-open stream adds.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/unique_fd.h"
#include "extproc/metadata_keys.h"
#include "runtime/interceptors.h"
#include "testkit/temp_dir.h"
#include "transport/raw_client.h"
#include "transport/test_service.h"

namespace morv::runtime {
namespace {

using transport::CallHandler;
using transport::RawClient;
using transport::ServerCall;

constexpr const char* kMethod = "/envoy.service.ext_proc.v3.ExternalProcessor/Process";

// Answers the first message with a fixed response; ends on half-close.
class AnswerOnce final : public CallHandler {
 public:
  explicit AnswerOnce(ServerCall& call) : call_(call) {}
  void OnMessage(std::string_view) override {
    if (!answered_) call_.Send(std::string(200, 'a'));
    answered_ = true;
  }
  void OnHalfClose() override { call_.Finish({}); }
  void OnCancel() override {}

 private:
  ServerCall& call_;
  bool answered_ = false;
};

class BenchServer {
 public:
  explicit BenchServer(std::string path)
      : path_(std::move(path)), listener_(transport::testing::ListenOn(path_)), server_(Options()) {
    server_.Register(
        kMethod, [](ServerCall& call) { return std::make_unique<AnswerOnce>(call); }, true);
    thread_ = std::thread([this] { server_.Serve(listener_); });
  }
  ~BenchServer() {
    server_.Stop();
    thread_.join();
  }
  const std::string& path() const { return path_; }

 private:
  static transport::ServerOptions Options() {
    transport::ServerOptions options;
    options.stream_interceptors = {RecoveryInterceptor(), DisconnectInterceptor()};
    return options;
  }

  std::string path_;
  transport::Listener listener_;
  transport::Server server_;
  std::thread thread_;
};

double CpuSeconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const std::vector<std::pair<std::string, std::string>> kMetadata = {
    {std::string(extproc::kBindingKey), "payments-api"},
    {std::string(extproc::kServiceKey), "payments"},
    {std::string(extproc::kNamespaceKey), "default"},
    {std::string(extproc::kPartitionKey), "default"},
};

void BM_Exchange(benchmark::State& state) {
  testkit::TempDir dir;
  BenchServer server(dir / "bench.sock");
  auto client = RawClient::Connect(server.path());
  const std::string request = RawClient::Frame(std::string(300, 'r'));
  const size_t batch = static_cast<size_t>(state.range(0));
  std::vector<int32_t> ids;
  double server_cpu = 0;
  for (auto _ : state) {
    double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    double client0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    ids.clear();
    for (size_t i = 0; i < batch; ++i) {
      ids.push_back(client->Open(kMethod, kMetadata));
      client->Send(ids.back(), request);
    }
    size_t next = 0;
    client->Pump([&] {
      for (; next < ids.size(); ++next) {
        if (client->response(ids[next]).body.empty()) return false;
      }
      return true;
    });
    for (int32_t id : ids) client->HalfClose(id);
    next = 0;
    client->Pump([&] {
      for (; next < ids.size(); ++next) {
        if (!client->response(ids[next]).closed) return false;
      }
      return true;
    });
    for (int32_t id : ids) client->Forget(id);
    server_cpu += (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                  (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - client0);
  }
  double streams = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  state.SetItemsProcessed(static_cast<int64_t>(streams));
  state.counters["server_cpu_us_per_stream"] = server_cpu / streams * 1e6;
}
BENCHMARK(BM_Exchange)->Arg(1)->Arg(64)->UseRealTime();

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The client runs in a child process, so only the server's memory is counted.
void BM_IdleStreams(benchmark::State& state) {
  const size_t streams = static_cast<size_t>(state.range(0));
  double bytes_per_stream = 0;
  for (auto _ : state) {
    testkit::TempDir dir;
    const std::string path = dir / "bench.sock";
    base::UniqueFd go_read, go_write, held_read, held_write;
    if (!base::MakePipe(&go_read, &go_write, 0) || !base::MakePipe(&held_read, &held_write, 0)) {
      state.SkipWithError("pipe");
    }
    pid_t child = ::fork();
    if (child == 0) {
      go_write.reset();  // so that the parent's close ends the wait below
      char byte;
      if (::read(go_read.get(), &byte, 1) != 1) ::_exit(1);
      auto client = RawClient::Connect(path);
      const std::string request = RawClient::Frame(std::string(300, 'r'));
      std::vector<int32_t> ids;
      for (size_t i = 0; i < streams; ++i) {
        ids.push_back(client->Open(kMethod, kMetadata));
        client->Send(ids.back(), request);
      }
      size_t next = 0;
      client->Pump(
          [&] {
            for (; next < ids.size(); ++next) {
              if (client->response(ids[next]).body.empty()) return false;
            }
            return true;
          },
          std::chrono::seconds(60));
      if (::write(held_write.get(), "h", 1) != 1) ::_exit(1);
      (void)!::read(go_read.get(), &byte, 1);  // hold the streams until the parent has measured
      ::_exit(0);
    }
    go_read.reset();
    held_write.reset();
    {
      BenchServer server(path);
      long before = ResidentKiB();
      char byte;
      if (::write(go_write.get(), "g", 1) != 1 || ::read(held_read.get(), &byte, 1) != 1) {
        state.SkipWithError("client failed");
      }
      bytes_per_stream =
          static_cast<double>(ResidentKiB() - before) * 1024 / static_cast<double>(streams);
      go_write.reset();
      ::waitpid(child, nullptr, 0);
    }
  }
  state.counters["idle_stream_bytes"] = bytes_per_stream;
}
BENCHMARK(BM_IdleStreams)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::runtime
