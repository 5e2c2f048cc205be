#include "metrics/http_server.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/mutex.h"
#include "base/oserror.h"
#include "base/unique_fd.h"

namespace morv::metrics {
namespace {

constexpr char kMetricsPath[] = "/metrics";
constexpr char kTextFormat[] = "text/plain; version=0.0.4; charset=utf-8";

// Binds a socket as the listener will, so that an address that cannot be
// bound is reported with its reason (civetweb only says it failed).
base::Error ProbeBind(const std::string& host, int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::New(base::ErrnoText(errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return base::Error::New("bad host");
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Error::New(base::ErrnoText(errno));
  }
  return {};
}

// civetweb writes the Date header with gmtime, whose result lives in one
// static buffer: workers answering at once would race on it.
base::Mutex respond_mu;

void Respond(mg_connection* conn, int status, const char* allow, std::string_view body,
             const char* type) {
  {
    // The body is written after the lock: it may take a slow reader's time.
    base::MutexLock lock(&respond_mu);
    mg_response_header_start(conn, status);
    mg_response_header_add(conn, "Content-Type", type, -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(body.size()).c_str(), -1);
    if (allow != nullptr) mg_response_header_add(conn, "Allow", allow, -1);
    mg_response_header_send(conn);
  }
  mg_write(conn, body.data(), body.size());
}

}  // namespace

base::Error ResolveAddress(const std::string& address, std::string* numeric_host, int* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Error::New("missing port");
  const std::string host = address.substr(0, colon);
  const std::string_view port_text = std::string_view(address).substr(colon + 1);
  if (port_text.empty()) return base::Error::New("missing port");
  int value = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value < 1 ||
      value > 65535) {
    return base::Error::New("bad port");
  }
  if (host.empty()) return base::Error::New("missing host");
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the listener serves IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Error::New(std::string("bad host: ") + ::gai_strerror(rc));
  }
  char text[INET_ADDRSTRLEN] = "";
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ok = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  if (!ok) return base::Error::New("bad host");
  *numeric_host = text;
  *port = value;
  return {};
}

base::Error MetricsServer::Start(const std::string& address, const Collector& collector,
                                 std::unique_ptr<MetricsServer>* out) {
  std::string host;
  int port = 0;
  if (base::Error err = ResolveAddress(address, &host, &port)) return err;
  if (base::Error err = ProbeBind(host, port)) return err;

  static std::once_flag library;
  std::call_once(library, [] { mg_init_library(0); });
  std::unique_ptr<MetricsServer> server(new MetricsServer(collector));
  const std::string ports = host + ":" + std::to_string(port);
  const std::string threads = std::to_string(kWorkerThreads);
  const std::string queue = std::to_string(kQueuedConnections);
  const std::string timeout = std::to_string(kRequestTimeoutMs);
  const char* options[] = {"listening_ports",
                           ports.c_str(),
                           "num_threads",
                           threads.c_str(),
                           "connection_queue",
                           queue.c_str(),
                           "listen_backlog",
                           queue.c_str(),
                           "request_timeout_ms",
                           timeout.c_str(),
                           "enable_keep_alive",
                           "no",
                           "max_request_size",
                           "8192",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.begin_request = &MetricsServer::OnRequest;
  // civetweb's own messages would go to standard error unstructured; the
  // bind failure is reported by the probe above.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  mg_init_data init{&callbacks, server.get(), options};
  char text[256] = "";
  unsigned code = 0;
  mg_error_data error{&code, text, sizeof text};
  server->context_ = mg_start2(&init, &error);
  if (server->context_ == nullptr) {
    return base::Error::New(text[0] != '\0' ? text : "cannot listen");
  }
  *out = std::move(server);
  return {};
}

MetricsServer::~MetricsServer() {
  if (context_ != nullptr) mg_stop(context_);
}

int MetricsServer::OnRequest(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  const auto* self = static_cast<const MetricsServer*>(mg_get_user_data(mg_get_context(conn)));
  if (info->local_uri == nullptr || std::strcmp(info->local_uri, kMetricsPath) != 0) {
    Respond(conn, 404, nullptr, "not found\n", "text/plain; charset=utf-8");
    return 404;
  }
  if (std::strcmp(info->request_method, "GET") != 0) {
    Respond(conn, 405, "GET", "method not allowed\n", "text/plain; charset=utf-8");
    return 405;
  }
  Respond(conn, 200, nullptr, self->collector_.Text(), kTextFormat);
  return 200;
}

}  // namespace morv::metrics
