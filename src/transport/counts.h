// The serving transport's counts, for an operator's metrics.
//
// LoopCounters lives in each EventLoop of a server that counts
// (ServerOptions::count; otherwise the loop has none and counts nothing):
// only the loop's own thread writes
// it (a relaxed load and store, no locked instruction, a cache line no other
// loop writes), and any thread may read it. Server::Counts sums the loops
// into a TransportCounts, a plain copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "base/label_enum.h"
#include "base/only_writer.h"

namespace morv::transport {

// Why the server closed a connection, and the label value that names it
// (base/label_enum.h).
#define MORV_CLOSE_REASONS(X)                                                                     \
  X(kNone, "")                              /* a client that goes is not counted */               \
  X(kRoom, "room")                          /* at the connection cap or descriptor limit */       \
  X(kHandshakeTimeout, "handshake_timeout") /* no preface and SETTINGS in time */                 \
  X(kProtocolError, "protocol_error")       /* a GOAWAY with an error code (an error, a flood) */ \
  X(kStop, "stop")                          /* the server's stop */
enum class CloseReason : uint8_t { MORV_CLOSE_REASONS(MORV_LABEL_ENUMERATOR) };
inline constexpr std::string_view kCloseReasonNames[] = {MORV_CLOSE_REASONS(MORV_LABEL_NAME)};
inline constexpr size_t kCloseReasons = std::size(kCloseReasonNames);

struct TransportCounts {
  int64_t connections = 0;  // open now
  int64_t streams = 0;      // open now
  uint64_t refused_streams = 0;
  uint64_t deadline_expiries = 0;
  uint64_t budget_evictions = 0;
  uint64_t closed[kCloseReasons] = {};  // by CloseReason; kNone stays 0
};

class alignas(64) LoopCounters {
 public:
  // Loop thread only.
  void Add(std::atomic<int64_t>& c, int64_t n) { base::AddAsOnlyWriter(c, n); }
  void Add(std::atomic<uint64_t>& c) { base::AddAsOnlyWriter(c); }
  void ConnectionClosed(CloseReason reason) {
    if (reason != CloseReason::kNone) Add(closed[static_cast<size_t>(reason)]);
  }

  // Any thread: adds this loop's counts to *out.
  void AddTo(TransportCounts* out) const {
    const auto get = [](const auto& c) { return c.load(std::memory_order_relaxed); };
    out->connections += get(connections);
    out->streams += get(streams);
    out->refused_streams += get(refused_streams);
    out->deadline_expiries += get(deadline_expiries);
    out->budget_evictions += get(budget_evictions);
    for (size_t i = 0; i < kCloseReasons; ++i) out->closed[i] += get(closed[i]);
  }

  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> streams{0};
  std::atomic<uint64_t> refused_streams{0};
  std::atomic<uint64_t> deadline_expiries{0};
  std::atomic<uint64_t> budget_evictions{0};
  std::atomic<uint64_t> closed[kCloseReasons] = {};
};

}  // namespace morv::transport
