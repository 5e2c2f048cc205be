// A restart drill: clients ask the processor for one binding's credential
// without pause while the processor is restarted in place, and every answer
// is counted; health Watch calls may be held open meanwhile, as a health
// checker holds them. Used by the socket-activation test and by the
// restart_drill measurement.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace morv::e2e {

struct DrillOptions {
  int clients = 4;
  // Per request, as Envoy's message_timeout; a request that takes longer
  // fails.
  std::chrono::milliseconds timeout{250};
  int restarts = 3;
  // Asking goes on this long before the first restart, between restarts and
  // after the last one.
  std::chrono::milliseconds between{500};
  // Health Watch calls held open, each on a connection of its own, on
  // "morv.auth.ready" and "morv.auth.live" in turn; one that ends is opened
  // again at once. Each restart waits until every one is open and has its
  // first status.
  int watches = 0;
};

struct DrillResult {
  uint64_t answered = 0;                  // requests answered with the credential
  std::map<std::string, uint64_t> other;  // every other answer (see Answer), counted
  // The longest time in which no client got the credential.
  std::chrono::milliseconds longest_gap{0};
  // How each watch that ended while the drill ran ended, counted: its last
  // status message (or "no status") and its gRPC status, e.g.
  // "NOT_SERVING, then gRPC 14: server is stopping".
  std::map<std::string, uint64_t> watch_ends;
  // Restarts begun with a watch not open (after waiting 20 s for it).
  int unwatched_restarts = 0;

  uint64_t failed() const;
};

// Each client has a connection of its own and asks the binding (made by
// ConfigJson) in a loop; after a failed request it makes a new channel at
// once, as a proxy reconnects. restart() is called opts.restarts times, on
// the caller's thread; it returns once the new process has been started.
DrillResult RunDrill(const std::string& socket_path, const std::string& binding,
                     const std::string& credential, const DrillOptions& opts,
                     const std::function<void()>& restart);

}  // namespace morv::e2e
