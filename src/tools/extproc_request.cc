// morv-extproc-request: sends one ext_proc request to a running processor the
// way Envoy does and prints the decision. A diagnostic for operators: the
// injected credential is never printed, only its length and a short SHA-256
// prefix to compare with the envelope's value.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "base/quote.h"
#include "cli/flags.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "extproc/metadata_keys.h"
#include "extproc/process_call.h"
#include "runtime/uds.h"
#include "transport/call_client.h"

namespace {

namespace extproc = envoy::service::ext_proc::v3;

// Only the first 6 of the 32 digest bytes are used, which gives 12 hex digits. The %02x keeps a
// leading zero (byte 0x0a becomes "0a"), and b has room for two digits and the NUL.
std::string ShortDigest(const std::string& value) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
  std::string hex;
  for (int i = 0; i < 6; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// The credential part of a header value: what follows the scheme, if any.
std::string CredentialPart(const std::string& value) {
  // The cut is at the first blank: "Bearer abc" gives "abc", "abc" stays whole, and "Basic a b"
  // gives "a b".
  size_t blank = value.find(' ');
  return blank == std::string::npos ? value : value.substr(blank + 1);
}

// An immediate response means the processor refused the request, and it carries no header changes.
// Otherwise the changes are read from the request-headers answer; protobuf getters give empty
// defaults for unset parts, so an answer that changes nothing prints just an empty removed list.
void Describe(const extproc::ProcessingResponse& response) {
  if (response.has_immediate_response()) {
    std::printf("refused: HTTP %d (details %s)\n", response.immediate_response().status().code(),
                morv::base::Quote(response.immediate_response().details()).c_str());
    return;
  }
  const auto& mutation = response.request_headers().response().header_mutation();
  for (const auto& set : mutation.set_headers()) {
    const std::string& value = set.header().raw_value();
    const std::string credential = CredentialPart(value);
    // The sizes differ only when CredentialPart found a blank. For "Bearer abc" they are 10 and 3,
    // so the scheme is the first 10 - 3 - 1 = 6 characters, "Bearer", with its blank put back.
    std::string scheme = value.size() > credential.size()
                             ? value.substr(0, value.size() - credential.size() - 1) + " "
                             : "";
    std::printf("injected: %s: %s<credential: %zu bytes, sha256 %s...>\n",
                set.header().key().c_str(), scheme.c_str(), credential.size(),
                ShortDigest(credential).c_str());
  }
  std::string removed;
  for (const auto& name : mutation.remove_headers())
    removed += (removed.empty() ? "" : ", ") + name;
  std::printf("removed: %s\n", removed.c_str());
}

}  // namespace

// Exits with 0 whenever a decision was received, a refusal included, and with 1 for bad flags or
// when no answer came.
int main(int argc, char** argv) {
  const morv::cli::Output err = morv::cli::FdOutput(STDERR_FILENO, "/dev/stderr");
  morv::cli::FlagSet flags("morv-extproc-request", err);
  std::string uds, binding, service, ns, partition, path;
  flags.String(&uds, "uds-path", "", "Unix domain socket path of the processor");
  flags.String(&binding, "binding", "", "x-morv-auth-binding metadata");
  flags.String(&service, "service", "", "x-morv-auth-service metadata");
  flags.String(&ns, "namespace", "default", "x-morv-auth-namespace metadata");
  flags.String(&partition, "partition", "default", "x-morv-auth-partition metadata");
  flags.String(&path, "path", "/", "request :path");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (morv::base::Error e = flags.Parse(args)) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  if (uds.empty()) {
    std::fprintf(stderr, "-uds-path is required\n");
    return 1;
  }

  // One five-second limit covers connecting and the call together: if Dial takes two seconds, the
  // call has three left.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
  std::unique_ptr<morv::transport::CallClient> client;
  // Dial keeps retrying until the deadline, so a processor that is still starting is waited for.
  // The empty stop token never asks for a stop.
  if (morv::base::Error e = morv::transport::CallClient::Dial(uds, morv::runtime::kClientAuthority,
                                                              deadline, {}, &client)) {
    std::fprintf(stderr, "no answer: connect %s: %s\n", morv::base::Quote(uds).c_str(),
                 e.text().c_str());
    return 1;
  }
  // The binding keys travel as gRPC metadata of the stream, not among the request headers inside
  // the message. All four are sent even when a flag was left out, so a missing -binding arrives as
  // an empty value.
  const morv::transport::CallClient::Header metadata[] = {
      {std::string(morv::extproc::kBindingKey), binding},
      {std::string(morv::extproc::kServiceKey), service},
      {std::string(morv::extproc::kNamespaceKey), ns},
      {std::string(morv::extproc::kPartitionKey), partition},
  };

  extproc::ProcessingRequest request;
  auto* headers = request.mutable_request_headers()->mutable_headers();
  // Of the described HTTP request only the path can be chosen by a flag. Values go into raw_value,
  // the same field Describe reads from the answer.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {":method", "GET"}, {":path", path}, {":authority", "upstream.example"}}) {
    auto* h = headers->add_headers();
    h->set_key(key);
    h->set_raw_value(value);
  }
  // As Envoy does: the request headers, then the end of the stream once
  // they are answered (here sent at once; the processor answers either way).
  const std::string requests[] = {request.SerializeAsString()};
  const morv::transport::CallResult call =
      client->Call(morv::extproc::kProcessMethod, metadata, requests, deadline, {});
  extproc::ProcessingResponse response;
  // The message is looked at before the status: a decision that arrived counts even if the call
  // then ended with an error.
  if (call.messages.empty() || !response.ParseFromString(call.messages[0])) {
    std::fprintf(stderr, "no answer: rpc error: code = %d desc = %s\n",
                 static_cast<int>(call.status.code), call.status.message.c_str());
    return 1;
  }
  Describe(response);
  return 0;
}
