/*
 * Makes blocking gRPC calls to a server on a Unix socket and reduces the answers to values a test
 * can compare. ProcessHeaders carries out one exchange on a bidirectional stream and ProcessOnce
 * delegates to it, while HealthCheck makes a unary call. Answer turns the resulting Exchange into
 * text through ImmediateStatus and InjectedValue. Nothing is kept between calls, so the caller's
 * channel must outlive each one.
 */
#include "grpc_client.h"

#include <chrono>
#include <thread>

#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"

namespace morv::e2e {

namespace extproc = envoy::service::ext_proc::v3;

namespace {
// An absolute time, so it bounds the whole call, hold_after_answer included.
std::chrono::system_clock::time_point Deadline() {
  return std::chrono::system_clock::now() + std::chrono::seconds(10);
}
}  // namespace

std::shared_ptr<grpc::Channel> UnixChannel(const std::string& socket_path) {
  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "morv-auth-processor");
  return grpc::CreateCustomChannel("unix:" + socket_path, grpc::InsecureChannelCredentials(), args);
}

MetadataList BindingMetadata(const std::string& id) {
  return {{"x-morv-auth-binding", id},
          {"x-morv-auth-service", "svc-" + id},
          {"x-morv-auth-namespace", "default"},
          {"x-morv-auth-partition", "default"}};
}

Exchange ProcessOnce(grpc::Channel& channel, const MetadataList& metadata,
                     const std::string& path) {
  return ProcessHeaders(channel, metadata, {{":path", path}, {":method", "GET"}});
}

std::string InjectedValue(const extproc::ProcessingResponse& response) {
  if (!response.has_request_headers()) return "";
  const auto& mutation = response.request_headers().response().header_mutation();
  // Exactly one set header counts as an injection; zero or several give "".
  if (mutation.set_headers_size() != 1) return "";
  return mutation.set_headers(0).header().raw_value();
}

int ImmediateStatus(const extproc::ProcessingResponse& response) {
  if (!response.has_immediate_response()) return 0;
  return response.immediate_response().status().code();
}

HealthAnswer HealthCheck(grpc::Channel& channel, const std::string& service) {
  // The no-op deleter makes this shared_ptr non-owning, as the caller keeps the channel.
  auto stub = grpc::health::v1::Health::NewStub(
      std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  grpc::health::v1::HealthCheckResponse response;
  HealthAnswer answer;
  answer.status = stub->Check(&context, request, &response);
  // After a failed call the response is still at its default and this is 0, so look at status
  // first.
  answer.serving_status = response.status();
  return answer;
}

std::shared_ptr<grpc::Channel> PrivateUnixChannel(const std::string& socket_path) {
  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "morv-auth-processor");
  // Channels with equal target and arguments can share a connection through gRPC's global
  // subchannel pool; a local pool prevents that.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + socket_path, grpc::InsecureChannelCredentials(), args);
}

Exchange ProcessHeaders(grpc::Channel& channel, const MetadataList& metadata,
                        const MetadataList& headers, std::chrono::milliseconds hold_after_answer) {
  auto stub = extproc::ExternalProcessor::NewStub(
      std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  // Metadata must be in the context before Process starts the call.
  for (const auto& [k, v] : metadata) context.AddMetadata(k, v);
  auto stream = stub->Process(&context);

  extproc::ProcessingRequest request;
  auto* map = request.mutable_request_headers()->mutable_headers();
  for (const auto& [k, v] : headers) {
    auto* h = map->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  Exchange result;
  // A failed Write shows up below: Read returns false and Finish gives the reason.
  stream->Write(request);
  result.got_response = stream->Read(&result.response);
  if (hold_after_answer.count() > 0) std::this_thread::sleep_for(hold_after_answer);
  // The half-close tells the server that no more requests follow; Finish then blocks until the
  // status arrives or the deadline passes.
  stream->WritesDone();
  result.status = stream->Finish();
  return result;
}

std::string RequestHeadersMessage(const std::string& path) {
  extproc::ProcessingRequest request;
  auto* header = request.mutable_request_headers()->mutable_headers()->add_headers();
  header->set_key(":path");
  header->set_raw_value(path);
  // Bare protobuf bytes without gRPC's message prefix; memory_test.cc adds it with
  // RawClient::Frame.
  return request.SerializeAsString();
}

std::string Answer(const Exchange& exchange) {
  // Tested first, so a stream that ends OK without an answer gives "gRPC 0: " and not "".
  if (!exchange.got_response) {
    return "gRPC " + std::to_string(exchange.status.error_code()) + ": " +
           exchange.status.error_message();
  }
  if (int code = ImmediateStatus(exchange.response); code != 0) {
    return "HTTP " + std::to_string(code);
  }
  return InjectedValue(exchange.response);
}

}  // namespace morv::e2e
