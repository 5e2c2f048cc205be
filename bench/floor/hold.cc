/*
 * Opens a given number of streams over several nonblocking connections and services them all from
 * one poll loop on the calling thread. Each pass flushes the connections, checks whether all of
 * them count as held, then polls and reads. Reads feed nghttp2, whose callbacks only update flags,
 * counters and the error text, and the code outside the callbacks acts on these. Streams are
 * submitted once the server's SETTINGS has been read and go out with the next flush. The first
 * failure on any connection ends the whole run.
 */
#include "hold.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "base/unique_fd.h"
#include "options.h"
#include "transport/client_session.h"
#include "transport/grpc_wire.h"
#include "wire.h"

namespace morv::floor {
namespace {

using Clock = std::chrono::steady_clock;

// Envoy's default windows, as the load generator advertises them.
constexpr int32_t kWindow = 256 << 20;
constexpr size_t kMaxPendingOutput = 256 << 10;
constexpr size_t kMaxMessage = 1 << 20;

struct HeldStream {
  transport::RequestBody body;  // the framed request, or nothing (kHeaders); never an end
  transport::MessageReader reader{kMaxMessage};  // the answer
  bool answered = false;
  bool injected = false;
};

class HoldConnection {
 public:
  HoldConnection(base::UniqueFd fd, const loadgen::Request& request, HoldPhase phase, int streams)
      : request_(request),
        phase_(phase),
        streams_(streams),
        session_(std::move(fd),
                 {.on_data_chunk_recv = OnDataChunk,
                  .on_frame_recv = OnFrameRecv,
                  .on_frame_send = OnFrameSend,
                  .on_stream_close = OnStreamClose},
                 this, kWindow) {}
  HoldConnection(const HoldConnection&) = delete;
  HoldConnection& operator=(const HoldConnection&) = delete;

  int fd() const { return session_.fd(); }
  // Output can wait in the session's buffer or as frames still queued in nghttp2. Without either
  // test, poll might not ask for POLLOUT and the remainder could sit unsent.
  bool wants_write() const {
    return session_.want_write() || nghttp2_session_want_write(session_.get()) != 0;
  }
  bool held() const {
    if (phase_ == HoldPhase::kHeaders) return ping_acked_;
    // held_ is empty until OpenStreams runs; without the second test, 0 == 0 would count a
    // connection as held before it has a stream.
    return answered_ == static_cast<int>(held_.size()) && !held_.empty();
  }
  int injected() const { return injected_; }
  const std::string& error() const { return error_; }

  bool OnReadable() {
    uint8_t buf[16384];
    for (;;) {
      const ssize_t n = ::read(session_.fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return Fail(n == 0 ? "server closed the connection" : std::strerror(errno));
      // When a callback aborts the receive it has already stored its own reason, and Fail keeps
      // the first text, so this general one shows only for other errors.
      if (!session_.Receive(buf, static_cast<size_t>(n))) return Fail("HTTP/2 protocol error");
      if (!error_.empty()) return false;
    }
    // Streams are opened here rather than in the SETTINGS callback, outside
    // nghttp2's receive path.
    if (settings_received_ && held_.empty()) return OpenStreams();
    return true;
  }

  bool Flush() {
    for (;;) {
      if (!session_.Serialize(kMaxPendingOutput)) return Fail("HTTP/2 send error");
      // A PING is sent ahead of queued HEADERS, so it is submitted only once
      // the last HEADERS is out: its ACK then proves the server has read them.
      if (phase_ == HoldPhase::kHeaders && !ping_sent_ && !held_.empty() &&
          headers_sent_ == static_cast<int>(held_.size())) {
        nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr);
        ping_sent_ = true;
        // Goes round again so that the PING is serialized now and leaves with the Write below. If
        // the output cap held back some HEADERS, the counts differ and a later Flush submits it.
        continue;
      }
      break;
    }
    if (!session_.Write()) return Fail(std::strerror(errno));
    return true;
  }

