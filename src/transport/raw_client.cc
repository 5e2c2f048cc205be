/*
 * Queues HTTP/2 frames in an nghttp2 session and moves bytes over a blocking Unix socket. Opening,
 * sending, resetting and pinging only queue; the frames wait there until FlushWrites or Pump runs.
 * The session's callbacks file what arrives in responses_ by stream id, where a caller's `done`
 * condition can look. Once disconnected_ is set it stays set, and both loops stop.
 */
#include "transport/raw_client.h"

#include <poll.h>

#include <algorithm>
#include <thread>

#include "transport/grpc_wire.h"

namespace morv::transport {

namespace {

std::string Text(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

std::unique_ptr<RawClient> RawClient::Connect(const std::string& path, bool huge_windows) {
  std::string error;
  base::UniqueFd fd = ConnectUnixClient(path, /*nonblocking=*/false, &error);
  if (!fd) return nullptr;
  std::unique_ptr<RawClient> client(new RawClient(std::move(fd), huge_windows));
  client->FlushWrites();
  return client;
}

RawClient::RawClient(base::UniqueFd fd, bool huge_windows)
    : session_(std::move(fd), Callbacks(), this, huge_windows ? NGHTTP2_MAX_WINDOW_SIZE : 0) {}

ClientCallbacks RawClient::Callbacks() {
  ClientCallbacks cb;
  cb.on_header = [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                    size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<RawClient*>(user);
    Response& r = self->responses_[frame->hd.stream_id];
    // A stream's first HEADERS counts as the response even when it also ends the stream; later
    // ones are trailers.
    auto& into = frame->headers.cat == NGHTTP2_HCAT_RESPONSE ? r.headers : r.trailers;
    into[Text(name, namelen)] = Text(value, valuelen);
    return 0;
  };
  cb.on_data_chunk_recv = [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                             void* user) {
    static_cast<RawClient*>(user)->responses_[id].body.append(Text(data, len));
    return 0;
  };
  cb.on_stream_close = [](nghttp2_session*, int32_t id, uint32_t code, void* user) {
    Response& r = static_cast<RawClient*>(user)->responses_[id];
    r.closed = true;
    r.close_code = code;
    return 0;
  };
  // A graceful stop sends two GOAWAYs, so every last stream id is kept, not just the newest.
  cb.on_frame_recv = [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      static_cast<RawClient*>(user)->goaway_last_stream_ids_.push_back(
          frame->goaway.last_stream_id);
    }
    return 0;
  };
  cb.on_frame_send = [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      static_cast<RawClient*>(user)->responses_[frame->hd.stream_id].sent = true;
    }
    return 0;
  };
  return cb;
}

int32_t RawClient::Open(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& extra_headers,
                        const std::string& method, const std::string& content_type) {
  std::vector<nghttp2_nv> nva = {HeaderField(":method", method), HeaderField(":scheme", "http"),
                                 HeaderField(":path", path), HeaderField(":authority", "localhost"),
                                 HeaderField("te", "trailers")};
  if (!content_type.empty()) nva.push_back(HeaderField("content-type", content_type));
  for (const auto& [name, value] : extra_headers) nva.push_back(HeaderField(name, value));
  // The body waits (deferred) until Send gives it bytes or the end.
  auto out = std::make_unique<Outgoing>();
  // The session keeps the provider after this call, so the body sits on the heap, where moving its
  // owner into the map leaves its address unchanged.
  nghttp2_data_provider provider = out->body.provider();
  int32_t id =
      nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(), &provider, nullptr);
  outgoing_[id] = std::move(out);
  return id;
}

void RawClient::Send(int32_t stream_id, const std::string& bytes, size_t frame_bytes,
                     bool end_stream) {
  Outgoing& out = *outgoing_.at(stream_id);
  out.bytes.append(bytes);
  // Appending may reallocate, so the body is given the whole string again, not just the new part.
  out.body.Extend(out.bytes);
  out.body.set_max_frame(frame_bytes);
  if (end_stream) out.body.End();
  // nghttp2 does not ask a deferred body for data again until it is resumed.
  out.body.Resume(session_.get(), stream_id);
}

void RawClient::Reset(int32_t stream_id, uint32_t code) {
  // nghttp2 sends RST_STREAM ahead of waiting DATA, so call FlushWrites first when the body or
  // half-close must arrive before it.
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, code);
}

void RawClient::Ping() { nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr); }

void RawClient::FlushWrites() {
  // All queued frames at once, as a proxy batches its writes; a session
  // error leaves what came before it to be written.
  session_.Serialize();
  for (bool first = true; session_.want_write() && !disconnected_; first = false) {
    size_t piece = std::numeric_limits<size_t>::max();
    if (write_piece_ > 0) {
      piece = write_piece_;
      // No pause before the first piece: 10 bytes in pieces of 4 go out as 4, 4 and 2 with two
      // pauses.
      if (!first) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!session_.Write(piece)) disconnected_ = true;
  }
}

bool RawClient::Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    // Each pass writes first, since frames just received may have queued answers such as a PING or
    // SETTINGS acknowledgement.
    FlushWrites();
    // Checked before the disconnect and the deadline, so a condition met by the last read still
    // counts.
    if (done()) return true;
    if (disconnected_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Short waits: `done` may turn on what the server does, not what it sends.
    pollfd pfd{session_.fd(), POLLIN, 0};
    // With 8000 ms left this waits 5, with 3 left it waits 3; a timeout or an interrupted poll
    // just starts another pass.
    if (::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 5))) <= 0) continue;
    ssize_t n = ::read(session_.fd(), buf.data(), buf.size());
    if (n <= 0) {
      disconnected_ = true;
      // The disconnect itself may be what `done` waits for.
      return done();
    }
    if (!session_.Receive(buf.data(), static_cast<size_t>(n))) disconnected_ = true;
  }
}

bool RawClient::WaitUnread(std::chrono::milliseconds timeout) {
  pollfd pfd{session_.fd(), POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
}

std::string RawClient::Frame(const std::string& payload, bool compressed) {
  std::string out;
  AppendMessage(out, payload);
  // Only the flag changes, the payload stays as given: "abc" becomes 1, the length bytes 0 0 0 3,
  // then "abc".
  if (compressed) out[0] = 1;  // the flag byte
  return out;
}

}  // namespace morv::transport
