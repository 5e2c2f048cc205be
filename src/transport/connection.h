// Connection: one accepted client socket with its HTTP/2 server session and
// its calls. Input is read as it comes and fed to nghttp2; output is gathered
// in one buffer per connection and written once per loop iteration.
//
// Flow of back-pressure: while more than kMaxPendingOutput bytes wait for a
// client that does not read, the connection neither takes new frames from
// nghttp2 nor reads further requests, so a slow client costs bounded memory
// and never holds up other connections (all sockets are non-blocking).
//
// Handshake: a connection that has not sent the client preface and its first
// SETTINGS within the loop's handshake timeout is closed.
//
// Closes: every close the connection starts comes after a GOAWAY whose code
// names the reason (a connection error, a flood, a timeout, a stop, room
// made); only a client that has gone or a socket that failed is closed
// without one.
//
// Graceful stop in two phases: GoAway sends GOAWAY(NO_ERROR, 2^31-1) and a
// PING; the PING's answer, or kFinalGoAwayWait without one, brings the final
// GOAWAY with the last stream id processed. Streams the client opened before
// it saw the first GOAWAY are served.
//
// Message memory: flow control is the transport's own. A stream's window is
// returned as its bytes arrive; the connection window only as the message
// budgets allow (see message_budget.h), so a client sending large messages
// that it never finishes is slowed to a halt and then has its largest
// unfinished streams ended, while the bytes it can make the process hold stay
// bounded.
//
// Lifecycle: see lifecycle.h, which holds its states and their moves.
//
// Exceptions: nothing thrown crosses nghttp2. An exception (an allocation
// failure among them) in a callback about one stream resets that stream with
// INTERNAL_ERROR; one where the session's state is not known ends the
// connection. Either way the process goes on, and the connection's first
// such failure is logged.
//
// Owned by its EventLoop and used only on that loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nghttp2/nghttp2.h>

#include "base/unique_fd.h"
#include "transport/counts.h"
#include "transport/frame_gate.h"
#include "transport/intrusive_list.h"
#include "transport/lifecycle.h"
#include "transport/limits.h"
#include "transport/message_budget.h"
#include "transport/timer.h"

namespace morv::transport {

class EventLoop;
struct MethodTable;

// Output is gathered into one buffer and written with one send per this many
// bytes; while that much is left unwritten (the client is not reading), the
// connection reads no more requests. Small enough that the buffer every
// connection keeps stays small after a burst.
inline constexpr size_t kMaxPendingOutput = 64 * 1024;
// How long the first GOAWAY's PING may stay unanswered before the final one:
// about a round trip on a busy host, far more on a Unix socket.
inline constexpr std::chrono::milliseconds kFinalGoAwayWait{1000};

class Connection final : private MessageBudget::Member {
 public:
  Connection(EventLoop& loop, base::UniqueFd fd);
  // Cancels every call still open.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sets up the session and queues the server's SETTINGS; false on failure.
  bool Start();
  // Handles readiness reported by epoll.
  void OnEvents(uint32_t events);
  // Takes pending frames from nghttp2 and writes what the socket accepts.
  void Flush();
  // Graceful stop: the first GOAWAY and its PING now, the final GOAWAY later
  // (above); once its calls are done and written out, the connection lingers
  // (see Linger) and then closes. Every open call is told (OnStopping), and
  // so is each call opened afterwards.
  void GoAway();
  // The graceful stop (or room made) has sent, or queued, a GOAWAY.
  bool stopping() const { return life_.stopping(); }
  // Makes room for new clients: sends the final GOAWAY at once (lingers,
  // closes); a connection that never completed its handshake is closed.
  void MakeRoom();
  // Serving or in its handshake (not ending), and no open call.
  bool can_make_room() const { return life_.serving() && streams_.empty(); }
  // For a connection that can make room: whether its handshake is done.
  bool handshake_done() const { return life_.phase() != Lifecycle::Phase::kHandshake; }
  // When bytes last arrived (or the connection was accepted).
  std::chrono::steady_clock::time_point last_active() const { return last_active_; }
  std::chrono::steady_clock::time_point accepted_at() const { return accepted_at_; }
  // From the session's callbacks: the client's first SETTINGS, a PING
  // answer, our first GOAWAY written.
  void OnClientSettings();
  void OnPingAck(const uint8_t* opaque);
  void OnShutdownNoticeSent();
  // Abrupt close; the loop destroys the connection at the end of its pass.
  void Close();
  // Close that first writes a GOAWAY with the error, as far as the socket
  // takes it at once: the client learns why (a timeout, a stop, room made).
  void CloseWithGoAway(uint32_t error);

