#include "connection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "worker.h"

namespace morv::loadgen {

namespace {

// Envoy's default HTTP/2 windows: answers are never held back by ours.
constexpr int32_t kWindow = 256 << 20;
// A response message this large is no ext_proc answer; stop buffering it.
constexpr size_t kMaxMessage = 1 << 20;
// Stop serializing while this much output waits for the socket.
constexpr size_t kMaxPendingOutput = 256 << 10;
constexpr int kMaxReadsPerWake = 8;

Stream* StreamOf(nghttp2_session* session, int32_t id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

bool Equals(const uint8_t* p, size_t n, std::string_view s) {
  return n == s.size() && std::memcmp(p, s.data(), n) == 0;
}

}  // namespace

Connection::Connection(Worker& worker, base::UniqueFd fd, int concurrency)
    : worker_(worker),
      concurrency_(concurrency),
      slots_(concurrency),
      session_(std::move(fd),
               {.on_header = OnHeader,
                .on_data_chunk_recv = OnDataChunk,
                .on_frame_recv = OnFrameRecv,
                .on_frame_send = OnFrameSend,
                .on_stream_close = OnStreamClose},
               this, kWindow) {
  for (auto& s : slots_) free_.push_back(&s);
}

bool Connection::IdsExhausted() const {
  return nghttp2_session_get_next_stream_id(session_.get()) > INT32_MAX;
}

size_t Connection::Fill() {
  // The server's SETTINGS is the first frame it sends: waiting for it means
  // even the first burst of streams stays within its concurrency limit,
  // which it would otherwise enforce by refusing streams.
  if (!settings_received_) return 0;
  const size_t limit = std::min<size_t>(
      concurrency_,
      nghttp2_session_get_remote_settings(session_.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
  size_t started = 0;
  while (inflight_ < limit && !goaway_ && !IdsExhausted()) {
    Kind kind;
    bool measured;
    if (!worker_.Claim(&kind, &measured)) break;
    Stream& s = *free_.back();
    free_.pop_back();
    s.in_use = true;
    s.kind = kind;
    s.measured = measured;
    s.remote_ended = s.timed_out = false;
    s.http_ok = s.bad_answer = s.have_reply = false;
    s.grpc_status = -1;
    s.start = send_now_;
    s.reader = transport::MessageReader(kMaxMessage);

    const Request& request = worker_.plan().requests->of(kind);
    s.body.Reset(request.frame);
    const nghttp2_data_provider body = s.body.provider();
    s.id = nghttp2_submit_request(session_.get(), nullptr, request.nv.data(), request.nv.size(),
                                  &body, &s);
    ++inflight_;
    ++started;
    if (s.id < 0) {  // out of memory: nothing else fails with IDs left
      Fail();
      break;
    }
  }
  return started;
}

// The request body, the framed message, waits after it until the answer is
// in; then END_STREAM goes out on an empty DATA frame, as Envoy half-closes.
void Connection::AllowHalfClose(Stream& s) {
  if (s.body.ended()) return;
  s.body.End();
  s.body.Resume(session_.get(), s.id);
}

int Connection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  Stream* s = StreamOf(session, frame->hd.stream_id);
  if (s == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (Equals(name, namelen, ":status")) {
    s->http_ok = Equals(value, valuelen, "200");
  } else if (Equals(name, namelen, "grpc-status")) {
    int code = 0;
    const auto* first = reinterpret_cast<const char*>(value);
    auto [ptr, ec] = std::from_chars(first, first + valuelen, code);
    if (ec != std::errc() || ptr != first + valuelen || code < 0 || code > kMaxGrpcCode) {
      s->bad_answer = true;
    } else {
      s->grpc_status = code;
    }
  }
  return 0;
}

int Connection::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                            const uint8_t* data, size_t len, void* self) {
  if (Stream* s = StreamOf(session, stream_id)) {
    static_cast<Connection*>(self)->OnMessageBytes(*s, data, len);
  }
  return 0;
}

// Reads the one response message and classifies it once complete. A second
// message, a compressed one or an oversized one makes the answer bad, and so
// do bytes of another left when the stream ends (see Finish).
void Connection::OnMessageBytes(Stream& s, const uint8_t* data, size_t len) {
  if (s.bad_answer) return;
  const transport::Status read = s.reader.Feed(
      std::string_view(reinterpret_cast<const char*>(data), len), [&](std::string_view message) {
        if (s.have_reply) {
          s.bad_answer = true;
          return false;
        }
        s.have_reply = true;
        s.reply =
            ClassifyResponse(reinterpret_cast<const uint8_t*>(message.data()), message.size());
        AllowHalfClose(s);
        return true;
      });
  if (!read.ok()) s.bad_answer = true;
}

int Connection::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    c.goaway_ = true;
    return 0;
  }
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    c.settings_received_ = true;
    return 0;
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    if (Stream* s = StreamOf(session, frame->hd.stream_id)) {
      s->remote_ended = true;
      s->end = c.recv_now_;
      // The server is done; end our side too, whatever it answered.
      c.AllowHalfClose(*s);
    }
  }
  return 0;
}

