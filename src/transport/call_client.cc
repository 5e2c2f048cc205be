/*
 * Makes gRPC calls, one at a time, over an HTTP/2 session on a Unix socket, doing all its I/O on
 * the caller's thread. Dial connects and waits for the server's SETTINGS; Call submits a request
 * and waits for its stream to close. Both wait in Pump, which moves bytes between socket and
 * session, while the nghttp2 callbacks record what arrives in settings_seen_ and current_. Call
 * resets current_ and the request body at its start, so calls on one client must not overlap. Once
 * gone_ is set it stays set, and later calls end as UNAVAILABLE.
 */
#include "transport/call_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>

namespace morv::transport {
namespace {

using namespace std::chrono_literals;

// poll cannot be woken by a stop token, so this bounds how long a stop request can go unnoticed in
// Pump.
constexpr auto kStopCheck = 50ms;
constexpr auto kRedialInterval = 100ms;

// The time left as a grpc-timeout value: whole milliseconds, rounded up, in
// at most 8 digits.
std::string GrpcTimeout(CallClient::Clock::duration left) {
  // A deadline already passed still gives "1m", and 1500.2 ms left gives "1501m". Above 99,999,999
  // ms the unit changes to seconds: 100,000,000 ms becomes "100000S".
  const int64_t ms =
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count());
  constexpr int64_t kMaxDigits = 99'999'999;
  if (ms <= kMaxDigits) return std::to_string(ms) + "m";
  return std::to_string(std::min(kMaxDigits, ms / 1000)) + "S";
}

// Waits until `until`, or less when a stop is asked for.
void SleepUntil(CallClient::Clock::time_point until, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // Nothing notifies this condition variable. The predicate is always false, so a spurious wake-up
  // goes back to waiting and only the time or the stop token ends it.
  wake.wait_until(lock, stop, until, [] { return false; });
}

}  // namespace

// The session hands this pointer back to the callbacks as user_data, so the object must stay at
// its address; Dial creates it on the heap.
CallClient::CallClient(base::UniqueFd fd, std::string authority)
    : authority_(std::move(authority)), session_(std::move(fd), Callbacks(), this) {}

CallClient::~CallClient() = default;

ClientCallbacks CallClient::Callbacks() {
  ClientCallbacks callbacks;
  callbacks.on_frame_recv = [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // An ACK only answers our own SETTINGS. The server's own frame shows that it is really
    // serving, which a successful connect does not: the kernel completes that while the connection
    // still waits in the listen backlog.
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      static_cast<CallClient*>(user_data)->settings_seen_ = true;
    }
    return 0;
  };
  callbacks.on_header = [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t name_size, const uint8_t* value, size_t value_size, uint8_t,
                           void* user_data) {
    Current& call = static_cast<CallClient*>(user_data)->current_;
    // Late frames of an earlier, abandoned call carry another stream id and must not leak into the
    // current result.
    if (frame->hd.stream_id != call.stream_id) return 0;
    const std::string_view key(reinterpret_cast<const char*>(name), name_size);
    const std::string_view text(reinterpret_cast<const char*>(value), value_size);
    // True only if the whole text is a number: "14" is accepted, while "14x" leaves a rest and
    // returns false, so Call treats such a grpc-status as absent.
    const auto number = [&text](int* out) {
      const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), *out);
      return err == std::errc() && end == text.data() + text.size();
    };
    if (key == ":status") {
      number(&call.http_status);
    } else if (key == "grpc-status") {
      call.has_grpc_status = number(&call.grpc_status);
    } else if (key == "grpc-message") {
      call.grpc_message = PercentDecode(text);
    }
    return 0;
  };
  callbacks.on_data_chunk_recv = [](nghttp2_session*, uint8_t, int32_t stream_id,
                                    const uint8_t* data, size_t size, void* user_data) {
    Current& call = static_cast<CallClient*>(user_data)->current_;
    // After a framing fault the remaining bytes of the stream are dropped. The callback still
    // returns 0, since an error here would fail the whole session and not just this call.
    if (stream_id != call.stream_id || !call.framing.ok()) return 0;
    call.framing = call.reader.Feed(std::string_view(reinterpret_cast<const char*>(data), size),
                                    [&call](std::string_view message) {
                                      call.messages.emplace_back(message);
                                      return true;
                                    });
    return 0;
  };
  callbacks.on_stream_close = [](nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                 void* user_data) {
    Current& call = static_cast<CallClient*>(user_data)->current_;
    if (stream_id == call.stream_id) {
      call.closed = true;
      call.close_code = error_code;
    }
    return 0;
  };
  return callbacks;
}

