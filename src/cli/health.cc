// The health command: probes a running processor's readiness or liveness
// over its socket with the gRPC health protocol.
#include "runtime/health.h"

#include <condition_variable>
#include <mutex>

#include "base/quote.h"
#include "cli/command_start.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "grpc/health/v1/health.pb.h"
#include "runtime/uds.h"
#include "transport/call_client.h"

namespace morv::cli {
namespace {

constexpr auto kHealthTimeout = std::chrono::seconds(5);
constexpr auto kReadyRetryInterval = std::chrono::milliseconds(250);
constexpr std::string_view kCheckMethod = "/grpc.health.v1.Health/Check";

// gRPC's canonical code names, as probes and operators know them.
const char* CodeName(transport::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto i = static_cast<size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

// "rpc error: code = X desc = Y"; a call ended by our own deadline or stop
// reads as the context's error, like every other wait of this command.
base::Error RpcError(const transport::Status& status, bool stopped, bool past_deadline) {
  std::string desc = status.message;
  if (status.code == transport::StatusCode::kCancelled && stopped) {
    desc = std::string(base::kErrCanceled.text);
  } else if (status.code == transport::StatusCode::kDeadlineExceeded && past_deadline) {
    desc = std::string(base::kErrDeadlineExceeded.text);
  }
  return base::Error::New("rpc error: code = " + std::string(CodeName(status.code)) +
                          " desc = " + desc);
}

}  // namespace

base::Error RunHealth(std::stop_token stop, std::span<const std::string> args,
                      const Output& stdout_sink, const Output& stderr_sink, const Entry& entry) {
  FlagSet flags("health", stderr_sink);
  std::string uds_path;
  bool ready = false, live = false;
  flags.String(&uds_path, "uds-path", "", "Unix domain socket path");
  flags.Bool(&ready, "ready", false, "check that the processor is serving");
  flags.Bool(&live, "live", false, "check process liveness");
  bool version_done = false;
  if (base::Error err = ParseCommandFlags(flags, args, stdout_sink, &version_done)) return err;
  if (version_done) return {};
  ConfineCommand(entry);
  if (uds_path.empty() || ready == live) {
    return base::Error::New("-uds-path and exactly one of -ready or -live are required");
  }
  const std::string service(live ? runtime::kLiveServiceName : runtime::kReadyServiceName);
  const auto deadline = std::chrono::system_clock::now() + kHealthTimeout;

  std::unique_ptr<transport::CallClient> client;
  if (base::Error err = transport::CallClient::Dial(uds_path, runtime::kClientAuthority, deadline,
                                                    stop, &client)) {
    return err.Prefixed("connect health socket");
  }
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  const std::string request_bytes[] = {request.SerializeAsString()};
  const base::Error not_serving =
      base::Error::New("health service " + base::Quote(service) + " is not serving");

  for (;;) {
    transport::CallResult call = client->Call(kCheckMethod, {}, request_bytes, deadline, stop);
    grpc::health::v1::HealthCheckResponse response;
    if (call.status.ok() &&
        (call.messages.size() != 1 || !response.ParseFromString(call.messages[0]))) {
      call.status = {transport::StatusCode::kInternal, "the answer is not one HealthCheckResponse"};
    }
    if (!call.status.ok()) {
      return RpcError(call.status, stop.stop_requested(),
                      std::chrono::system_clock::now() >= deadline)
          .Prefixed("health check");
    }
    if (response.status() == grpc::health::v1::HealthCheckResponse::SERVING) {
      return stdout_sink("SERVING\n");
    }
    if (live) return not_serving;

    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    const auto retry_at = std::chrono::system_clock::now() + kReadyRetryInterval;
    wake.wait_until(lock, stop, std::min(retry_at, deadline), [] { return false; });
    if (stop.stop_requested() || std::chrono::system_clock::now() >= deadline) return not_serving;
  }
}

}  // namespace morv::cli
