#include "transport/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "base/assert.h"
#include "base/exception_text.h"
#include "base/wipe.h"
#include "log/logger.h"
#include "transport/event_loop.h"
#include "transport/stream.h"

namespace morv::transport {

namespace {

// HTTP/2 settings of every connection (the limits are the loop's, see
// limits.h).
//
// Envoy ends every ext_proc stream with a half-close followed by RST_STREAM,
// at the rate of its traffic; nghttp2's default reset limit (1000 at once, 33
// per second) would tear down a busy connection. The socket's 0660 mode keeps
// untrusted peers, for whom that limit exists, out; this keeps it far beyond
// any real rate without overflowing its arithmetic.
constexpr uint64_t kStreamResetBurst = uint64_t{1} << 32;
constexpr uint64_t kStreamResetRate = uint64_t{1} << 32;
// Reads per readiness report, so one busy client cannot starve the others.
constexpr int kReadsPerEvent = 4;
// How long a connection done after a graceful GOAWAY waits for the client to
// close. Closing at once would fail a client write that crosses the close (a
// RST_STREAM after its half-close, a WINDOW_UPDATE, a PING) with a broken
// pipe before the client has read the trailers already sent, turning its
// answered calls into errors.
constexpr std::chrono::milliseconds kLingerAfterGoAway{1000};

// The PING behind the first GOAWAY; its answer brings the final one.
constexpr uint8_t kStopPing[8] = {'g', 'o', 'a', 'w', 'a', 'y', '.', '1'};

Stream* StreamOf(nghttp2_session* session, int32_t stream_id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
}

bool IsRequestHeaders(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

// Runs a callback's work about one stream: an exception resets that stream
// alone (its call is cancelled) and the session goes on.
template <typename Fn>
int ForStream(nghttp2_session* session, int32_t stream_id, void* user_data, Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    auto* connection = static_cast<Connection*>(user_data);
    connection->ReportCallbackFailure(base::CurrentExceptionText());
    if (Stream* stream = StreamOf(session, stream_id)) stream->Fail();
    connection->ResetStream(stream_id, NGHTTP2_INTERNAL_ERROR);
  }
  return 0;
}

// Runs a callback's work where a failure leaves the session's state unknown:
// an exception ends the connection.
template <typename Fn>
int ForSession(void* user_data, Fn&& fn) noexcept {
  try {
    fn();
    return 0;
  } catch (...) {
    static_cast<Connection*>(user_data)->ReportCallbackFailure(base::CurrentExceptionText());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (!IsRequestHeaders(frame)) return 0;
  auto* connection = static_cast<Connection*>(user_data);
  if (connection->stream_count() >= connection->limits().max_concurrent_streams) {
    connection->ResetStream(frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    if (LoopCounters* counters = connection->counters()) {
      counters->Add(counters->refused_streams);
    }
    return 0;
  }
  return ForStream(session, frame->hd.stream_id, user_data,
                   [&] { connection->AddStream(frame->hd.stream_id); });
}

int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
             size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
  if (!IsRequestHeaders(frame)) return 0;  // client trailers carry nothing for gRPC
  return ForStream(session, frame->hd.stream_id, user_data, [&] {
    if (Stream* stream = StreamOf(session, frame->hd.stream_id)) {
      stream->OnHeader({reinterpret_cast<const char*>(name), namelen},
                       {reinterpret_cast<const char*>(value), valuelen});
    }
  });
}

int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  const bool ack = (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0;
  if (frame->hd.type == NGHTTP2_SETTINGS && !ack) {
    return ForSession(user_data, [&] { static_cast<Connection*>(user_data)->OnClientSettings(); });
  }
  if (frame->hd.type == NGHTTP2_PING && ack) {
    return ForSession(user_data, [&] {
      static_cast<Connection*>(user_data)->OnPingAck(frame->ping.opaque_data);
    });
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  return ForStream(session, frame->hd.stream_id, user_data, [&] {
    Stream* stream = StreamOf(session, frame->hd.stream_id);
    if (stream == nullptr) return;
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (IsRequestHeaders(frame)) {
      stream->OnHeadersEnd(end_stream);
    } else if (end_stream) {
      stream->OnRemoteEnd();
    }
  });
}

int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                size_t len, void* user_data) {
  auto* connection = static_cast<Connection*>(user_data);
  const int rv = ForStream(session, stream_id, user_data, [&] {
    if (Stream* stream = StreamOf(session, stream_id)) {
      stream->OnData({reinterpret_cast<const char*>(data), len});
    }
  });
  // Whatever became of them, the bytes are taken: their windows are due.
  const int taken = ForSession(user_data, [&] { connection->DataTaken(stream_id, len); });
  return taken != 0 ? taken : rv;
}

int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  // A GOAWAY with an error, ours or one nghttp2 queued for a connection
  // error it found itself, ends the connection for that error.
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    static_cast<Connection*>(user_data)->NoteCloseReason(CloseReason::kProtocolError);
  }
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.last_stream_id == kMaxStreamId) {
    return ForSession(user_data,
                      [&] { static_cast<Connection*>(user_data)->OnShutdownNoticeSent(); });
  }
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  return ForStream(session, frame->hd.stream_id, user_data, [&] {
    if (Stream* stream = StreamOf(session, frame->hd.stream_id)) stream->OnResponseEndSent();
  });
}

int OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                  void* user_data) {
  // A stream reset (by either side) may still see frames that crossed it.
  if (error_code != NGHTTP2_NO_ERROR) static_cast<Connection*>(user_data)->NoteReset(stream_id);
  return ForSession(user_data, [&] {
    if (Stream* stream = StreamOf(session, stream_id)) {
      stream->OnClosed();
      static_cast<Connection*>(user_data)->RemoveStream(stream_id);
    }
  });
}

struct SessionSetup {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;

  SessionSetup() {
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    nghttp2_option_new(&option);
    nghttp2_option_set_stream_reset_rate_limit(option, kStreamResetBurst, kStreamResetRate);
    // gRPC has no use for RFC 7540 priorities; without this, a server session
    // keeps up to its concurrent-stream limit of closed streams (16,384, a few
    // hundred bytes each) per connection for the priority tree.
    nghttp2_option_set_no_closed_streams(option, 1);
    // Connection windows are returned as the message budgets allow
    // (Connection::ReturnWindow), stream windows as bytes arrive.
    nghttp2_option_set_no_auto_window_update(option, 1);
  }
  ~SessionSetup() {
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
  }
};

const SessionSetup& Setup() {
  static const SessionSetup kSetup;
  return kSetup;
}

}  // namespace

Connection::Connection(EventLoop& loop, base::UniqueFd fd)
    : loop_(loop),
      fd_(std::move(fd)),
      accepted_at_(std::chrono::steady_clock::now()),
      last_active_(accepted_at_) {}

Connection::~Connection() {
  life_.MoveTo(Phase::kClosed);
  loop_.message_budget().Leave(*this);
  for (auto& [id, stream] : streams_) stream->OnClosed();
  if (LoopCounters* counters = loop_.counters()) {
    counters->Add(counters->streams, -static_cast<int64_t>(streams_.size()));
  }
  streams_.clear();
  nghttp2_session_del(session_);
  base::Wipe(out_);  // answers never sent
}

bool Connection::Start() {
  const SessionSetup& setup = Setup();
  if (nghttp2_session_server_new2(&session_, setup.callbacks, this, setup.option) != 0) {
    session_ = nullptr;
    return false;
  }
  // The concurrent-stream limit goes out in a SETTINGS frame of our own,
  // ahead of nghttp2's (either may open the server preface). nghttp2 treats
  // a stream beyond an acknowledged limit as a fault of the connection, where
  // refusing that stream is enough: so it never learns the limit,
  // OnBeginHeaders refuses such streams, and Feed drops the client's
  // acknowledgement of this frame (the first SETTINGS ACK it sends).
  const uint32_t limit = loop_.limits().max_concurrent_streams;
  const char own_settings[] = {0,
                               0,
                               6,
                               NGHTTP2_SETTINGS,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                               static_cast<char>(limit >> 24),
                               static_cast<char>(limit >> 16),
                               static_cast<char>(limit >> 8),
                               static_cast<char>(limit)};
  out_.assign(own_settings, sizeof own_settings);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListBytes},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings,
                              sizeof settings / sizeof settings[0]) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            loop_.limits().connection_window) != 0) {
    return false;
  }
  handshake_timer_.Start(loop_.timers(), loop_.handshake_timeout(), [this] {
    NoteCloseReason(CloseReason::kHandshakeTimeout);
    CloseWithGoAway(NGHTTP2_SETTINGS_TIMEOUT);
  });
  UpdateInterest();
  MarkDirty();
  return !closed();
}

