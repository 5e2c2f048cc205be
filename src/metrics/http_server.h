// MetricsServer: the HTTP listener of the metrics, on its own threads.
//
// It serves GET /metrics (the collector's text exposition) and nothing else:
// 404 for any other path, 405 with "Allow: GET" for another method on
// /metrics. It runs on civetweb with a bounded number of worker threads and
// queued connections, no keep-alive and a request timeout of a few seconds,
// so a slow or hostile scraper holds at most one worker for that long, never
// more than the listener's own threads, and never reaches the ext_proc path.
//
// Start binds at once, so a bad address fails before anything serves.
// Destroying the server stops it: it closes the listener and joins its
// threads, waiting for scrapes in progress. The collector must outlive it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "metrics/collector.h"

struct mg_context;
struct mg_connection;

namespace morv::metrics {

// Worker threads: each serves one connection at a time.
inline constexpr int kWorkerThreads = 4;
// Accepted connections waiting for a worker.
inline constexpr int kQueuedConnections = 16;
// The longest a connection may take to send its request.
inline constexpr int kRequestTimeoutMs = 5000;

// Splits "host:port" (an IPv4 address or a name that resolves to one, and a
// port 1-65535) into the numeric address and the port.
base::Error ResolveAddress(const std::string& address, std::string* numeric_host, int* port);

class MetricsServer {
 public:
  // Listens on `address` ("host:port"). Errors name the reason only ("bad
  // port", "address already in use", ...); the caller adds the address.
  static base::Error Start(const std::string& address, const Collector& collector,
                           std::unique_ptr<MetricsServer>* out);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

 private:
  explicit MetricsServer(const Collector& collector) : collector_(collector) {}
  static int OnRequest(::mg_connection* conn);

  const Collector& collector_;
  mg_context* context_ = nullptr;
};

}  // namespace morv::metrics
