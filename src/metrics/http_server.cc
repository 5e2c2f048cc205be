#include "metrics/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/oserror.h"
#include "base/unique_fd.h"

namespace morv::metrics {

namespace {

// A numeric address of either family and a port, as a socket takes it.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t length = 0;
};

// Splits "host:port", "[v6]:port" or ":port" into the host (without its
// brackets) and the port.
base::Error SplitAddress(const std::string& address, std::string* host, int* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Error::New("missing port");
  std::string name = address.substr(0, colon);
  const std::string_view port_text = std::string_view(address).substr(colon + 1);
  if (port_text.empty()) return base::Error::New("missing port");
  int value = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value < 1 ||
      value > 65535) {
    return base::Error::New("bad port");
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    if (name.empty()) return base::Error::New("bad host");
  } else if (name.find(':') != std::string::npos) {
    return base::Error::New("bad host: an IPv6 address is written in brackets");
  }
  *host = std::move(name);
  *port = value;
  return {};
}

// The endpoint of a host (empty: every address) and a port. A name is
// resolved; when it has addresses of both families, IPv4 is taken, as the
// listener always took it.
base::Error ResolveEndpoint(const std::string& host, int port, Endpoint* out) {
  if (host.empty()) {
    // Every address: IPv6's any-address also takes IPv4 (IPV6_V6ONLY off),
    // where the kernel has IPv6; else IPv4's.
    const base::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&out->addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_any;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      out->length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&out->addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_ANY);
      in->sin_port = htons(static_cast<uint16_t>(port));
      out->length = sizeof *in;
    }
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Error::New(std::string("bad host: ") + ::gai_strerror(rc));
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
    if (a->ai_family == AF_INET6 && chosen == nullptr) chosen = a;
  }
  if (chosen == nullptr) {
    ::freeaddrinfo(found);
    return base::Error::New("bad host");
  }
  std::memcpy(&out->addr, chosen->ai_addr, chosen->ai_addrlen);
  out->length = chosen->ai_addrlen;
  ::freeaddrinfo(found);
  if (out->addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out->addr)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&out->addr)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return {};
}

}  // namespace

base::Error ResolveAddress(const std::string& address, std::string* numeric, int* port) {
  std::string host;
  if (base::Error err = SplitAddress(address, &host, port)) return err;
  if (host.empty()) {
    *numeric = ":" + std::to_string(*port);
    return {};
  }
  Endpoint endpoint;
  if (base::Error err = ResolveEndpoint(host, *port, &endpoint)) return err;
  char text[INET6_ADDRSTRLEN] = "";
  const bool v4 = endpoint.addr.ss_family == AF_INET;
  const void* raw =
      v4 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&endpoint.addr)->sin_addr)
         : static_cast<const void*>(
               &reinterpret_cast<const sockaddr_in6*>(&endpoint.addr)->sin6_addr);
  if (::inet_ntop(endpoint.addr.ss_family, raw, text, sizeof text) == nullptr) {
    return base::Error::New("bad host");
  }
  *numeric = v4 ? std::string(text) + ":" + std::to_string(*port)
                : "[" + std::string(text) + "]:" + std::to_string(*port);
  return {};
}

base::Error MetricsServer::Start(const std::string& address, const Collector& collector,
                                 std::unique_ptr<MetricsServer>* out) {
  std::string host;
  int port = 0;
  if (base::Error err = SplitAddress(address, &host, &port)) return err;
  Endpoint endpoint;
  if (base::Error err = ResolveEndpoint(host, port, &endpoint)) return err;
  base::UniqueFd listener(
      ::socket(endpoint.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return base::Error::New(base::ErrnoText(errno));
  const int on = 1;
  const int off = 0;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (endpoint.addr.ss_family == AF_INET6 && host.empty()) {
    ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&endpoint.addr), endpoint.length) !=
          0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return base::Error::New(base::ErrnoText(errno));
  }
  std::unique_ptr<HttpLoop> loop;
  if (base::Error err = HttpLoop::Create(collector, std::move(listener), &loop)) return err;
  out->reset(new MetricsServer(std::move(loop)));
  return {};
}

MetricsServer::MetricsServer(std::unique_ptr<HttpLoop> loop)
    : loop_(std::move(loop)), thread_([this] {
        // Named by itself: naming another thread writes to /proc, which a
        // confined process may not.
        ::pthread_setname_np(::pthread_self(), "morv-metrics");
        loop_->Run();
      }) {}

MetricsServer::~MetricsServer() { loop_->Stop(); }

}  // namespace morv::metrics
