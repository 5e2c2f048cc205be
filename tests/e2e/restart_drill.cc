#include "restart_drill.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "grpc_client.h"

namespace morv::e2e {

namespace extproc = envoy::service::ext_proc::v3;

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
  std::this_thread::sleep_for(opts.between);
  for (int i = 0; i < opts.restarts; ++i) {
    restart();
    std::this_thread::sleep_for(opts.between);
  }
  done = true;
  for (std::thread& t : clients) t.join();
  result.longest_gap = std::chrono::duration_cast<std::chrono::milliseconds>(longest);
  return result;
}

}  // namespace morv::e2e
