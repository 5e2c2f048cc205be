// Server: a gRPC server over HTTP/2 with prior knowledge (no TLS), on
// libnghttp2, for stream listeners such as a Unix socket.
//
// Each connection is handed, round-robin, to one of a few event-loop threads
// (one per CPU the process may use) and stays there with all its calls; a call costs memory, not
// a thread. Handlers (see transport/call.h) run on their connection's loop
// thread. Streaming methods are wrapped in the stream interceptors, in order
// (the first is the outermost); other methods are not.
//
// Descriptors and connections: a connection that has not sent the client
// preface and its first SETTINGS within the handshake timeout is closed. When
// accepting fails for lack of descriptors, or more than max_connections are
// open, new clients are still admitted: a spare descriptor takes the newcomer
// at once, and for each such event one loop in turn makes room by closing
// the longest-idle connection without open calls (final GOAWAY, then
// closed), else the longest-silent one that never completed its handshake.
// Connections with open calls, and connections younger than a tenth of the
// handshake timeout (newcomers that have not had their chance to send a
// call), are never closed for room (above the cap they are held, up to the
// descriptor limit). Out of descriptors, room is asked
// for once per newcomer (again each second while none comes) and accepting
// is retried every 5 ms, never spinning on a listener that stays readable.
// Each request for room is counted and written as a WARN event
// "connection_limit" with reason ("descriptors" or "connection_cap"),
// open_connections and count (requests since the previous line), at most
// one line per kLimitLogInterval.
//
// The descriptor reserve: connections never take the last
// kReservedDescriptors descriptors, which the rest of the process needs
// however many clients hold calls open. A newcomer is taken only while that
// many stay free after it; one refused for that is handled as one that finds
// no descriptor above. The soft RLIMIT_NOFILE is read and the process's own
// descriptors are counted when accepting starts, connections and the spare
// as they come and go, and the process's own again near the limit.
//
// Graceful stop, in two phases so that no stream in flight is lost: the
// listening descriptor is closed (new connections are refused at once; the
// socket file is left to the listener's owner), every connection gets
// GOAWAY(NO_ERROR, 2^31-1) and a PING; on the PING's answer, or after one
// second without it, the final GOAWAY carries the last stream id processed.
// Streams the client opened before it saw the first GOAWAY are served. Every
// open call is told that the stop has begun (CallHandler::OnStopping), so
// that calls which never end by themselves can end.
//
// Memory: bytes of unfinished request messages are bounded by the message
// budgets (message_budget.h), answers a client leaves unread per connection
// (connection.h).
//
// Liveness, for a watchdog: LoopProgress gives each loop's count of completed
// passes and RequestLoopPasses wakes every loop for one pass (see
// event_loop.h); before Serve has started the loops there are none.
//
// Thread safety: Register before Serve, from one thread. Serve blocks on its
// caller's thread; GracefulStop, Stop, LoopProgress, RequestLoopPasses and
// Counts may be called from any thread, at any time, any number of times.
// Destroying the server stops it (forced) and waits for its threads; the
// listener must outlive Serve.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "log/logger.h"
#include "transport/call.h"
#include "transport/counts.h"
#include "transport/listener.h"

