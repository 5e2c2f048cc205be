#include "runtime/health.h"

#include <string>

#include "transport/unary.h"

namespace morv::runtime {

namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using transport::Status;
using transport::StatusCode;

constexpr const char* kCheck = "/grpc.health.v1.Health/Check";
constexpr const char* kWatch = "/grpc.health.v1.Health/Watch";
constexpr const char* kList = "/grpc.health.v1.Health/List";

Status UnreadableRequest() { return {StatusCode::kInternal, "grpc: error unmarshalling request"}; }

Status Stopping() { return {StatusCode::kUnavailable, "server is stopping"}; }

std::string Serialized(HealthCheckResponse::ServingStatus status) {
  HealthCheckResponse response;
  response.set_status(status);
  return response.SerializeAsString();
}

// One Watch call: the status at once, then each change at the next
// re-evaluation. An unknown name gets SERVICE_UNKNOWN once, and the call stays
// open until the client or the server ends it. The server's stop ends it:
// the name is not served from then on, and a graceful stop waits for every
// open call.
class WatchHandler final : public transport::CallHandler {
 public:
  WatchHandler(const HealthServer& health, transport::ServerCall& call)
      : health_(health), call_(call) {}

  void OnMessage(std::string_view message) override {
    if (watching_) return;  // a server-streaming call reads one request
    HealthCheckRequest request;
    if (!request.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
      call_.Finish(UnreadableRequest());
      return;
    }
    watching_ = true;
    name_ = request.service();
    last_ = health_.status(name_, &known_);  // SERVICE_UNKNOWN when not known
    call_.Send(Serialized(last_));
    if (known_) Arm();
  }
  void OnHalfClose() override {
    if (!watching_) call_.Finish({StatusCode::kInternal, "missing request message"});
  }
  // The timer goes with the call.
  void OnCancel() override {}
  // A known name's last word is NOT_SERVING; an unknown name has no status
  // to change. A watch whose request has not come yet just ends.
  void OnStopping() override {
    if (known_ && last_ != HealthCheckResponse::NOT_SERVING) {
      call_.Send(Serialized(HealthCheckResponse::NOT_SERVING));
    }
    call_.Finish(Stopping());
  }

 private:
  void Arm() {
    call_.After(kWatchPollInterval, [this] {
      bool known;
      HealthCheckResponse::ServingStatus now = health_.status(name_, &known);
      if (now != last_) {
        last_ = now;
        call_.Send(Serialized(now));
      }
      Arm();
    });
  }

  const HealthServer& health_;
  transport::ServerCall& call_;
  std::string name_;
  HealthCheckResponse::ServingStatus last_ = HealthCheckResponse::UNKNOWN;
  bool watching_ = false;
  bool known_ = false;  // the name is one of ours (set with watching_)
};

}  // namespace

HealthServer::ServingStatus HealthServer::status(std::string_view name, bool* known) const {
  *known = true;
  if (name == kReadyServiceName) {
    return store_.Ready() ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
  }
  if (name == kLiveServiceName) {
    return live_.load() ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
  }
  *known = false;
  return HealthCheckResponse::SERVICE_UNKNOWN;
}

Status HealthServer::Check(const HealthCheckRequest& request, HealthCheckResponse* response) const {
  bool known;
  ServingStatus s = status(request.service(), &known);
  if (!known) return {StatusCode::kNotFound, "unknown health service"};
  response->set_status(s);
  return {};
}

std::unique_ptr<transport::CallHandler> HealthServer::Watch(transport::ServerCall& call) const {
  return std::make_unique<WatchHandler>(*this, call);
}

Status HealthServer::List() const {
  return {StatusCode::kUnimplemented, "method List not implemented"};
}

void HealthServer::Register(transport::Server& server) const {
  server.Register(kCheck, transport::UnaryHandler([this](std::string_view in, std::string* out) {
                    HealthCheckRequest request;
                    if (!request.ParseFromArray(in.data(), static_cast<int>(in.size()))) {
                      return UnreadableRequest();
                    }
                    HealthCheckResponse response;
                    Status s = Check(request, &response);
                    if (s.ok()) *out = response.SerializeAsString();
                    return s;
                  }),
                  /*streaming=*/false);
  server.Register(
      kWatch, [this](transport::ServerCall& call) { return Watch(call); }, /*streaming=*/true);
  server.Register(
      kList, transport::UnaryHandler([this](std::string_view, std::string*) { return List(); }),
      /*streaming=*/false);
}

}  // namespace morv::runtime