  // Why the server is closing the connection, counted when it closes; the
  // first reason given stays.
  void NoteCloseReason(CloseReason reason) {
    if (close_reason_ == CloseReason::kNone) close_reason_ = reason;
  }

  bool closed() const { return life_.closed(); }
  int fd() const { return fd_.get(); }
  nghttp2_session* session() { return session_; }
  // The loop's, for its streams.
  const ServingLimits& limits() const;
  const MethodTable& methods() const;
  TimerQueue& timers();
  LoopCounters* counters();
  // Asks for a Flush at the end of the current loop pass; allocates nothing.
  void MarkDirty() noexcept;
  // Streams are created and destroyed only through the session's callbacks.
  Stream* AddStream(int32_t id);
  void RemoveStream(int32_t id);
  size_t stream_count() const { return streams_.size(); }

  // Message memory (see message_budget.h). A stream reports the change of
  // the bytes it holds, and each message it completes from held bytes.
  void ChargeHeld(std::ptrdiff_t delta) noexcept;
  void MessageAssembled() noexcept;
  // `size` bytes of DATA have been taken for stream `id`.
  void DataTaken(int32_t id, size_t size);
  // Logs the connection's first callback failure (see above).
  void ReportCallbackFailure(const char* what) noexcept;
  // Resets the stream with the error (RST_STREAM) and flushes at the end of
  // the pass; frames the client sent before it sees the reset are then no
  // fault of its own.
  void ResetStream(int32_t stream_id, uint32_t error) noexcept;
  // A reset (the client's, or ours) has closed the stream.
  void NoteReset(int32_t stream_id) noexcept { gate_.NoteReset(stream_id); }

 private:
  ListLink<Connection> flush_link_;  // in the loop's queue for Flush

 public:
  // The loop's connections queued for Flush (EventLoop::MarkDirty).
  using FlushQueue = IntrusiveList<Connection, &Connection::flush_link_>;

 private:
  // MessageBudget::Member. The largest stream is ended with RESOURCE_EXHAUSTED.
  bool EndLargestStream() noexcept override;
  void ReturnWindow() noexcept override;

  using Phase = Lifecycle::Phase;

  // Session and socket have nothing more to do: linger, answer the client's
  // GOAWAY, or close, as the state says.
  void Drained();
  void Read();
  // After the graceful GOAWAY, with every call done and every byte written:
  // shuts the sending side and reads (and drops) what the client still sends
  // until it closes, or kLingerAfterGoAway passes.
  void Linger();
  void FinalGoAway();
  // Sends GOAWAY with the error; the connection reads nothing more and
  // closes once it is written, or kLingerAfterGoAway later.
  void Terminate(uint32_t error);
  // What the gate needs to know of our GOAWAYs.
  FrameGate::Ending ending() const;
  void UpdateInterest();
  size_t pending() const { return out_.size() - out_written_; }

  EventLoop& loop_;
  base::UniqueFd fd_;
  nghttp2_session* session_ = nullptr;
  StreamMap streams_;
  FrameGate gate_{streams_};  // inbound bytes on their way to session_
  std::string out_;
  size_t out_written_ = 0;
  uint32_t interest_ = 0;  // epoll events registered
  Lifecycle life_;
  CloseReason close_reason_ = CloseReason::kNone;
  Timer handshake_timer_;
  const std::chrono::steady_clock::time_point accepted_at_;
  std::chrono::steady_clock::time_point last_active_;
  Timer final_goaway_timer_;
  int32_t goaway_last_stream_id_ = 0;
  Timer linger_timer_;
  // Message memory: bytes received whose connection window is not yet
  // returned (what the streams hold is counted by the Member base).
  size_t window_owed_ = 0;
  bool callback_failed_ = false;
  Timer terminate_timer_;
};

}  // namespace morv::transport