namespace morv::transport {

// Serve's report that the server had been stopped before it began serving
// (or that it had already served once).
inline constexpr base::Sentinel kErrServerStopped{"already stopped"};

// Above this many open connections, idle ones make way for new clients. Far
// beyond what a proxy opens (one connection per worker thread, a few more
// when one holds the concurrent-stream limit), small enough that idle
// connections (a few KiB each) cost little memory. The descriptor limit must
// be above it (the shipped unit sets LimitNOFILE) for the cap to be the bound.
inline constexpr size_t kMaxConnections = 4096;
// Descriptors connections never take, so that the rest of the process finds
// some free however many clients hold calls open. In the processor that is
// the credential store: its watcher loop (three) and its reload pass (the
// root reopened and one envelope at a time); the rest is margin for whatever
// else it opens while serving.
inline constexpr size_t kReservedDescriptors = 16;
// Descriptors of the transport's own: each event loop's epoll and wake
// eventfd, and the accept loop's wake eventfd and spare.
inline constexpr size_t kLoopDescriptors = 2;
inline constexpr size_t kAcceptDescriptors = 2;
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};
inline constexpr std::chrono::milliseconds kLimitLogInterval{10'000};

struct ServerOptions {
  std::vector<StreamInterceptor> stream_interceptors;
  // Event-loop threads; 0 means one per CPU the process may use
  // (base::ReadCpuAllowance).
  unsigned loop_threads = 0;
  // Receives the "connection_limit" events; none are written when null.
  const log::Logger* logger = nullptr;
  size_t max_connections = kMaxConnections;
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  // Called on Serve's thread once the loops run, just before accepting
  // begins; may be empty.
  std::function<void()> on_serving = {};
  // Whether the loops keep the counts of Counts; off, they count nothing.
  bool count = false;
};

// How many event loops, at most `wanted`, the soft descriptor limit
// carries: each needs kLoopDescriptors and room for one connection, beside
// the descriptors the process holds now, `held_later` that it will hold
// while serving (opened after this count), kAcceptDescriptors and the
// reserve. loops is 0 when not even one fits; limit is the soft limit
// (SIZE_MAX when there is none).
struct LoopFit {
  unsigned loops = 0;
  size_t limit = SIZE_MAX;
};
LoopFit FitLoops(unsigned wanted, size_t held_later);

class EventLoop;
struct MethodTable;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `full_method` ("/package.Service/Method"). A streaming method's
  // factory is wrapped in the stream interceptors.
  void Register(std::string full_method, HandlerFactory factory, bool streaming);

  // Accepts connections on the listener and serves them. Returns no error
  // once a GracefulStop or Stop has ended serving completely; kErrServerStopped
  // when the server was stopped before; the accept error when accepting
  // fails (the connections already open are served on until a stop). A stop
  // closes the listener's socket (CloseSocket) as soon as it begins.
  base::Error Serve(Listener& listener) EXCLUDES(mu_);

  // Stops accepting, runs the two-phase GOAWAY on every connection (above)
  // and waits until every call has ended; once `force_after` has passed,
  // forces the stop as Stop does. Returns when the server has stopped
  // completely.
  void GracefulStop(std::chrono::milliseconds force_after = std::chrono::milliseconds::max())
      EXCLUDES(mu_);

  // Closes every connection at once: open calls get OnCancel. Returns when
  // the server has stopped completely.
  void Stop() EXCLUDES(mu_);

  // Each loop's count of completed passes, in loop order; empty before
  // Serve has started them.
  std::vector<uint64_t> LoopProgress() EXCLUDES(mu_);
  // Asks every loop to complete one pass soon, idle or not.
  void RequestLoopPasses() EXCLUDES(mu_);
  // The loops' counts summed (counts.h); all zero before Serve and without
  // ServerOptions::count. It reads the loops' counters, writing nothing
  // they write.
  TransportCounts Counts() const EXCLUDES(mu_);

 private:
  enum class Phase { kIdle, kServing, kStopped };

  // Serve's start, under the lock: unless the server is idle
  // (kErrServerStopped), makes the accept loop's wake descriptor and the
  // loops, and starts the loop threads.
  base::Error StartLocked(Listener& listener) REQUIRES(mu_);
  // Hands accepted connections to the loops until a stop, which writes
  // wake_fd (no error), or a failure of the listener.
  base::Error Accept(const Listener& listener, int wake_fd);
  // Asks every loop to close one connection to make room (see above) and
  // counts the event for the rate-limited WARN line.
  void MakeRoom(std::string_view reason);
  // Marks the server stopped and ends accepting; false when it never served.
  bool BeginStopLocked() REQUIRES(mu_);
  // No loop thread runs and Serve has returned or is returning.
  bool StoppedLocked() const REQUIRES(mu_) { return loops_running_ == 0 && !serve_active_; }

  std::vector<StreamInterceptor> interceptors_;
  unsigned loop_threads_;
  const log::Logger* logger_;
  size_t max_connections_;
  std::chrono::milliseconds handshake_timeout_;
  std::function<void()> on_serving_;
  bool count_;
  // Open connections of all loops: raised by the accept thread, lowered by
  // the loops as they close them.
  std::atomic<size_t> open_connections_{0};
  // Accept thread only: the rate limit of the WARN line.
  std::chrono::steady_clock::time_point last_limit_log_{};
  int64_t limit_events_ = 0;
  size_t next_room_loop_ = 0;
  std::unique_ptr<MethodTable> methods_;

  mutable base::Mutex mu_;
  base::CondVar stopped_cv_;  // loops_running_ or serve_active_ fell
  Phase phase_ GUARDED_BY(mu_) = Phase::kIdle;
  base::UniqueFd accept_wake_ GUARDED_BY(mu_);  // eventfd that ends the accept loop; set by Serve
  bool serve_active_ GUARDED_BY(mu_) = false;
  size_t loops_running_ GUARDED_BY(mu_) = 0;
  // Filled under mu_ by Serve before it starts the loop threads and the
  // accept loop, and never changed afterwards: the accept thread reads it
  // without the lock, once per connection; other threads read it under mu_.
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
};

}  // namespace morv::transport
