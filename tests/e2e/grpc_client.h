// gRPC C++ client helpers for end-to-end tests: one ext_proc exchange made
// the way Envoy makes it, and a health Check.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace morv::e2e {

std::shared_ptr<grpc::Channel> UnixChannel(const std::string& socket_path);

using MetadataList = std::vector<std::pair<std::string, std::string>>;

// The four routing entries for a binding created by ConfigJson.
MetadataList BindingMetadata(const std::string& id);

// Process's full method name, for clients that open the stream themselves.
inline constexpr const char* kProcessMethod =
    "/envoy.service.ext_proc.v3.ExternalProcessor/Process";
// A serialized request-headers message with only the :path, for such clients.
std::string RequestHeadersMessage(const std::string& path);

struct Exchange {
  bool got_response = false;
  envoy::service::ext_proc::v3::ProcessingResponse response;
  grpc::Status status;
};

// Opens a Process stream with the metadata, sends one request-headers message
// with the :path, reads one response, half-closes and waits for the status.
Exchange ProcessOnce(grpc::Channel& channel, const MetadataList& metadata, const std::string& path);

// The header value set by an injection response, or "" when none.
std::string InjectedValue(const envoy::service::ext_proc::v3::ProcessingResponse& response);
// The immediate HTTP status of a refusal, or 0 when none.
int ImmediateStatus(const envoy::service::ext_proc::v3::ProcessingResponse& response);

// Health Check of a service name; the status code and serving status.
struct HealthAnswer {
  grpc::Status status;
  int serving_status = 0;
};
HealthAnswer HealthCheck(grpc::Channel& channel, const std::string& service);

// A channel with a connection of its own: channels made by UnixChannel to
// the same socket may share one connection.
std::shared_ptr<grpc::Channel> PrivateUnixChannel(const std::string& socket_path);

// Like ProcessOnce with every request header given (":path" included); when
// hold_after_answer is set, the stream stays open that long after the answer
// was read before the client half-closes it.
Exchange ProcessHeaders(grpc::Channel& channel, const MetadataList& metadata,
                        const MetadataList& headers,
                        std::chrono::milliseconds hold_after_answer = std::chrono::milliseconds(0));

// One comparable text for an exchange: the injected header value, "HTTP <code>"
// for an immediate response, or "gRPC <code>: <message>" when no answer came.
std::string Answer(const Exchange& exchange);

// An asynchronous ext_proc stream a test holds open, with its context.
struct OpenStream {
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<envoy::service::ext_proc::v3::ProcessingRequest,
                                                envoy::service::ext_proc::v3::ProcessingResponse>>
      stream;
};

}  // namespace morv::e2e