void Connection::OnClientSettings() {
  // A stop that began first has moved past kHandshake; the timer goes all the same.
  if (life_.phase() == Phase::kHandshake) life_.MoveTo(Phase::kOpen);
  handshake_timer_.Cancel();
}

void Connection::OnPingAck(const uint8_t* opaque) {
  if (life_.phase() == Phase::kStopping && std::memcmp(opaque, kStopPing, sizeof kStopPing) == 0) {
    FinalGoAway();
  }
}

Stream* Connection::AddStream(int32_t id) {
  std::unique_ptr<Stream> stream = loop_.stream_pool().Make(*this, id);
  Stream* raw = stream.get();
  streams_.emplace(id, std::move(stream));
  if (LoopCounters* counters = loop_.counters()) counters->Add(counters->streams, 1);
  nghttp2_session_set_stream_user_data(session_, id, raw);
  return raw;
}

void Connection::RemoveStream(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::unique_ptr<Stream> stream = std::move(it->second);
  streams_.erase(it);
  if (LoopCounters* counters = loop_.counters()) counters->Add(counters->streams, -1);
  loop_.stream_pool().Recycle(std::move(stream));
}

void Connection::MarkDirty() noexcept { loop_.MarkDirty(*this); }

const ServingLimits& Connection::limits() const { return loop_.limits(); }
const MethodTable& Connection::methods() const { return loop_.methods(); }
TimerQueue& Connection::timers() { return loop_.timers(); }
LoopCounters* Connection::counters() { return loop_.counters(); }

void Connection::OnEvents(uint32_t events) {
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read();
  if (!closed() && (events & EPOLLOUT)) Flush();
}

void Connection::Read() {
  char* buf = loop_.read_buffer();
  for (int i = 0; i < kReadsPerEvent && !closed(); ++i) {
    ssize_t n = ::read(fd_.get(), buf, EventLoop::kReadBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {  // the client has gone, or the socket failed
      Close();
      return;
    }
    last_active_ = std::chrono::steady_clock::now();
    // Once everything is answered, or after a connection error, what the
    // client sends is dropped: it is read so that the socket does not close
    // on unread bytes, which would reset it under the GOAWAY.
    if (life_.phase() != Phase::kLingering && !life_.failing()) {
      const uint32_t error = gate_.Feed(session_, reinterpret_cast<const uint8_t*>(buf),
                                        static_cast<size_t>(n), ending());
      MarkDirty();  // answers, SETTINGS acks, WINDOW_UPDATEs, or a GOAWAY on a fault
      if (error != 0) Terminate(error);
    }
    if (static_cast<size_t>(n) < EventLoop::kReadBufferBytes) break;
  }
}

FrameGate::Ending Connection::ending() const {
  return {
      .going_away = stopping(),
      .last_stream_id = life_.phase() == Phase::kGoingAway ? goaway_last_stream_id_ : kMaxStreamId};
}

void Connection::Terminate(uint32_t error) {
  if (closed() || life_.failing()) return;
  MORV_ASSERT(life_.phase() != Phase::kLingering);  // nothing is fed then
  life_.Fail();
  NoteCloseReason(CloseReason::kProtocolError);
  // GOAWAY with the error; once it is written, the session wants nothing
  // more and Flush closes the connection. A client that leaves it unread is
  // closed after the linger.
  if (nghttp2_session_terminate_session(session_, error) != 0) {
    Close();
    return;
  }
  terminate_timer_.Start(loop_.timers(), kLingerAfterGoAway, [this] { Close(); });
  MarkDirty();
}

void Connection::CloseWithGoAway(uint32_t error) {
  if (closed()) return;
  // The client is told why, as far as the socket takes it without waiting:
  // with this GOAWAY, or with the one a connection error queued earlier in
  // the same pass (a timer may come due between the two).
  if (life_.failing() ||
      (session_ != nullptr && nghttp2_session_terminate_session(session_, error) == 0)) {
    life_.Fail();
    Flush();
  }
  Close();
}

void Connection::ResetStream(int32_t stream_id, uint32_t error) noexcept {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error);
  gate_.NoteReset(stream_id);
  MarkDirty();
}