int Connection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (Stream* s = StreamOf(session, frame->hd.stream_id)) {
      s->start = static_cast<Connection*>(self)->send_now_;
    }
  }
  return 0;
}

int Connection::OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                              void* self) {
  if (Stream* s = StreamOf(session, stream_id)) {
    auto& c = *static_cast<Connection*>(self);
    c.Finish(*s, error_code);
    ++c.closed_while_sending_;
  }
  return 0;
}

void Connection::Finish(Stream& s, uint32_t error_code) {
  Outcome outcome = Outcome::kProtocolError;
  if (s.timed_out) {
    outcome = Outcome::kTimeout;
  } else if (error_code != NGHTTP2_NO_ERROR) {
    outcome = Outcome::kReset;
  } else if (s.bad_answer || s.reader.partial() || !s.http_ok || s.grpc_status < 0) {
    outcome = Outcome::kProtocolError;
  } else if (s.grpc_status != 0) {
    outcome = Outcome::kGrpcError;
  } else if (!s.have_reply) {
    outcome = Outcome::kProtocolError;
  } else {
    switch (s.reply) {
      case Reply::kInjected:
        outcome = Outcome::kInjected;
        break;
      case Reply::kImmediate400:
        outcome = Outcome::kImmediate400;
        break;
      case Reply::kImmediate403:
        outcome = Outcome::kImmediate403;
        break;
      case Reply::kImmediate503:
        outcome = Outcome::kImmediate503;
        break;
      case Reply::kImmediateOther:
        outcome = Outcome::kImmediateOther;
        break;
      case Reply::kMalformed:
        break;
    }
  }
  const bool answered = s.remote_ended && !s.timed_out && error_code == NGHTTP2_NO_ERROR;
  const int64_t latency =
      answered ? std::chrono::duration_cast<std::chrono::nanoseconds>(s.end - s.start).count() : -1;
  worker_.Record(s, outcome, s.grpc_status, latency, answered ? s.end : recv_now_);
  s.in_use = false;
  free_.push_back(&s);
  --inflight_;
  ++completed_;
}

void Connection::Flush(Clock::time_point now) {
  if (!alive()) return;
  send_now_ = now;
  Fill();
  // Closing a stream as its END_STREAM goes out frees a slot: fill it now
  // rather than after the next wake-up.
  do {
    if (!alive()) return;
    closed_while_sending_ = 0;
    if (!session_.Serialize(kMaxPendingOutput)) return Fail();
  } while (closed_while_sending_ > 0 && Fill() > 0);
  if (!session_.Write()) Fail();
}

void Connection::OnReadable(uint8_t* buf, size_t size) {
  for (int i = 0; i < kMaxReadsPerWake && alive(); ++i) {
    const ssize_t n = ::read(session_.fd(), buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return Fail();
    recv_now_ = Clock::now();
    if (!session_.Receive(buf, static_cast<size_t>(n))) return Fail();
    if (static_cast<size_t>(n) < size) return;
  }
}

void Connection::CancelOverdue(Clock::time_point now, Clock::duration timeout) {
  if (!alive()) return;
  if (!settings_received_ && now - opened_ > timeout) return Fail();
  for (Stream& s : slots_) {
    if (s.in_use && !s.timed_out && now - s.start > timeout) {
      s.timed_out = true;
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    }
  }
}

void Connection::Fail() {
  if (!alive()) return;
  recv_now_ = Clock::now();
  for (Stream& s : slots_) {
    if (!s.in_use) continue;
    worker_.Record(s, Outcome::kConnectionLost, -1, -1, recv_now_);
    s.in_use = false;
  }
  inflight_ = 0;
  session_.Close();
}

void Connection::Close() {
  if (!alive()) return;
  nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
  if (session_.Serialize(kMaxPendingOutput)) session_.Write();
  session_.Close();
}

}  // namespace morv::loadgen
