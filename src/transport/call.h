// The contract between the gRPC transport and the services it serves.
//
// A service registers a factory per full method name ("/pkg.Service/Method").
// For each incoming call the transport creates one CallHandler and drives it
// with events, all on the one event-loop thread that owns the call's
// connection: OnMessage for each complete request message (serialized bytes),
// OnHalfClose when the client ends its side, OnCancel when the client resets
// the stream or the connection goes away. A handler answers through its
// ServerCall: Send queues a serialized response message (SendShared one whose
// bytes it shares instead of handing them over), Finish ends the call with a
// status (trailers). After Finish, or after OnCancel, the transport
// delivers no further events and Send/Finish are ignored. The ServerCall
// stays valid until the handler is destroyed by the transport.
//
// A graceful stop waits for every open call to end. OnStopping tells a call
// once that the stop has begun on its connection (or, for a call opened
// after that, right after its handler is made): a call that would otherwise
// never end by itself, such as a health watch, ends itself then; the default
// does nothing, and the call is served to its end.
//
// When the transport itself ends a call, it sends the status and the handler
// gets OnCancel: to the handler this is a receive failure that is not a
// clean end, and its own Finish no longer counts. The transport ends a call
// for a framing fault (an oversized message: RESOURCE_EXHAUSTED), a passed
// deadline (the request's grpc-timeout: DEADLINE_EXCEEDED; what was sent
// stays sent), an exhausted message budget (an unfinished message on a
// connection or process holding too many bytes: RESOURCE_EXHAUSTED, see
// message_budget.h), or a forced stop. An exception escaping a handler step
// never leaves the transport: the call is ended with INTERNAL
// (RecoveryInterceptor, when installed, reports it first); one in the
// transport's own work ends that stream, or its connection, never the
// process. Handlers never run concurrently with themselves, and need no
// locking for their own state.
#pragma once

#include <chrono>
#include <cstdint>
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
// All keys and values share one buffer, so a call's metadata costs two
// allocations however many entries it has. Views handed out stay valid until
// the next Add.
class Metadata {
 public:
  void Add(std::string_view key, std::string_view value) {
    if (entries_.empty()) entries_.reserve(kTypicalEntries);
    entries_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(key.size()),
                        static_cast<uint32_t>(value.size())});
    text_.append(key).append(value);
  }
  // Number of values under the (lower-case) key; the first one in *value.
  size_t Find(std::string_view key, std::string_view* value) const {
    size_t n = 0;
    for (const Entry& e : entries_) {
      if (this->key(e) == key) {
        if (n++ == 0 && value != nullptr) *value = this->value(e);
      }
    }
    return n;
  }
  bool empty() const { return entries_.empty(); }
  // Removes every entry and keeps the buffers, for reuse.
  void Clear() noexcept {
    text_.clear();
    entries_.clear();
  }
  size_t capacity_bytes() const { return text_.capacity() + entries_.capacity() * sizeof(Entry); }
  // Calls fn(key, value) for each entry in arrival order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const Entry& e : entries_) fn(key(e), value(e));
  }

 private:
  // A proxy's call carries a handful of entries (the binding keys among them).
  static constexpr size_t kTypicalEntries = 8;
  // 32-bit offsets: a call's header list is bounded far below 4 GiB (16 KiB
  // by the transport).
  struct Entry {
    uint32_t at;  // the key starts here in text_; the value follows it
    uint32_t key_size;
    uint32_t value_size;
  };
  std::string_view key(const Entry& e) const {
    return std::string_view(text_).substr(e.at, e.key_size);
  }
  std::string_view value(const Entry& e) const {
    return std::string_view(text_).substr(e.at + e.key_size, e.value_size);
  }

  std::string text_;
  std::vector<Entry> entries_;
};

// A serialized response message whose bytes the sender keeps: they stay valid
// and unchanged while `owner` is held (null: they outlive the call anyway).
// The transport holds it only until it has taken the bytes, and neither
// copies nor wipes them meanwhile.
struct SharedMessage {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

class ServerCall {
 public:
  virtual ~ServerCall() = default;
  virtual const std::string& method() const = 0;
  virtual const Metadata& metadata() const = 0;
  // Queues one serialized response message.
  virtual void Send(std::string message) = 0;
  // Queues one serialized response message without a copy of its own.
  virtual void SendShared(SharedMessage message) = 0;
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
  // A graceful stop has begun (see above); events may still follow.
  virtual void OnStopping() {}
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