void Connection::Flush() {
  // A call's log line is written before its answer is sent.
  if (log::LogBatch* batch = log::LogBatch::Current()) batch->Flush();
  for (;;) {
    bool drained = false;  // nghttp2 has nothing more to send
    while (pending() < kMaxPendingOutput) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Close();
        return;
      }
      if (n == 0) {
        drained = true;
        break;
      }
      if (out_written_ == out_.size()) {
        out_.clear();
        out_written_ = 0;
      }
      // Answers may carry credentials: a buffer that grows leaves no copy.
      base::ReserveWiping(out_, static_cast<size_t>(n));
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      // Answers may carry credentials: each copy is wiped once it is passed
      // on. nghttp2 rewrites its frame buffer for the next frame and never
      // reads back what it has handed out.
      base::Wipe(const_cast<uint8_t*>(data), static_cast<size_t>(n));
    }
    while (pending() > 0) {
      ssize_t n = ::send(fd_.get(), out_.data() + out_written_, pending(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) {
        Close();
        return;
      }
      base::Wipe(out_.data() + out_written_, static_cast<size_t>(n));
      out_written_ += static_cast<size_t>(n);
      MORV_ASSERT(out_written_ <= out_.size());
    }
    // Stop when the socket is full (EPOLLOUT resumes) or nothing is left.
    if (pending() > 0 || drained) break;
  }
  if (pending() == 0) {
    out_.clear();
    out_written_ = 0;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      Drained();
      return;
    }
  }
  UpdateInterest();
}

void Connection::Drained() {
  switch (life_.phase()) {
    case Phase::kGoingAway:  // our final GOAWAY sent and every call done
    case Phase::kFailingAfterGoAway:
    case Phase::kLingering:
      Linger();
      break;
    case Phase::kFailing:  // the error's GOAWAY has gone
      Close();
      break;
    case Phase::kHandshake:  // the client's GOAWAY with no call open:
    case Phase::kOpen:       // ours answers it before the close
    case Phase::kStopping:
      CloseWithGoAway(NGHTTP2_NO_ERROR);
      break;
    case Phase::kClosed:
      break;
  }
}

void Connection::UpdateInterest() {
  // Reading stops while the client leaves our answers unread.
  uint32_t wanted = 0;
  if (pending() < kMaxPendingOutput) wanted |= EPOLLIN;
  if (pending() > 0) wanted |= EPOLLOUT;
  if (wanted == interest_) return;
  bool added = interest_ != 0;
  interest_ = wanted;
  loop_.SetInterest(this, interest_, added);
}

void Connection::GoAway() {
  if (!life_.serving()) return;
  life_.MoveTo(Phase::kStopping);
  NoteCloseReason(CloseReason::kStop);
  // Ending a call here only queues frames: no stream leaves streams_.
  [[maybe_unused]] const size_t open = streams_.size();
  for (auto& [id, stream] : streams_) stream->OnStopping();
  MORV_ASSERT(streams_.size() == open);
  // The PING follows once the notice has gone out (nghttp2 would send it
  // first): a client that sent HEADERS before it read the notice answers the
  // PING after them, so the final GOAWAY's last stream id covers them.
  if (nghttp2_submit_shutdown_notice(session_) != 0) {
    FinalGoAway();
    return;
  }
  final_goaway_timer_.Start(loop_.timers(), kFinalGoAwayWait, [this] { FinalGoAway(); });
  MarkDirty();
}

