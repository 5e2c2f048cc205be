// MetricsServer: the HTTP/1.x listener of the metrics, on one thread of its
// own ("morv-metrics").
//
// It serves GET /metrics (the collector's text exposition) and HEAD /metrics
// (the same head without the body), for an origin-form or an absolute-form
// target, and nothing else: 404 for another path, 405 with "Allow: GET,
// HEAD" for another method, 400 for a GET or HEAD with a body (at once: the
// body is never read) and for a malformed head, 431 for a head beyond
// kMaxHeadBytes. An Upgrade request is served as a plain GET. Every answer
// closes the connection.
//
// Slow and hostile clients are bounded as metrics/http_loop.h says: one
// loop serves every connection, each for at most kRequestTimeoutMs from its
// acceptance (request, answer and close together), at most kMaxConnections
// at once, newcomers closing older ones, each answer written a part at a
// time as its reader takes it. So no client holds the thread, any number of them
// leaves a scraper that sends its request at once answered, and none reaches
// the ext_proc path.
//
// Start binds at once, so a bad address fails before anything serves.
// Destroying the server stops it: it ends the loop, joins its thread and
// closes every connection, answered or not. The collector must outlive it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "metrics/collector.h"
#include "metrics/http_loop.h"

namespace morv::metrics {

// Resolves "host:port" (an IPv4 address, an IPv6 address in brackets, a
// name, or no host for every address; a port 1-65535) into its numeric form
// ("127.0.0.1:9464", "[::1]:9464", ":9464") and the port. A name with
// addresses of both families resolves to its IPv4 one.
base::Error ResolveAddress(const std::string& address, std::string* numeric, int* port);

class MetricsServer {
 public:
  // Listens on `address` (as ResolveAddress takes it; no host: every
  // address of both families). Errors name the reason only ("bad port",
  // "address already in use", ...); the caller adds the address.
  static base::Error Start(const std::string& address, const Collector& collector,
                           std::unique_ptr<MetricsServer>* out);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

 private:
  explicit MetricsServer(std::unique_ptr<HttpLoop> loop);

  std::unique_ptr<HttpLoop> loop_;
  std::jthread thread_;  // runs loop_; joined before loop_ goes
};

}  // namespace morv::metrics
