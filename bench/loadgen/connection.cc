#include "connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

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
    : worker_(worker), fd_(std::move(fd)), concurrency_(concurrency), slots_(concurrency) {
  for (auto& s : slots_) free_.push_back(&s);

  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_session_client_new(&session_, cb, this);
  nghttp2_session_callbacks_del(cb);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);
}

Connection::~Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Connection::IdsExhausted() const {
  return nghttp2_session_get_next_stream_id(session_) > INT32_MAX;
}

size_t Connection::Fill() {
  // The server's SETTINGS is the first frame it sends: waiting for it means
  // even the first burst of streams stays within its concurrency limit,
  // which it would otherwise enforce by refusing streams.
  if (!settings_received_) return 0;
  const size_t limit = std::min<size_t>(
      concurrency_,
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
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
    s.body_sent = 0;
    s.deferred = s.may_end = s.remote_ended = s.timed_out = false;
    s.http_ok = s.bad_answer = s.have_reply = false;
    s.grpc_status = -1;
    s.start = send_now_;
    s.message.clear();

    const Request& request = worker_.plan().requests->of(kind);
    nghttp2_data_provider body;
    body.source.ptr = &s;
    body.read_callback = ReadBody;
    s.id =
        nghttp2_submit_request(session_, nullptr, request.nv.data(), request.nv.size(), &body, &s);
    ++inflight_;
    ++started;
    if (s.id < 0) {  // out of memory: nothing else fails with IDs left
      Fail();
      break;
    }
  }
  return started;
}

// The request body: the framed message, then nothing until the answer is in,
// then END_STREAM on an empty DATA frame, as Envoy half-closes.
ssize_t Connection::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void* self) {
  auto& s = *static_cast<Stream*>(source->ptr);
  const std::string& frame =
      static_cast<Connection*>(self)->worker_.plan().requests->of(s.kind).frame;
  if (s.body_sent < frame.size()) {
    const size_t n = std::min(length, frame.size() - s.body_sent);
    std::memcpy(buf, frame.data() + s.body_sent, n);
    s.body_sent += n;
    return static_cast<ssize_t>(n);
  }
  if (!s.may_end) {
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  return 0;
}

void Connection::AllowHalfClose(Stream& s) {
  if (s.may_end) return;
  s.may_end = true;
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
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

// Gathers the one response message and classifies it once complete. A second
// message, a compressed one or an oversized one makes the answer bad.
void Connection::OnMessageBytes(Stream& s, const uint8_t* data, size_t len) {
  if (s.bad_answer) return;
  if (s.have_reply || s.message.size() + len > kMaxMessage + 5) {
    s.bad_answer = true;
    return;
  }
  s.message.append(reinterpret_cast<const char*>(data), len);
  if (s.message.size() < 5) return;
  const auto* p = reinterpret_cast<const uint8_t*>(s.message.data());
  const size_t size = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
  if (p[0] != 0 || size > kMaxMessage) {
    s.bad_answer = true;
    return;
  }
  if (s.message.size() < 5 + size) return;
  if (s.message.size() > 5 + size) s.bad_answer = true;
  s.have_reply = true;
  s.reply = ClassifyResponse(p + 5, size);
  AllowHalfClose(s);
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
  } else if (s.bad_answer || !s.http_ok || s.grpc_status < 0) {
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

bool Connection::Serialize() {
  while (out_.size() - out_off_ < kMaxPendingOutput) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), n);
  }
  return true;
}

bool Connection::Write() {
  while (out_off_ < out_.size()) {
    const ssize_t n =
        ::send(fd_.get(), out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
    if (n > 0) {
      out_off_ += n;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      break;
    } else {
      return false;
    }
  }
  if (out_off_ == out_.size()) {
    out_.clear();
    out_off_ = 0;
  }
  return true;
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
    if (!Serialize()) return Fail();
  } while (closed_while_sending_ > 0 && Fill() > 0);
  if (!Write()) Fail();
}

void Connection::OnReadable(uint8_t* buf, size_t size) {
  for (int i = 0; i < kMaxReadsPerWake && alive(); ++i) {
    const ssize_t n = ::read(fd_.get(), buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return Fail();
    recv_now_ = Clock::now();
    if (nghttp2_session_mem_recv(session_, buf, n) < 0) return Fail();
    if (static_cast<size_t>(n) < size) return;
  }
}

void Connection::CancelOverdue(Clock::time_point now, Clock::duration timeout) {
  if (!alive()) return;
  if (!settings_received_ && now - opened_ > timeout) return Fail();
  for (Stream& s : slots_) {
    if (s.in_use && !s.timed_out && now - s.start > timeout) {
      s.timed_out = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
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
  nghttp2_session_del(session_);
  session_ = nullptr;
  fd_.reset();
}

void Connection::Close() {
  if (!alive()) return;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  if (Serialize()) Write();
  nghttp2_session_del(session_);
  session_ = nullptr;
  fd_.reset();
}

}  // namespace morv::loadgen
