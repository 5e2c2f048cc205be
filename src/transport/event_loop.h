// EventLoop: one epoll loop on one thread, serving the connections handed to
// it. Each pass reads what arrived, runs due timers, then flushes every
// connection that has output, so the writes of a pass go out together.
//
// Adopt, MakeRoom, BeginGracefulStop, ForceStop, RequestPass and passes may
// be called from any thread; all other members belong to the loop's own
// thread (connections, streams and handlers call them from there). Run
// returns once a stop has been asked for and no connection is left.
//
// Liveness: the loop counts its completed passes (passes), one relaxed store
// per pass, never per request. A watchdog asks for a pass (RequestPass) and
// checks later that the count has moved: an idle loop so woken completes a
// pass, so only a loop that is stuck (a handler blocking its thread) stands
// still.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "transport/connection.h"
#include "transport/counts.h"
#include "transport/limits.h"
#include "transport/message_budget.h"
#include "transport/stream_pool.h"
#include "transport/timer.h"

namespace morv::transport {

struct MethodTable;

// The share of the handshake timeout a new connection is given before it may
// be closed for room (1 s of the default 10 s).
inline constexpr int kRoomGraceShare = 10;

struct LoopConfig {
  // A connection that has not sent the client preface and its first
  // SETTINGS within this time is closed.
  std::chrono::milliseconds handshake_timeout;
  // The server's count of open connections: lowered here as they close.
  std::atomic<size_t>* open_connections;
  ServingLimits limits = {};
  // Whether the loop keeps counts (counters()).
  bool count = false;
};

class EventLoop {
 public:
  static base::Error Create(const MethodTable& methods, LoopConfig config,
                            std::unique_ptr<EventLoop>* out);
  ~EventLoop();

  void Run();

  // Any thread.
  // Serves an accepted connection (a valid descriptor).
  void Adopt(base::UniqueFd fd) EXCLUDES(inbox_mu_);
  // Closes one connection to make room for new clients: the longest-idle one
  // without open calls that completed its handshake (final GOAWAY first),
  // else the longest-silent one that never did; none younger than the room
  // grace (kRoomGraceShare), none with open calls. Requests made before an
  // Adopt are handled before it, so a newcomer never makes room for itself.
  void MakeRoom();
  void BeginGracefulStop();
  void ForceStop();
  // Makes the loop complete a pass soon, even when it has nothing to do.
  void RequestPass() { Wake(); }
  // Passes completed so far; written by the loop's thread only.
  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

  // Loop thread only.
  const MethodTable& methods() const { return methods_; }
  std::chrono::milliseconds handshake_timeout() const { return config_.handshake_timeout; }
  const ServingLimits& limits() const { return config_.limits; }
  // The loop's timers, run after each pass's events.
  TimerQueue& timers() { return timers_; }
  // Queues the connection for a Flush at the end of the pass (once, and not
  // when it is closed). Allocates nothing, so it may run where a failure
  // could not be handled.
  void MarkDirty(Connection& connection) noexcept;
  void SetInterest(Connection* connection, uint32_t events, bool added);
  // Unregisters the connection and takes it off the Flush queue; it is
  // destroyed at the end of the pass.
  void Retire(Connection* connection);
  // Where the loop's connections get their streams and leave them.
  StreamPool& stream_pool() { return stream_pool_; }
  // The bytes this loop's connections hold in unfinished messages.
  MessageBudget& message_budget() { return message_budget_; }
  // This loop's counts (counts.h): written here, read by any thread; null
  // when the server counts nothing (ServerOptions::count).
  LoopCounters* counters() { return counters_.get(); }
  const LoopCounters* counters() const { return counters_.get(); }
  // Scratch space for reads, shared by the loop's connections.
  char* read_buffer() { return read_buffer_.get(); }
  static constexpr size_t kReadBufferBytes = 64 * 1024;

 private:
  enum Mode : int { kRunning, kGraceful, kForced };

  EventLoop(const MethodTable& methods, LoopConfig config, base::UniqueFd epoll,
            base::UniqueFd wake);
  void Wake();
  void HandleWake();
  void CloseForRoom();

  const MethodTable& methods_;
  const LoopConfig config_;
  base::UniqueFd epoll_;
  base::UniqueFd wake_;  // eventfd: adoptions and stop requests

  base::Mutex inbox_mu_;
  // In order: new connections, and room requests (empty).
  std::vector<base::UniqueFd> inbox_ GUARDED_BY(inbox_mu_);
  std::atomic<int> requested_mode_{kRunning};
  std::atomic<uint64_t> passes_{0};

  // Loop thread state.
  int mode_ = kRunning;
  StreamPool stream_pool_;  // before the connections, whose streams it made
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
  Connection::FlushQueue flush_queue_;
  std::vector<std::unique_ptr<Connection>> retired_;
  std::unique_ptr<char[]> read_buffer_;
  TimerQueue timers_;  // before the members that arm timers on it
  MessageBudget message_budget_{config_.limits.loop_message_budget,
                                config_.limits.budget_turn_limit, timers_};
  const std::unique_ptr<LoopCounters> counters_;  // null: nothing is counted
};

}  // namespace morv::transport
