// Server: a gRPC server over HTTP/2 with prior knowledge (no TLS), on
// libnghttp2, for stream listeners such as a Unix socket.
//
// Each connection is handed, round-robin, to one of a few event-loop threads
// (one per core) and stays there with all its calls; a call costs memory, not
// a thread. Handlers (see transport/call.h) run on their connection's loop
// thread. Streaming methods are wrapped in the stream interceptors, in order
// (the first is the outermost); other methods are not.
//
// Thread safety: Register before Serve, from one thread. Serve blocks on its
// caller's thread; GracefulStop and Stop may be called from any thread, at any
// time, any number of times. Destroying the server stops it (forced) and
// waits for its threads; the listener must outlive Serve.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "transport/call.h"
#include "transport/listener.h"
#include "base/unique_fd.h"

namespace morv::transport {

// Serve's report that the server had been stopped before it began serving
// (or that it had already served once).
inline constexpr Sentinel ErrServerStopped{"already stopped"};

struct ServerOptions {
  std::vector<StreamInterceptor> stream_interceptors;
  // Event-loop threads; 0 means one per core.
  unsigned loop_threads = 0;
};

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
  // once a GracefulStop or Stop has ended serving completely; ErrServerStopped
  // when the server was stopped before; the accept error when accepting
  // fails (the connections already open are served on until a stop).
  Error Serve(const Listener& listener);

  // Stops accepting, sends GOAWAY on every connection and waits until every
  // call has ended; once `force_after` has passed, forces the stop as Stop
  // does. Returns when the server has stopped completely.
  void GracefulStop(std::chrono::milliseconds force_after = std::chrono::milliseconds::max());

  // Closes every connection at once: open calls get OnCancel. Returns when
  // the server has stopped completely.
  void Stop();

 private:
  enum class Phase { kIdle, kServing, kStopped };

  // Hands accepted connections to the loops until a stop (no error) or a
  // failure of the listener.
  Error Accept(const Listener& listener);
  // Marks the server stopped and ends accepting; false when it never served.
  bool BeginStopLocked();

  std::vector<StreamInterceptor> interceptors_;
  unsigned loop_threads_;
  std::unique_ptr<MethodTable> methods_;

  std::mutex mu_;
  std::condition_variable stopped_cv_;  // loops_running_ or serve_active_ fell
  Phase phase_ = Phase::kIdle;
  UniqueFd accept_wake_;  // eventfd that ends the accept loop; set by Serve
  bool serve_active_ = false;
  size_t loops_running_ = 0;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::jthread> threads_;
};

}  // namespace morv::transport
