#include "extproc/process_call.h"

#include <chrono>
#include <climits>
#include <cstddef>
#include <string>

#include <google/protobuf/arena.h>

#include "extproc/request_scan.h"

namespace morv::extproc {
namespace {

using envoy::service::ext_proc::v3::HttpHeaders;
using envoy::service::ext_proc::v3::ProcessingRequest;
using transport::StatusCode;

constexpr std::string_view kExpectedRequestHeaders = "expected one request headers phase";
constexpr std::string_view kUnexpectedPhase =
    "received unexpected ext_proc phase after request headers";

// Request headers of a typical proxied request fit in this much arena, so the
// parse allocates nothing for the message objects themselves.
constexpr size_t kParseArenaBytes = 4096;

// One Process call: a state machine over the transport's events.
//
// Clean endings: the client's half-close (end of stream) ends the call with
// status OK, before the answer as after it. OnCancel covers cancellation and
// a connection gone away (CANCELLED, UNAVAILABLE); these are clean ends too
// and the transport ends the call itself, so nothing more is done. A failed
// send surfaces the same way. Other receive failures (a framing fault, a
// passed deadline, an exhausted message budget) are the transport's to
// report: it has sent their status when OnCancel arrives.
class ProcessCall final : public transport::CallHandler {
 public:
  ProcessCall(const Decider& decider, transport::ServerCall& call)
      : decider_(decider), call_(call) {}

  void OnMessage(std::string_view message) override {
    switch (phase_) {
      case Phase::kAwaitingHeaders:
        Answer(message);
        return;
      case Phase::kAnswered:
        // Whatever it holds: exactly one message is expected per stream.
        decider_.CountInvalidMessage(call_.metadata());
        End({StatusCode::kInvalidArgument, std::string(kUnexpectedPhase)});
        return;
      case Phase::kEnded:
        return;
    }
  }

  void OnHalfClose() override {
    if (phase_ != Phase::kEnded) End({StatusCode::kOk, {}});
  }

  void OnCancel() override { phase_ = Phase::kEnded; }

 private:
  enum class Phase { kAwaitingHeaders, kAnswered, kEnded };

  void Answer(std::string_view message) {
    // Timed only when counted: the clock reads are the cost of metrics.
    DecisionMetrics* const metrics = decider_.metrics();
    const auto received = metrics != nullptr ? std::chrono::steady_clock::now()
                                             : std::chrono::steady_clock::time_point();
    alignas(std::max_align_t) char block[kParseArenaBytes];
    google::protobuf::Arena arena(block, sizeof block);
    // The plain shape a proxy sends is read without building the message;
    // anything else gets protobuf's full parse.
    auto* headers = google::protobuf::Arena::CreateMessage<HttpHeaders>(&arena);
    if (!ScanRequestHeaders(message, headers)) {
      auto* request = google::protobuf::Arena::CreateMessage<ProcessingRequest>(&arena);
      // A message that does not parse is refused as a gRPC server refuses an
      // undecodable request, with INVALID_ARGUMENT; it is no request-headers
      // phase either, so it gets that phase's message.
      if (message.size() > INT_MAX ||
          !request->ParseFromArray(message.data(), static_cast<int>(message.size())) ||
          !request->has_request_headers()) {
        decider_.CountInvalidMessage(call_.metadata());
        End({StatusCode::kInvalidArgument, std::string(kExpectedRequestHeaders)});
        return;
      }
      headers = request->mutable_request_headers();
    }
    Response response = decider_.Decide(call_.metadata(), headers);
    phase_ = Phase::kAnswered;
    if (response.shared.bytes.empty()) {
      call_.Send(std::move(response.owned));
    } else {
      call_.SendShared(std::move(response.shared));
    }
    if (metrics != nullptr) metrics->ObserveDecision(std::chrono::steady_clock::now() - received);
  }

  void End(transport::Status status) {
    phase_ = Phase::kEnded;
    call_.Finish(std::move(status));
  }

  const Decider& decider_;
  transport::ServerCall& call_;
  Phase phase_ = Phase::kAwaitingHeaders;
};

}  // namespace

std::unique_ptr<transport::CallHandler> NewProcessCall(const Decider& decider,
                                                       transport::ServerCall& call) {
  return std::make_unique<ProcessCall>(decider, call);
}

}  // namespace morv::extproc
