// The gRPC health service (grpc.health.v1.Health) of the serving process.
//
// Two names are known: "morv.auth.ready" follows the credential store's
// readiness, "morv.auth.live" the server's live flag; any other name (the
// empty one included) is unknown. Check answers the current status, Watch
// sends it and then every change, re-evaluated once per kWatchPollInterval on
// the call's own loop timer; List is not implemented.
//
// A Watch never ends by itself, and a graceful stop waits for every open
// call: so when the stop begins (CallHandler::OnStopping), each Watch of a
// known name is sent NOT_SERVING (unless that is already the status it sent
// last), and every Watch, of an unknown name too, ends with UNAVAILABLE
// "server is stopping". A client watching through a restart sees its name go
// NOT_SERVING and watches again on the next process.
//
// HealthServer only reads the store (through StoreView's thread-safe Ready) and the
// live flag (atomically); any number of calls may use it at once. Both must
// outlive the server it is registered on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "credentials/store_view.h"
#include "grpc/health/v1/health.pb.h"
#include "transport/call.h"
#include "transport/server.h"

namespace morv::runtime {

inline constexpr std::chrono::milliseconds kWatchPollInterval{1000};

inline constexpr std::string_view kReadyServiceName = "morv.auth.ready";
inline constexpr std::string_view kLiveServiceName = "morv.auth.live";

class HealthServer {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  HealthServer(const credentials::StoreView& store, const std::atomic<bool>& live)
      : store_(store), live_(live) {}

  // Registers Check and List (unary) and Watch (streaming) on the server,
  // which must not outlive this object.
  void Register(transport::Server& server) const;

  transport::Status Check(const grpc::health::v1::HealthCheckRequest& request,
                          grpc::health::v1::HealthCheckResponse* response) const;
  std::unique_ptr<transport::CallHandler> Watch(transport::ServerCall& call) const;
  transport::Status List() const;

  // The status of a name, and whether the name is known.
  ServingStatus status(std::string_view name, bool* known) const;

 private:
  const credentials::StoreView& store_;
  const std::atomic<bool>& live_;
};

}  // namespace morv::runtime
