// Holding many ext_proc streams open at once, to see what an open stream
// costs the server in memory and threads.
//
// Each stream is opened as the load generator opens it (the same HEADERS and
// metadata, then the framed ProcessingRequest), but the client never
// half-closes: the server keeps the call and its handler until the
// connections go. With HoldPhase::kHeaders only the HEADERS are sent, so the
// server holds calls that wait for their first message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace morv::floor {

enum class HoldPhase {
  kAnswered,  // request sent, answer received: a call waiting for its end
  kHeaders,   // HEADERS only: a call waiting for its first message
};

struct HoldOptions {
  std::string uds;
  int streams = 10000;
  int connections = 4;  // the streams are spread evenly over them
  HoldPhase phase = HoldPhase::kAnswered;
  double timeout = 30;  // seconds to get every stream held
};

struct HoldReport {
  int streams = 0;     // streams held open
  int injected = 0;    // of those, answered with a header mutation (kAnswered)
  double seconds = 0;  // time taken to get them all held
};

// Opens the streams and, once the server holds every one of them (each
// answered, or for kHeaders acknowledged by a PING sent after the last
// HEADERS), calls on_held. Keeps the connections serviced until `stop_fd`
// becomes readable, then closes them. False with *error when a connection
// fails, the server refuses or ends a stream, its
// SETTINGS_MAX_CONCURRENT_STREAMS is below a connection's share, or the
// timeout passes first.
bool HoldStreams(const HoldOptions& options, int stop_fd,
                 const std::function<void(const HoldReport&)>& on_held, std::string* error);

}  // namespace morv::floor