void Connection::OnShutdownNoticeSent() {
  if (life_.phase() != Phase::kStopping) return;
  if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kStopPing) != 0) {
    FinalGoAway();
  }
}

void Connection::FinalGoAway() {
  if (life_.phase() != Phase::kOpen && life_.phase() != Phase::kStopping) return;
  final_goaway_timer_.Cancel();
  life_.MoveTo(Phase::kGoingAway);
  goaway_last_stream_id_ = nghttp2_session_get_last_proc_stream_id(session_);
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, goaway_last_stream_id_, NGHTTP2_NO_ERROR,
                        nullptr, 0);
  MarkDirty();
}

void Connection::MakeRoom() {
  NoteCloseReason(CloseReason::kRoom);
  if (life_.phase() == Phase::kHandshake) {
    CloseWithGoAway(NGHTTP2_NO_ERROR);
  } else {
    FinalGoAway();
  }
}

void Connection::Linger() {
  if (life_.phase() == Phase::kLingering) return;
  life_.MoveTo(Phase::kLingering);
  // The client reads the trailers already sent, then the end of the stream.
  ::shutdown(fd_.get(), SHUT_WR);
  linger_timer_.Start(loop_.timers(), kLingerAfterGoAway, [this] { Close(); });
  UpdateInterest();
}

void Connection::Close() {
  if (closed()) return;
  life_.MoveTo(Phase::kClosed);
  if (LoopCounters* counters = loop_.counters()) counters->ConnectionClosed(close_reason_);
  loop_.message_budget().Leave(*this);
  for (Timer* timer :
       {&linger_timer_, &handshake_timer_, &final_goaway_timer_, &terminate_timer_}) {
    timer->Cancel();
  }
  loop_.Retire(this);
}

// Message memory.

void Connection::ChargeHeld(std::ptrdiff_t delta) noexcept {
  if (delta == 0) return;
  loop_.message_budget().Charge(*this, delta);
  if (delta > 0) {
    // Only a client beyond its flow-control window gets here: nghttp2 ends
    // such a connection anyway.
    while (held() > loop_.limits().connection_message_budget && EndLargestStream()) {
    }
  } else {
    ReturnWindow();  // a release may reopen the window
  }
}

void Connection::MessageAssembled() noexcept { loop_.message_budget().Progress(*this); }

void Connection::DataTaken(int32_t id, size_t size) {
  nghttp2_session_consume_stream(session_, id, size);
  window_owed_ += size;
  ReturnWindow();
}

void Connection::ReturnWindow() noexcept {
  if (closed() || window_owed_ == 0) return;
  // Its own budget: the window is returned only while all the client may
  // then send still fits. Once the client has used up its window there, no
  // message of it can complete: its largest unfinished ones are ended.
  const ServingLimits& limits = loop_.limits();
  while (held() > 0 && held() + static_cast<size_t>(limits.connection_window) >
                           limits.connection_message_budget) {
    if (nghttp2_session_get_local_window_size(session_) > 0) return;
    if (!EndLargestStream()) break;
  }
  // Bytes that all went to complete messages need no share of the loop's.
  if (held() > 0 && !loop_.message_budget().Admit(*this)) return;
  if (window_owed_ == 0) return;  // returned by a release above
  nghttp2_session_consume_connection(session_, window_owed_);
  window_owed_ = 0;
  MarkDirty();
}

bool Connection::EndLargestStream() noexcept {
  Stream* largest = nullptr;
  for (auto& [id, stream] : streams_) {
    if (stream->held() > 0 && (largest == nullptr || stream->held() > largest->held())) {
      largest = stream.get();
    }
  }
  if (largest == nullptr) return false;
  largest->EndForBudget();
  return true;
}

void Connection::ReportCallbackFailure(const char* what) noexcept {
  if (callback_failed_) return;
  callback_failed_ = true;
  try {
    log::DefaultLogger().Error("transport: call ended by a failure", {{"error", what}});
  } catch (...) {
    // Nothing more can be told.
  }
}

}  // namespace morv::transport
