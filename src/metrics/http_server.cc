#include "metrics/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/oserror.h"
#include "base/unique_fd.h"

namespace morv::metrics {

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
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return base::Error::New("bad host");
  }
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return base::Error::New(base::ErrnoText(errno));
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return base::Error::New(base::ErrnoText(errno));
  }
  std::unique_ptr<HttpLoop> loop;
  if (base::Error err = HttpLoop::Create(collector, std::move(listener), &loop)) return err;
  out->reset(new MetricsServer(std::move(loop)));
  return {};
}

MetricsServer::MetricsServer(std::unique_ptr<HttpLoop> loop)
    : loop_(std::move(loop)), thread_([this] { loop_->Run(); }) {
  ::pthread_setname_np(thread_.native_handle(), "morv-metrics");
}

MetricsServer::~MetricsServer() { loop_->Stop(); }

}  // namespace morv::metrics
