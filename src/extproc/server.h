// The ext_proc service (envoy.service.ext_proc.v3.ExternalProcessor/Process):
// one request-headers exchange per stream, answered with a header mutation
// that swaps the client's credential headers for the binding's, or with an
// immediate 400, 403 or 503. Exactly one "credential_injection" event is
// logged per answer.
//
// Which credential is injected is decided by four gRPC metadata entries of
// the stream, never by the HTTP request itself.
//
// A Server is immutable after construction and serves any number of calls at
// once; it takes no locks. The store it reads must be safe for concurrent
// calls. Each call's handler is driven by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "log/logger.h"
#include "transport/call.h"

namespace morv::extproc {

// The one operation the handler needs of the credential store.
class CredentialReader {
 public:
  virtual ~CredentialReader() = default;
  // The header to inject for the binding and destination; on failure an
  // error of kind ErrBinding, ErrUnavailable or ErrExpired (its text is
  // neither logged nor sent). Called from every call at once.
  virtual Error Header(std::string_view binding_id, const Identity& destination,
                       std::string* name, std::string* value) const = 0;
};

// An optional second capability of a store, used only to decide whether a
// binding ID from the metadata may be written to the log.
class BindingLister {
 public:
  virtual ~BindingLister() = default;
  // True when the ID names a configured binding. Called from every call at once.
  virtual bool HasBinding(std::string_view binding_id) const = 0;
};

inline constexpr std::string_view kProcessMethod =
    "/envoy.service.ext_proc.v3.ExternalProcessor/Process";

// The metadata keys naming the binding and the destination identity.
inline constexpr std::string_view kBindingKey = "x-morv-auth-binding";
inline constexpr std::string_view kServiceKey = "x-morv-auth-service";
inline constexpr std::string_view kNamespaceKey = "x-morv-auth-namespace";
inline constexpr std::string_view kPartitionKey = "x-morv-auth-partition";

class Server {
 public:
  // The handler of one Process call (register it for kProcessMethod). It
  // refers to this server, which must outlive it.
  std::unique_ptr<transport::CallHandler> Process(transport::ServerCall& call) const;

  // The serialized ProcessingResponse for one request-headers message (whose
  // HttpHeaders may be null), after logging the decision. Never fails.
  std::string handleRequestHeaders(
      const transport::Metadata& metadata,
      const envoy::service::ext_proc::v3::HttpHeaders* headers) const;

 private:
  friend Server NewServer(const CredentialReader* store, const Logger* logger);
  Server(const CredentialReader* store, const Logger* logger);

  // The ID when it is trusted and the store knows it, else "unknown", so that
  // arbitrary text sent as a binding ID stays out of the log.
  std::string_view loggableBindingID(std::string_view binding_id, bool trusted) const;
  void log(std::string_view binding_id, std::string_view outcome, std::string_view reason) const;

  const CredentialReader* store_;  // null: every lookup is unavailable
  const BindingLister* lister_;    // the store's HasBinding, when it offers one
  const Logger* logger_;
};

// A server reading `store` (may be null: requests that pass the query guard
// with valid metadata then get 503) and logging to `logger` (null: the
// process default logger). Neither is owned; both must outlive the server.
Server NewServer(const CredentialReader* store, const Logger* logger);

// The binding ID and destination named by the metadata. Trusted only when
// each of the four keys holds exactly one value (which may be empty); the
// outputs are written only then. Nothing is trimmed or validated here.
bool trustedBinding(const transport::Metadata& metadata, std::string_view* binding_id,
                    Identity* destination);

// The value of a lower-case key holding exactly one value.
bool singleMetadata(const transport::Metadata& metadata, std::string_view key,
                    std::string_view* value);

}  // namespace morv::extproc
