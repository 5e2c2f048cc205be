#include "extproc/server.h"

#include <climits>

#include <google/protobuf/arena.h>

#include "base/wipe.h"
#include "extproc/headers.h"
#include "extproc/query_guard.h"
#include "extproc/request_scan.h"

namespace morv::extproc {
namespace {

using envoy::service::ext_proc::v3::HttpHeaders;
using envoy::service::ext_proc::v3::ProcessingRequest;
using transport::StatusCode;

static_assert(removedHeaders[4] == kBindingKey && removedHeaders[5] == kServiceKey &&
                  removedHeaders[6] == kNamespaceKey && removedHeaders[7] == kPartitionKey,
              "every answer that lets a request through strips the binding metadata keys");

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
  ProcessCall(const Server& server, transport::ServerCall& call) : server_(server), call_(call) {}

  void OnMessage(std::string_view message) override {
    switch (phase_) {
      case Phase::kAwaitingHeaders:
        Answer(message);
        return;
      case Phase::kAnswered:
        // Whatever it holds: exactly one message is expected per stream.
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
    alignas(std::max_align_t) char block[kParseArenaBytes];
    google::protobuf::Arena arena(block, sizeof block);
    // The plain shape a proxy sends is read without building the message;
    // anything else gets protobuf's full parse.
    auto* headers = google::protobuf::Arena::CreateMessage<HttpHeaders>(&arena);
    if (!scanRequestHeaders(message, headers)) {
      auto* request = google::protobuf::Arena::CreateMessage<ProcessingRequest>(&arena);
      // A message that does not parse is refused as a gRPC server refuses an
      // undecodable request, with INVALID_ARGUMENT; it is no request-headers
      // phase either, so it gets that phase's message.
      if (message.size() > INT_MAX ||
          !request->ParseFromArray(message.data(), static_cast<int>(message.size())) ||
          !request->has_request_headers()) {
        End({StatusCode::kInvalidArgument, std::string(kExpectedRequestHeaders)});
        return;
      }
      headers = request->mutable_request_headers();
    }
    std::string response = server_.handleRequestHeaders(call_.metadata(), headers);
    phase_ = Phase::kAnswered;
    call_.Send(std::move(response));
  }

  void End(transport::Status status) {
    phase_ = Phase::kEnded;
    call_.Finish(std::move(status));
  }

  const Server& server_;
  transport::ServerCall& call_;
  Phase phase_ = Phase::kAwaitingHeaders;
};

}  // namespace

Server::Server(const CredentialReader* store, const Logger* logger)
    : store_(store), lister_(dynamic_cast<const BindingLister*>(store)), logger_(logger) {}

Server NewServer(const CredentialReader* store, const Logger* logger) {
  return Server(store, logger != nullptr ? logger : &DefaultLogger());
}

std::unique_ptr<transport::CallHandler> Server::Process(transport::ServerCall& call) const {
  return std::make_unique<ProcessCall>(*this, call);
}

std::string Server::handleRequestHeaders(const transport::Metadata& metadata,
                                         const HttpHeaders* headers) const {
  std::string_view id;
  Identity destination;
  const bool trusted = trustedBinding(metadata, &id, &destination);
  // The loggable ID only feeds the log line: skip the store's lookup when
  // the line would be dropped anyway.
  const std::string_view loggable =
      logger_->Enabled(kLevelInfo) ? loggableBindingID(id, trusted) : std::string_view("unknown");

  // The query guard runs before the metadata is judged: a request without a
  // path or with a credential in its query is refused whatever it names.
  if (const Error verdict = rejectCredentialQuery(headers)) {
    log(loggable, "denied", verdict.Is(errMissingPath) ? "missing_path" : "query_credentials");
    return immediateResponse(400);
  }
  if (!trusted) {
    log("unknown", "denied", "invalid_metadata");
    return immediateResponse(403);
  }
  if (store_ == nullptr) {
    log(loggable, "unavailable", "store_unavailable");
    return immediateResponse(503);
  }

  std::string name;
  std::string value;
  // The header value holds the credential: wiped before its memory goes back.
  const ScopedWipe wipe_value(value);
  const Error err = store_->Header(id, destination, &name, &value);
  // The store's error text may describe the binding; it goes nowhere.
  if (!err) {
    log(id, "injected", "ok");
    return BuildMutation(name, value);
  }
  if (err.Is(ErrBinding)) {
    log(loggable, "denied", "binding");
    return immediateResponse(403);
  }
  if (err.Is(ErrUnavailable)) {
    log(id, "unavailable", "credential_unavailable");
    return immediateResponse(503);
  }
  if (err.Is(ErrExpired)) {
    log(id, "unavailable", "credential_expired");
    return immediateResponse(503);
  }
  log(loggable, "unavailable", "store_failure");
  return immediateResponse(503);
}

std::string_view Server::loggableBindingID(std::string_view binding_id, bool trusted) const {
  if (trusted && lister_ != nullptr && lister_->HasBinding(binding_id)) return binding_id;
  return "unknown";
}

void Server::log(std::string_view binding_id, std::string_view outcome,
                 std::string_view reason) const {
  logger_->Info("credential_injection",
                {{"binding_id", binding_id}, {"outcome", outcome}, {"reason", reason}});
}

bool trustedBinding(const transport::Metadata& metadata, std::string_view* binding_id,
                    Identity* destination) {
  if (metadata.empty()) return false;
  std::string_view id, service, ns, partition;
  if (!singleMetadata(metadata, kBindingKey, &id) ||
      !singleMetadata(metadata, kServiceKey, &service) ||
      !singleMetadata(metadata, kNamespaceKey, &ns) ||
      !singleMetadata(metadata, kPartitionKey, &partition)) {
    return false;
  }
  *binding_id = id;
  destination->Service.assign(service);
  destination->Namespace.assign(ns);
  destination->Partition.assign(partition);
  return true;
}

// The transport delivers metadata keys lower-cased and every key asked for
// here is lower-case, so the lookup needs no case folding.
bool singleMetadata(const transport::Metadata& metadata, std::string_view key,
                    std::string_view* value) {
  std::string_view first;
  if (metadata.Find(key, &first) != 1) return false;
  *value = first;
  return true;
}

}  // namespace morv::extproc
