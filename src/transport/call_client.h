// CallClient: a blocking gRPC client on one HTTP/2 connection to a Unix
// socket, for the operator commands (the health probe, morv-extproc-request).
// Dial connects and waits for the server's SETTINGS; Call then makes one call
// at a time and waits for its end. Every wait ends at its deadline or on a
// stop request, which is noticed within 50 ms.
//
// Not thread-safe: one thread owns a client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "transport/call.h"
#include "transport/client_session.h"
#include "transport/grpc_wire.h"

namespace morv::transport {

struct CallResult {
  // The server's grpc-status and grpc-message, or why the call ended without
  // them: DEADLINE_EXCEEDED "context deadline exceeded" or CANCELLED
  // "context canceled" (the client reset the stream), UNAVAILABLE (the
  // connection ended or the stream was refused), INTERNAL (reset by the
  // server, or an answer that breaks the gRPC framing), UNKNOWN (no
  // grpc-status).
  Status status;
  std::vector<std::string> messages;  // the response messages, in order
};

class CallClient {
 public:
  using Clock = std::chrono::system_clock;
  using Header = std::pair<std::string, std::string>;

  // Connects to the socket at `path` (absolute or relative) and waits for the
  // server's SETTINGS, trying again every 100 ms while nothing listens there
  // or the server goes before its SETTINGS. kErrDeadlineExceeded ("context
  // deadline exceeded") or kErrCanceled ("context canceled") when it gives
  // up. `authority` goes out with every call.
  static base::Error Dial(const std::string& path, std::string authority,
                          Clock::time_point deadline, std::stop_token stop,
                          std::unique_ptr<CallClient>* out);

  // One call to its end: HEADERS for `method` with `metadata` and the
  // deadline as grpc-timeout, the request messages, the end of the request;
  // then the answer up to its trailers.
  CallResult Call(std::string_view method, std::span<const Header> metadata,
                  std::span<const std::string> requests, Clock::time_point deadline,
                  std::stop_token stop);

  ~CallClient();
  CallClient(const CallClient&) = delete;
  CallClient& operator=(const CallClient&) = delete;

 private:
  enum class Wait { kDone, kDeadline, kStopped, kGone };
  // The state of the call in progress.
  struct Current {
    int32_t stream_id = -1;
    int http_status = 0;
    bool has_grpc_status = false;
    int grpc_status = 0;
    std::string grpc_message;
    MessageReader reader{kMaxReceiveMessageBytes};
    Status framing;  // a fault of the answer's gRPC framing
    bool closed = false;
    uint32_t close_code = 0;
    std::vector<std::string> messages;
  };

  CallClient(base::UniqueFd fd, std::string authority);
  static ClientCallbacks Callbacks();
  // Writes what is queued and reads until `done` holds, the deadline passes,
  // a stop is asked for or the connection ends.
  template <typename Done>
  Wait Pump(Done done, Clock::time_point deadline, const std::stop_token& stop);

  std::string authority_;
  bool settings_seen_ = false;
  bool gone_ = false;  // the connection has ended
  Current current_;
  RequestBody body_;
  std::string body_bytes_;
  ClientSession session_;  // last: gone before the members its callbacks write
};

}  // namespace morv::transport
