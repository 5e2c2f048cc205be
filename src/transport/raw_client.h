// RawClient: an HTTP/2 client on nghttp2 for tests and benchmarks, for the
// frame layouts and stream endings a gRPC library will not produce on demand
// (a message in 1-byte DATA frames, two messages in one frame, half-close
// followed by RST_STREAM, thousands of streams on one connection).
//
// Blocking socket, one thread; not thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "base/unique_fd.h"
#include "transport/client_session.h"

namespace morv::transport {

class RawClient {
 public:
  struct Response {
    std::map<std::string, std::string> headers;   // the first HEADERS
    std::map<std::string, std::string> trailers;  // the second, or the trailers-only one
    std::string body;                             // DATA bytes, framing included
    bool sent = false;  // its HEADERS went out (else nghttp2 held them back)
    bool closed = false;
    uint32_t close_code = 0;  // the stream's error code when closed
  };

  // Connects to a Unix socket path; null on failure. `huge_windows` grants the
  // server 2 GiB flow-control windows (for a client that stops reading).
  static std::unique_ptr<RawClient> Connect(const std::string& path, bool huge_windows = false);

  // Opens a stream: HEADERS for a POST to `path`, without END_STREAM.
  int32_t Open(const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& extra_headers = {},
               const std::string& method = "POST",
               const std::string& content_type = "application/grpc");
  // Queues body bytes cut into DATA frames of at most frame_bytes each.
  void Send(int32_t stream_id, const std::string& bytes, size_t frame_bytes = 16384,
            bool end_stream = false);
  void HalfClose(int32_t stream_id) { Send(stream_id, "", 1, true); }
  void Reset(int32_t stream_id, uint32_t code = NGHTTP2_CANCEL);
  // Queues a PING, a frame that leaves every stream as it is.
  void Ping();
  // Writes in pieces of at most `bytes` with a pause between them, so that
  // the server reads frames cut at any byte; 0 writes each batch at once.
  void set_write_piece(size_t bytes) { write_piece_ = bytes; }

  // Writes what is queued, then reads until `done` holds or the timeout
  // passes; returns done(). `done` is checked at least every 5 ms.
  bool Pump(const std::function<bool()>& done,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Only writes what is queued.
  void FlushWrites();

  const Response& response(int32_t stream_id) { return responses_[stream_id]; }
  // Drops what is kept of a closed stream.
  void Forget(int32_t stream_id) {
    responses_.erase(stream_id);
    outgoing_.erase(stream_id);
  }
  bool goaway_received() const { return !goaway_last_stream_ids_.empty(); }
  // The last stream id of every GOAWAY received, in order.
  const std::vector<int32_t>& goaway_last_stream_ids() const { return goaway_last_stream_ids_; }
  // Waits until the server has sent bytes, without reading them: the client
  // has not seen them yet. False when none came within the timeout.
  bool WaitUnread(std::chrono::milliseconds timeout);
  bool disconnected() const { return disconnected_; }

  // A length-prefixed gRPC message.
  static std::string Frame(const std::string& payload, bool compressed = false);

 private:
  struct Outgoing {
    std::string bytes;  // every body byte given so far
    RequestBody body;   // reads them out of `bytes`
  };

  RawClient(base::UniqueFd fd, bool huge_windows);
  static ClientCallbacks Callbacks();

  std::map<int32_t, Response> responses_;
  std::map<int32_t, std::unique_ptr<Outgoing>> outgoing_;
  std::vector<int32_t> goaway_last_stream_ids_;
  bool disconnected_ = false;
  size_t write_piece_ = 0;
  ClientSession session_;  // last: gone before the members its callbacks write
};

}  // namespace morv::transport
