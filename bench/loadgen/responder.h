// A minimal ext_proc server to test and calibrate the generator against:
// HTTP/2 on a Unix socket through nghttp2's server session, one thread, a
// fixed decision per stream and almost no work, so that what a run measures
// is the generator. It answers each ProcessingRequest with 403 when the
// binding metadata is not its binding, with 400 when the forwarded path
// carries api_key=, and with a header mutation otherwise; then it waits for
// the client to end its side and sends grpc-status 0 in trailers.
//
// It also checks the client: a gRPC request that is not a well-formed
// ext_proc Process call, or a client that ends its side before the answer
// went out, is counted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace morv::loadgen {

struct ResponderOptions {
  std::string binding = "payments-api";
  // Advertised as SETTINGS_MAX_CONCURRENT_STREAMS; 0 advertises none.
  uint32_t max_concurrent_streams = 0;
  // Non-zero: answer every stream with only trailers carrying this status.
  int grpc_status = 0;
  // Never answer (streams end only when the client cancels them).
  bool silent = false;
  // Non-zero: send GOAWAY after answering this many streams on a connection.
  uint32_t streams_per_connection = 0;
};

struct ResponderCounts {
  uint64_t streams = 0;           // streams opened by the client
  uint64_t peak_concurrent = 0;   // most streams open at once on a connection
  uint64_t bad_requests = 0;      // not a well-formed ext_proc Process call
  uint64_t early_half_close = 0;  // client ended before the answer was sent
};

class Responder {
 public:
  // Listens on path (replacing a stale socket there) and serves on a thread
  // of its own. nullptr with *error when it cannot listen.
  static std::unique_ptr<Responder> Start(const std::string& path, const ResponderOptions& options,
                                          std::string* error);
  ~Responder();  // stops serving and removes the socket

  // Stops serving; the counts are final afterwards.
  void Stop();
  const ResponderCounts& counts() const { return counts_; }

 private:
  Responder(std::string path, const ResponderOptions& options, base::UniqueFd listener,
            base::UniqueFd wake);
  void Serve();

  const std::string path_;
  const ResponderOptions options_;
  base::UniqueFd listener_;
  base::UniqueFd wake_;  // eventfd: written to stop the thread
  ResponderCounts counts_;
  std::thread thread_;
};

}  // namespace morv::loadgen
