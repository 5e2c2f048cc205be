// What one event loop and its connections may take. The server serves with
// the defaults (the constants below and in message_budget.h, grpc_wire.h);
// the transport's fuzz target makes them small, so that short inputs reach
// every limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "transport/grpc_wire.h"
#include "transport/message_budget.h"

namespace morv::transport {

// Envoy keeps an ext_proc stream open for the life of its HTTP request, so one
// connection may hold thousands of idle calls; when this many are open it
// opens another connection instead. Each open call costs about 1 KiB here.
// A stream opened beyond it is refused alone (REFUSED_STREAM): nghttp2 never
// learns the limit, which it would enforce by ending the whole connection
// (see Connection::Start).
inline constexpr uint32_t kMaxConcurrentStreams = 16384;

// Requests are small (a few KiB of headers): the default 64 KiB stream window
// carries one in a single flight, while the connection window is large enough
// for many streams at once without waiting for WINDOW_UPDATE. It is also what
// a client may still send once its connection has to wait for the budget.
inline constexpr int32_t kConnectionWindowBytes = 1 << 20;

struct ServingLimits {
  uint32_t max_concurrent_streams = kMaxConcurrentStreams;
  // At most connection_message_budget, so that a window's worth can be held.
  int32_t connection_window = kConnectionWindowBytes;
  size_t max_message_bytes = kMaxReceiveMessageBytes;
  size_t connection_message_budget = kConnectionMessageBudget;
  // The loop's share of the process budget (LoopMessageBudget).
  size_t loop_message_budget = kMinLoopMessageBudget;
  std::chrono::milliseconds budget_turn_limit = kBudgetTurnLimit;
};

}  // namespace morv::transport