template <typename Done>
CallClient::Wait CallClient::Pump(Done done, Clock::time_point deadline,
                                  const std::stop_token& stop) {
  uint8_t buf[16 * 1024];
  for (;;) {
    // Output goes first in each round, because what was just received may have queued replies such
    // as a SETTINGS acknowledgement.
    if (!gone_ && (!session_.Serialize() || !session_.Write())) gone_ = true;
    // Tested before gone_, so an answer completed by the last bytes before the server hung up
    // still counts as done.
    if (done()) return Wait::kDone;
    if (gone_) return Wait::kGone;
    if (stop.stop_requested()) return Wait::kStopped;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Wait::kDeadline;
    // Rounded up, because 0.3 ms cut to 0 would make poll return at once and the loop spin until
    // the deadline.
    const auto slice = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<Clock::duration>(deadline - now, kStopCheck));
    pollfd p{session_.fd(), POLLIN, 0};
    // Asked for only while output is pending; a socket is nearly always writable, and poll would
    // otherwise never sleep.
    if (session_.want_write()) p.events |= POLLOUT;
    // A timeout, an interrupted poll or mere writability starts the next round, which writes. A
    // hang-up or error goes on to recv, which reports it.
    if (::poll(&p, 1, static_cast<int>(slice.count())) <= 0 ||
        (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    const ssize_t n = ::recv(session_.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      if (!session_.Receive(buf, static_cast<size_t>(n))) gone_ = true;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      gone_ = true;
    }
  }
}

base::Error CallClient::Dial(const std::string& path, std::string authority,
                             Clock::time_point deadline, std::stop_token stop,
                             std::unique_ptr<CallClient>* out) {
  for (;;) {
    std::string unreachable;  // nothing listens yet: tried again below
    if (base::UniqueFd fd = ConnectUnixClient(path, /*nonblocking=*/true, &unreachable)) {
      // Each attempt gets a new client, since gone_ is never cleared. The authority is passed
      // without a move because a later attempt needs it again.
      std::unique_ptr<CallClient> client(new CallClient(std::move(fd), authority));
      switch (client->Pump([&client] { return client->settings_seen_; }, deadline, stop)) {
        case Wait::kDone:
          *out = std::move(client);
          return {};
        case Wait::kStopped:
          return base::Error::Of(base::kErrCanceled);
        case Wait::kDeadline:
          return base::Error::Of(base::kErrDeadlineExceeded);
        case Wait::kGone:
          break;  // gone before its SETTINGS: tried again
      }
    }
    SleepUntil(std::min(Clock::now() + kRedialInterval, deadline), stop);
    if (stop.stop_requested()) return base::Error::Of(base::kErrCanceled);
    if (Clock::now() >= deadline) return base::Error::Of(base::kErrDeadlineExceeded);
  }
}

CallResult CallClient::Call(std::string_view method, std::span<const Header> metadata,
                            std::span<const std::string> requests, Clock::time_point deadline,
                            std::stop_token stop) {
  current_ = Current{};
  body_bytes_.clear();
  for (const std::string& request : requests) AppendMessage(body_bytes_, request);
  body_.Reset(body_bytes_);
  body_.End();
  // Kept in a named variable because nghttp2_nv holds pointers, which must stay valid until the
  // request is submitted.
  const std::string timeout = GrpcTimeout(deadline - Clock::now());
  std::vector<nghttp2_nv> fields = {
      HeaderField(":method", "POST"),
      HeaderField(":scheme", "http"),
      HeaderField(":path", method),
      HeaderField(":authority", authority_),
      HeaderField("content-type", "application/grpc"),
      HeaderField("te", "trailers"),
      HeaderField("grpc-timeout", timeout),
  };
  for (const auto& [key, value] : metadata) fields.push_back(HeaderField(key, value));
  const nghttp2_data_provider provider = body_.provider();
  current_.stream_id = nghttp2_submit_request(session_.get(), nullptr, fields.data(), fields.size(),
                                              &provider, this);

  CallResult result;
  // Without a submitted stream or a live connection, closed would never become true, so Pump is
  // skipped.
  const Wait wait = current_.stream_id < 0 || gone_
                        ? Wait::kGone
                        : Pump([this] { return current_.closed; }, deadline, stop);
  if (wait == Wait::kDeadline || wait == Wait::kStopped) {
    // The server is told the call is abandoned, as far as the socket takes it.
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, current_.stream_id,
                              NGHTTP2_CANCEL);
    if (!gone_ && session_.Serialize()) session_.Write();
  }
  const Current& call = current_;
  switch (wait) {
    case Wait::kDeadline:
      result.status = {StatusCode::kDeadlineExceeded, std::string(base::kErrDeadlineExceeded.text)};
      break;
    case Wait::kStopped:
      result.status = {StatusCode::kCancelled, std::string(base::kErrCanceled.text)};
      break;
    case Wait::kGone:
      result.status = {StatusCode::kUnavailable, "connection closed before the call ended"};
      break;
    case Wait::kDone:
      // The order matters. A framing fault outranks the server's status, as the messages are
      // incomplete; a grpc-status outranks the close code, as the server may reset the stream
      // after its trailers. Only without either does the close code decide.
      if (!call.framing.ok()) {
        result.status = {StatusCode::kInternal, call.framing.message};
      } else if (call.has_grpc_status) {
        result.status = {static_cast<StatusCode>(call.grpc_status), call.grpc_message};
      } else if (call.close_code == NGHTTP2_REFUSED_STREAM) {
        result.status = {StatusCode::kUnavailable, "stream refused by the server"};
      } else if (call.close_code != NGHTTP2_NO_ERROR) {
        result.status = {StatusCode::kInternal, "stream reset by the server (code " +
                                                    std::to_string(call.close_code) + ")"};
      } else {
        result.status = {StatusCode::kUnknown, "no grpc-status in the answer (HTTP status " +
                                                   std::to_string(call.http_status) + ")"};
      }
      break;
  }
  // Messages received before a failure are returned too, so a caller can get both messages and an
  // error status.
  result.messages = std::move(current_.messages);
  return result;
}

}  // namespace morv::transport