 private:
  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  bool OpenStreams() {
    const uint32_t limit = nghttp2_session_get_remote_settings(
        session_.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    // nghttp2 queues requests above the limit instead of failing them, so without this test the
    // run would just wait for its timeout. With 25 streams on two connections and a limit of 10,
    // the first share is 13 and fails here.
    if (static_cast<uint32_t>(streams_) > limit) {
      return Fail("the server allows " + std::to_string(limit) +
                  " concurrent streams per connection, fewer than the " + std::to_string(streams_) +
                  " asked: use more connections");
    }
    held_.resize(streams_);  // never resized again: nghttp2 keeps pointers into it
    const std::string_view body =
        phase_ == HoldPhase::kHeaders ? std::string_view() : std::string_view(request_.frame);
    for (HeldStream& s : held_) {
      s.body.Reset(body);
      // A provider is passed even for an empty body: it makes nghttp2 send HEADERS without
      // END_STREAM, while a null one would half-close the stream at once.
      const nghttp2_data_provider provider = s.body.provider();
      if (nghttp2_submit_request(session_.get(), nullptr, request_.nv.data(), request_.nv.size(),
                                 &provider, &s) < 0) {
        return Fail("cannot open a stream");
      }
    }
    return true;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                         size_t len, void* self) {
    auto& c = *static_cast<HoldConnection*>(self);
    auto* s = static_cast<HeldStream*>(nghttp2_session_get_stream_user_data(session, id));
    // Data after the first message is ignored, so a stream adds to answered_ once and its released
    // reader is not fed again.
    if (s == nullptr || s->answered) return 0;
    const transport::Status read = s->reader.Feed(
        std::string_view(reinterpret_cast<const char*>(data), len), [s](std::string_view message) {
          s->answered = true;
          s->injected = loadgen::ClassifyResponse(reinterpret_cast<const uint8_t*>(message.data()),
                                                  message.size()) == loadgen::Reply::kInjected;
          return false;  // the answer is all a held stream reads
        });
    if (!read.ok()) {
      c.Fail("undecodable answer");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (!s->answered) return 0;
    s->reader.Release();  // held streams keep no buffers on this side
    ++c.answered_;
    c.injected_ += s->injected ? 1 : 0;
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& c = *static_cast<HoldConnection*>(self);
    const bool ack = (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        // An ACK only confirms our own settings; the server's stream limit comes in the frame
        // without that flag.
        if (!ack) c.settings_received_ = true;
        break;
      case NGHTTP2_PING:
        if (ack) c.ping_acked_ = true;
        break;
      case NGHTTP2_GOAWAY:
        c.Fail("the server sent GOAWAY");
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      default:
        break;
    }
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    // Counts HEADERS as they are serialized, perhaps before the socket takes them. That is enough
    // for the PING, which follows them in the same byte stream.
    if (frame->hd.type == NGHTTP2_HEADERS) ++static_cast<HoldConnection*>(self)->headers_sent_;
    return 0;
  }

  // Every stream is meant to stay open: an end of any is a failure.
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* self) {
    static_cast<HoldConnection*>(self)->Fail("the server ended stream " + std::to_string(id) +
                                             " (HTTP/2 error code " + std::to_string(code) + ")");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  const loadgen::Request& request_;
  const HoldPhase phase_;
  const int streams_;
  std::vector<HeldStream> held_;
  std::string error_;
  bool settings_received_ = false;
  bool ping_sent_ = false;
  bool ping_acked_ = false;
  int headers_sent_ = 0;
  int answered_ = 0;
  int injected_ = 0;
  transport::ClientSession session_;  // last: gone before the streams its callbacks write
};

}  // namespace

bool HoldStreams(const HoldOptions& options, int stop_fd,
                 const std::function<void(const HoldReport&)>& on_held, std::string* error) {
  // Also guarantees every connection a share of at least one stream, which held() and OnReadable
  // rely on.
  if (options.streams < 1 || options.connections < 1 || options.connections > options.streams) {
    *error = "want at least one stream per connection";
    return false;
  }
  loadgen::Options request_options;
  request_options.uds = options.uds;
  // Declared before the connections, which keep references to its requests, so it is destroyed
  // after them.
  const loadgen::Requests requests(request_options);

  std::vector<std::unique_ptr<HoldConnection>> connections;
  for (int i = 0; i < options.connections; ++i) {
    base::UniqueFd fd = transport::ConnectUnixClient(options.uds, /*nonblocking=*/true, error);
    if (!fd) return false;
    // The first connections take the remainder: 10 streams over 4 connections give 3, 3, 2 and 2.
    const int share =
        options.streams / options.connections + (i < options.streams % options.connections ? 1 : 0);
    connections.push_back(std::make_unique<HoldConnection>(
        std::move(fd), requests.of(loadgen::Kind::kOk), options.phase, share));
  }

  // Taken after all sockets are connected, so neither the reported seconds nor the timeout
  // includes connecting.
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(options.timeout));
  bool held = false;
  std::vector<pollfd> fds(connections.size() + 1);
  for (;;) {
    // Flushing comes before poll so that streams submitted by the last read go out, and
    // wants_write() then reflects only what is left over.
    for (auto& c : connections) {
      if (!c->Flush()) {
        *error = c->error();
        return false;
      }
    }
    if (!held && std::all_of(connections.begin(), connections.end(),
                             [](const auto& c) { return c->held(); })) {
      held = true;
      HoldReport report{.streams = options.streams,
                        .seconds = std::chrono::duration<double>(Clock::now() - start).count()};
      for (const auto& c : connections) report.injected += c->injected();
      // Runs once, on this thread: no connection is serviced until it returns. It may signal
      // stop_fd itself, which the poll below then sees.
      on_held(report);
    }
    // Once everything is held there is no deadline, and poll waits for a socket or the stop signal
    // alone.
    int wait_ms = -1;
    if (!held) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        *error = "timed out before every stream was held";
        return false;
      }
      // The cast truncates, so one is added: with 5.7 ms left, waiting 6 wakes past the deadline,
      // where 5 would wake short of it.
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    for (size_t i = 0; i < connections.size(); ++i) {
      fds[i] = {connections[i]->fd(),
                static_cast<short>(POLLIN | (connections[i]->wants_write() ? POLLOUT : 0)), 0};
    }
    fds.back() = {stop_fd, POLLIN, 0};
    // After an interrupted poll the revents are still the zeros set above, so the pass handles
    // nothing and the loop starts over.
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    // Looked at before the connections, so a stop that coincides with a server closing them still
    // counts as success. Returning destroys the connections and with them the streams.
    if (fds.back().revents != 0) {
      if (!held) *error = "stopped before every stream was held";
      return held;
    }
    for (size_t i = 0; i < connections.size(); ++i) {
      // Hang-ups and errors also go through a read, which yields the end of file or errno to
      // report. POLLOUT needs no branch, as the next pass flushes every connection.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !connections[i]->OnReadable()) {
        *error = connections[i]->error();
        return false;
      }
    }
  }
}

}  // namespace morv::floor
