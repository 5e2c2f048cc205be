// The client side of HTTP/2 on nghttp2, as far as the project's clients have
// it in common: the tests' RawClient (transport/raw_client.h), the load
// generator and the stream holder of bench/. Each keeps its own streams, its
// own nghttp2 callbacks and its own way of reading the socket (blocking with
// a deadline, or as many reads per wake-up as its event loop allows); they
// share the connect, the session and its preface, the output buffer and the
// request body source. gRPC framing itself is in transport/grpc_wire.h.
//
// Not thread-safe: one thread owns a session and the bodies of its streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nghttp2/nghttp2.h>

#include "base/unique_fd.h"

namespace morv::transport {

// A stream socket connected to the Unix socket at `path`, then made
// non-blocking if asked. An invalid descriptor and *error ("connect PATH:
// reason") on failure.
base::UniqueFd ConnectUnixClient(const std::string& path, bool nonblocking, std::string* error);

// A header field pointing at name and value. nghttp2 copies them when the
// request is submitted, unless the NO_COPY flags say they stay put until the
// stream is done with them.
inline nghttp2_nv HeaderField(std::string_view name, std::string_view value,
                              uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          flags};
}

// The callbacks a client wants from its session; null ones are left unset.
// Each is handed the user data given to ClientSession.
struct ClientCallbacks {
  nghttp2_on_header_callback on_header = nullptr;
  nghttp2_on_data_chunk_recv_callback on_data_chunk_recv = nullptr;
  nghttp2_on_frame_recv_callback on_frame_recv = nullptr;
  nghttp2_on_frame_send_callback on_frame_send = nullptr;
  nghttp2_on_stream_close_callback on_stream_close = nullptr;
};

// An nghttp2 client session over a connected socket, with its output
// buffer. Frames are serialized into one buffer and written in as few sends
// as the socket allows, as a proxy batches its writes.
class ClientSession {
 public:
  // Starts the session and queues its preface: SETTINGS without server push
  // and, when `window` is given, with it as every stream's initial
  // flow-control window. A window above the default raises the connection's
  // as well (a client that never holds the server's answers back); 0 holds
  // back the body of every answer.
  ClientSession(base::UniqueFd fd, const ClientCallbacks& callbacks, void* user_data,
                std::optional<int32_t> window = std::nullopt);
  ~ClientSession() { Close(); }
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  nghttp2_session* get() const { return session_; }
  int fd() const { return fd_.get(); }
  // False once closed.
  bool open() const { return session_ != nullptr; }
  // Output is waiting for the socket.
  bool want_write() const { return out_.size() > out_off_; }

  // Appends the frames the session has to send to the output, while fewer
  // than `max_pending` bytes wait there. False on a session error.
  bool Serialize(size_t max_pending = std::numeric_limits<size_t>::max());
  // Writes the waiting output, at most `max_bytes` of it, as far as the
  // socket takes it (a non-blocking socket may take less). False when the
  // socket fails.
  bool Write(size_t max_bytes = std::numeric_limits<size_t>::max());
  // Hands bytes read from the socket to the session, which runs the
  // callbacks. False on a protocol error.
  bool Receive(const uint8_t* data, size_t size) {
    return nghttp2_session_mem_recv(session_, data, size) >= 0;
  }
  // Drops the session and closes the socket, without a word to the server.
  void Close();

 private:
  base::UniqueFd fd_;
  nghttp2_session* session_ = nullptr;
  std::string out_;  // keeps its capacity from one write to the next
  size_t out_off_ = 0;
};

// The body of one request stream, as its nghttp2 data source. The bytes it
// has been given go out in DATA frames of at most max_frame bytes; once all
// are out, the stream waits (NGHTTP2_ERR_DEFERRED) until Resume follows more
// bytes or the end. The end is END_STREAM on the last bytes, or on an empty
// DATA frame when they had all gone. The bytes are not copied: they must stay
// valid while the stream may read them.
class RequestBody {
 public:
  // From the start again: these bytes, no end, no cap on the frame size.
  void Reset(std::string_view bytes) {
    bytes_ = bytes;
    taken_ = 0;
    max_frame_ = std::numeric_limits<size_t>::max();
    end_ = deferred_ = false;
  }
  // The whole body so far: what went out is its start, wherever it now is.
  void Extend(std::string_view bytes) { bytes_ = bytes; }
  void set_max_frame(size_t bytes) { max_frame_ = bytes; }
  // Ends the body once its bytes are out.
  void End() { end_ = true; }
  bool ended() const { return end_; }
  // Wakes the stream if it waits for what Extend or End just gave it.
  void Resume(nghttp2_session* session, int32_t stream_id) {
    if (deferred_) {
      deferred_ = false;
      nghttp2_session_resume_data(session, stream_id);
    }
  }

  // The data provider to submit the stream with. The body must not move
  // until the stream is closed.
  nghttp2_data_provider provider() {
    nghttp2_data_provider p;
    p.source.ptr = this;
    p.read_callback = Read;
    return p;
  }

 private:
  static ssize_t Read(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                      nghttp2_data_source* source, void*);

  std::string_view bytes_;
  size_t taken_ = 0;
  size_t max_frame_ = std::numeric_limits<size_t>::max();
  bool end_ = false;
  bool deferred_ = false;
};

}  // namespace morv::transport
