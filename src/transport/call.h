// The contract between the gRPC transport and the services it serves.
//
// A service registers a factory per full method name ("/pkg.Service/Method").
// For each incoming call the transport creates one CallHandler and drives it
// with events, all on the one event-loop thread that owns the call's
// connection: OnMessage for each complete request message (serialized bytes),
// OnHalfClose when the client ends its side, OnCancel when the client resets
// the stream or the connection goes away. A handler answers through its
// ServerCall: Send queues a serialized response message, Finish ends the call
// with a status (trailers). After Finish, or after OnCancel, the transport
// delivers no further events and Send/Finish are ignored. The ServerCall
// stays valid until the handler is destroyed by the transport.
//
// When the transport itself ends a call (a framing fault such as an
// oversized message, or a forced stop), the handler gets OnCancel. An
// exception escaping a handler step never leaves the transport: the call is
// ended with INTERNAL (RecoveryInterceptor, when installed, reports it first).
// Handlers never run concurrently with themselves, and need no locking for
// their own state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morv::transport {

// gRPC status codes used by this system.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
};

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;
  bool ok() const { return code == StatusCode::kOk; }
};

// Incoming metadata: lower-cased keys, every value of a key in arrival order.
class Metadata {
 public:
  void Add(std::string key, std::string value) {
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // Number of values under the (lower-case) key; the first one in *value.
  size_t Find(std::string_view key, std::string_view* value) const {
    size_t n = 0;
    for (const auto& [k, v] : entries_) {
      if (k == key) {
        if (n++ == 0 && value != nullptr) *value = v;
      }
    }
    return n;
  }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

class ServerCall {
 public:
  virtual ~ServerCall() = default;
  virtual const std::string& method() const = 0;
  virtual const Metadata& metadata() const = 0;
  // Queues one serialized response message.
  virtual void Send(std::string message) = 0;
  // Ends the call with this status. The first Finish wins.
  virtual void Finish(Status status) = 0;
  // Runs fn on the call's loop thread after the delay, unless the call has
  // ended by then. For periodic work, re-arm from inside fn.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

class CallHandler {
 public:
  virtual ~CallHandler() = default;
  virtual void OnMessage(std::string_view message) = 0;
  virtual void OnHalfClose() = 0;
  virtual void OnCancel() = 0;
};

// Creates the handler of one call; the call outlives the handler.
using HandlerFactory = std::function<std::unique_ptr<CallHandler>(ServerCall& call)>;

// Wraps the making of one streaming call's handler, as a gRPC stream
// interceptor wraps a stream handler. It may give `next` its own ServerCall
// (to see the handler's Send/Finish/After) and return its own CallHandler (to
// see the transport's events); what it makes must not outlive the handler it
// returns, and must forward every event it does not consume.
using StreamInterceptor =
    std::function<std::unique_ptr<CallHandler>(ServerCall& call, const HandlerFactory& next)>;

}  // namespace morv::transport
