#include "restart_drill.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/mutex.h"
#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc_client.h"

namespace morv::e2e {

namespace extproc = envoy::service::ext_proc::v3;
namespace health = grpc::health::v1;

uint64_t DrillResult::failed() const {
  uint64_t n = 0;
  for (const auto& [answer, count] : other) n += count;
  return n;
}

namespace {

// One exchange as ProcessOnce makes it, with the drill's deadline.
std::string AskOnce(grpc::Channel& channel, const MetadataList& metadata,
                    std::chrono::milliseconds timeout) {
  auto stub = extproc::ExternalProcessor::NewStub(
      std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  for (const auto& [k, v] : metadata) context.AddMetadata(k, v);
  auto stream = stub->Process(&context);
  extproc::ProcessingRequest request;
  auto* headers = request.mutable_request_headers()->mutable_headers();
  for (const auto& [k, v] : MetadataList{{":path", "/x"}, {":method", "GET"}}) {
    auto* h = headers->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  Exchange exchange;
  stream->Write(request);
  exchange.got_response = stream->Read(&exchange.response);
  stream->WritesDone();
  exchange.status = stream->Finish();
  // An answer followed by a failed stream is a failure too.
  if (exchange.got_response && !exchange.status.ok()) exchange.got_response = false;
  return Answer(exchange);
}

// Health watches held open through the restarts, each by a thread of its own.
class Watchers {
 public:
  Watchers(const std::string& socket_path, int count, std::map<std::string, uint64_t>* ends)
      : contexts_(count), ends_(ends) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, socket_path, i] {
        Hold(socket_path, i, i % 2 == 0 ? "morv.auth.ready" : "morv.auth.live");
      });
    }
  }
  ~Watchers() {
    {
      base::MutexLock lock(&mu_);
      done_ = true;
      for (grpc::ClientContext* context : contexts_) {
        if (context != nullptr) context->TryCancel();
      }
    }
    for (std::thread& t : threads_) t.join();
  }

  // Waits until every watch is open and at least `starts` have had their
  // first status since the beginning; false after the limit.
  bool WaitOpen(uint64_t starts, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    base::MutexLock lock(&mu_);
    while (open_ != contexts_.size() || starts_ < starts) {
      if (!opened_.WaitUntil(&mu_, deadline)) return false;
    }
    return true;
  }

 private:
  void Hold(const std::string& socket_path, int i, const std::string& name) {
    while (true) {
      // A channel of its own per watch, as after a failed request: one whose
      // connection a stopping process closed would back off for a second.
      auto stub = health::Health::NewStub(PrivateUnixChannel(socket_path));
      grpc::ClientContext context;
      {
        base::MutexLock lock(&mu_);
        if (done_) return;
        contexts_[i] = &context;
      }
      health::HealthCheckRequest request;
      request.set_service(name);
      auto watch = stub->Watch(&context, request);
      health::HealthCheckResponse response;
      std::string last = "no status";
      bool opened = false;
      while (watch->Read(&response)) {
        last = health::HealthCheckResponse::ServingStatus_Name(response.status());
        if (!opened) {
          opened = true;
          base::MutexLock lock(&mu_);
          ++open_;
          ++starts_;
          opened_.SignalAll();
        }
      }
      const grpc::Status status = watch->Finish();
      base::MutexLock lock(&mu_);
      contexts_[i] = nullptr;
      if (opened) --open_;
      if (done_) return;
      ++(*ends_)[last + ", then gRPC " + std::to_string(status.error_code()) + ": " +
                 status.error_message()];
    }
  }

  base::Mutex mu_;
  base::CondVar opened_;                                        // a watch had its first status
  std::vector<grpc::ClientContext*> contexts_ GUARDED_BY(mu_);  // each thread's open watch
  size_t open_ GUARDED_BY(mu_) = 0;  // open watches that had their first status
  uint64_t starts_ GUARDED_BY(mu_) = 0;
  bool done_ GUARDED_BY(mu_) = false;
  std::map<std::string, uint64_t>* ends_;  // written under mu_
  std::vector<std::thread> threads_;
};

}  // namespace

DrillResult RunDrill(const std::string& socket_path, const std::string& binding,
                     const std::string& credential, const DrillOptions& opts,
                     const std::function<void()>& restart) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  DrillResult result;
  Clock::time_point last_answer = Clock::now();
  Clock::duration longest{0};
  std::atomic<bool> done{false};

  const MetadataList metadata = BindingMetadata(binding);
  std::vector<std::thread> clients;
  for (int i = 0; i < opts.clients; ++i) {
    clients.emplace_back([&] {
      std::shared_ptr<grpc::Channel> channel = PrivateUnixChannel(socket_path);
      while (!done) {
        const std::string answer = AskOnce(*channel, metadata, opts.timeout);
        const Clock::time_point now = Clock::now();
        {
          std::lock_guard lock(mu);
          if (answer == credential) {
            ++result.answered;
            longest = std::max(longest, now - last_answer);
            last_answer = now;
            continue;
          }
          ++result.other[answer];
        }
        channel = PrivateUnixChannel(socket_path);  // reconnect at once
      }
    });
  }
  std::map<std::string, uint64_t> watch_ends;
  auto watchers = std::make_unique<Watchers>(socket_path, opts.watches, &watch_ends);
  std::this_thread::sleep_for(opts.between);
  for (int i = 0; i < opts.restarts; ++i) {
    // Every watch is open on the process about to stop.
    const uint64_t starts = static_cast<uint64_t>(opts.watches) * (i + 1);
    if (!watchers->WaitOpen(starts, std::chrono::seconds(20))) ++result.unwatched_restarts;
    restart();
    std::this_thread::sleep_for(opts.between);
  }
  done = true;
  for (std::thread& t : clients) t.join();
  watchers.reset();
  result.watch_ends = std::move(watch_ends);
  result.longest_gap = std::chrono::duration_cast<std::chrono::milliseconds>(longest);
  return result;
}

}  // namespace morv::e2e
