#include "metrics/http_loop.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "base/oserror.h"
#include "metrics/http_message.h"

namespace morv::metrics {
namespace {

constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kTextFormat = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kAllowed = "GET, HEAD";

// epoll tags of the two descriptors that are no connection.
constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;

constexpr int kMaxEvents = 64;
// Bytes a lingering connection may discard per wake, so that a client
// pouring data in cannot keep the loop from the others.
constexpr size_t kDiscardPerWake = 64 << 10;
// A connection's socket send buffer, fixed rather than grown by the kernel
// (up to megabytes each), so that answers that are not read wait in the
// bounded buffered bytes instead.
constexpr int kSendBufferBytes = 256 << 10;
// How long accepting rests when the process is out of descriptors or
// memory, instead of spinning on a listener that stays readable.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// A response with a short plain-text body.
std::string PlainResponse(int status, std::string_view body, std::string_view allow = {}) {
  return ResponseHead(status, kPlainText, body.size(), allow, std::time(nullptr)).append(body);
}

}  // namespace

base::Error HttpLoop::Create(const Collector& collector, base::UniqueFd listener,
                             std::unique_ptr<HttpLoop>* out) {
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return base::Error::New("epoll_create1: " + base::ErrnoText(errno));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Error::New("eventfd: " + base::ErrnoText(errno));
  for (const auto& [fd, tag] : {std::pair{listener.get(), kListenerTag}, {wake.get(), kWakeTag}}) {
    epoll_event in{.events = EPOLLIN, .data = {.u64 = tag}};
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &in) != 0) {
      return base::Error::New("epoll_ctl: " + base::ErrnoText(errno));
    }
  }
  out->reset(new HttpLoop(collector, std::move(listener), std::move(epoll), std::move(wake)));
  return {};
}

HttpLoop::HttpLoop(const Collector& collector, base::UniqueFd listener, base::UniqueFd epoll,
                   base::UniqueFd wake)
    : collector_(collector),
      listener_(std::move(listener)),
      epoll_(std::move(epoll)),
      wake_(std::move(wake)),
      next_tag_(kWakeTag + 1) {}

void HttpLoop::Stop() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void HttpLoop::Run() {
  epoll_event events[kMaxEvents];
  while (true) {
    const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, WaitMs(Clock::now()));
    if (n < 0 && errno != EINTR) return;  // only for a descriptor gone bad
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) return;
      if (tag == kListenerTag) {
        Accept(now);
        continue;
      }
      const auto it = std::find_if(connections_.begin(), connections_.end(),
                                   [tag](const auto& c) { return c->tag == tag; });
      if (it != connections_.end() && (*it)->phase != Phase::kClosed) Serve(**it);
    }
    if (accept_paused_until_ != Clock::time_point{} && now >= accept_paused_until_) {
      epoll_event in{.events = EPOLLIN, .data = {.u64 = kListenerTag}};
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &in);
      accept_paused_until_ = {};
    }
    for (const auto& c : connections_) {
      if (c->phase != Phase::kClosed && c->deadline <= now) Close(*c);
    }
    std::erase_if(connections_, [](const auto& c) { return c->phase == Phase::kClosed; });
  }
}

int HttpLoop::WaitMs(Clock::time_point now) const {
  Clock::time_point until = Clock::time_point::max();
  for (const auto& c : connections_) {
    if (c->phase != Phase::kClosed) {
      until = c->deadline;  // the first open one is the next due
      break;
    }
  }
  if (accept_paused_until_ != Clock::time_point{}) until = std::min(until, accept_paused_until_);
  if (until == Clock::time_point::max()) return -1;
  if (until <= now) return 0;
  // Rounded up, so that the loop does not wake just before the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

void HttpLoop::Accept(Clock::time_point now) {
  for (int i = 0; i < kMaxEvents; ++i) {
    base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
      // Out of descriptors or memory: rest a moment rather than spin on a
      // listener that stays readable.
      epoll_event none{.events = 0, .data = {.u64 = kListenerTag}};
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &none);
      accept_paused_until_ = now + kAcceptPause;
      return;
    }
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    if (open_ >= kMaxConnections) MakeRoom();
    auto c = std::make_unique<Connection>();
    c->tag = next_tag_++;
    c->fd = std::move(fd);
    c->deadline = now + std::chrono::milliseconds(kRequestTimeoutMs);
    if (!Watch(*c, EPOLLIN, EPOLL_CTL_ADD)) continue;
    ++open_;
    connections_.push_back(std::move(c));
    // A request sent with the connection is answered now, before the next
    // newcomers could take its room.
    Read(*connections_.back());
  }
}

// A newcomer's room: a connection already answered goes first, then the
// oldest one still sending its request, then the oldest answer still going
// out (a scraper reading it has sent its request in time).
void HttpLoop::MakeRoom() {
  Connection* reading = nullptr;
  Connection* writing = nullptr;
  for (const auto& c : connections_) {
    switch (c->phase) {
      case Phase::kLingering:
        return Close(*c);
      case Phase::kReading:
        if (reading == nullptr) reading = c.get();
        break;
      case Phase::kWriting:
        if (writing == nullptr) writing = c.get();
        break;
      case Phase::kClosed:
        break;
    }
  }
  Close(reading != nullptr ? *reading : *writing);
}

void HttpLoop::Serve(Connection& c) {
  switch (c.phase) {
    case Phase::kReading:
      return Read(c);
    case Phase::kWriting:
      return Write(c);
    case Phase::kLingering:
      return Linger(c);
    case Phase::kClosed:
      return;
  }
}

void HttpLoop::Read(Connection& c) {
  char buffer[kMaxHeadBytes];
  bool ended = false;
  while (!ended && c.in.size() < kMaxHeadBytes) {
    const ssize_t n = ::recv(c.fd.get(), buffer, kMaxHeadBytes - c.in.size(), 0);
    if (n > 0) {
      c.in.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      ended = true;  // a client may end its side once its request is out
    }
  }
  if (const size_t length = HeadLength(c.in); length != 0) {
    Respond(c, std::string_view(c.in).substr(0, length));
  } else if (ended) {
    Close(c);
  } else if (c.in.size() >= kMaxHeadBytes) {
    Answer(c, PlainResponse(431, "request head too large\n"));
  }
}

void HttpLoop::Respond(Connection& c, std::string_view head) {
  RequestHead request;
  if (const int refused = ParseHead(head, &request); refused != 0) {
    return Answer(c, PlainResponse(refused, "bad request\n"));
  }
  if (request.path != kMetricsPath) return Answer(c, PlainResponse(404, "not found\n"));
  if (request.method != "GET" && request.method != "HEAD") {
    return Answer(c, PlainResponse(405, "method not allowed\n", kAllowed));
  }
  if (request.has_body) return Answer(c, PlainResponse(400, "a request body is not accepted\n"));
  std::unique_ptr<Gzip> gzip;
  if (request.accepts_gzip && Gzip::Create(&gzip)) gzip.reset();  // plain text without memory
  std::string answer =
      StreamedResponseHead(kTextFormat, request.http11, gzip != nullptr, std::time(nullptr));
  if (request.method == "GET") {
    c.body = std::make_unique<Exposition>(Reading());
    c.gzip = std::move(gzip);
    c.chunked = request.http11;
    ++streaming_;
  }
  Answer(c, std::move(answer));
}

std::shared_ptr<const Snapshot> HttpLoop::Reading() {
  const Clock::time_point now = Clock::now();
  std::shared_ptr<const Snapshot> reading = reading_.lock();
  if (reading == nullptr || now - reading_at_ >= kSnapshotReuse) {
    reading = collector_.Read();
    reading_ = reading;
    reading_at_ = now;
  }
  return reading;
}

void HttpLoop::Answer(Connection& c, std::string answer) {
  std::string().swap(c.in);
  c.out = std::move(answer);
  c.phase = Phase::kWriting;
  Write(c);
}

void HttpLoop::Refill(Connection& c) {
  c.out.clear();
  c.sent = 0;
  while (c.out.empty() && c.body != nullptr) {
    text_.clear();
    const bool more = c.body->Next(kPartBytes, &text_);
    std::string_view part = text_;
    if (c.gzip != nullptr) {
      compressed_.clear();
      c.gzip->Add(text_, !more, &compressed_);
      part = compressed_;
    }
    if (!c.chunked) {
      c.out.append(part);
    } else if (!part.empty()) {
      char size[24];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      c.out.append(size, static_cast<size_t>(n)).append(part).append("\r\n");
    }
    if (!more) {
      if (c.chunked) c.out.append("0\r\n\r\n");
      EndStream(c);
    }
  }
}

// The streamed answer's state goes; once no answer is streamed, the
// memory a scrape freed is handed back (a large one frees tens of
// megabytes that malloc would otherwise keep).
void HttpLoop::EndStream(Connection& c) {
  if (c.body == nullptr) return;
  c.body.reset();
  c.gzip.reset();
  if (--streaming_ == 0) {
    std::string().swap(text_);
    std::string().swap(compressed_);
    ::malloc_trim(0);
  }
}

void HttpLoop::Write(Connection& c) {
  while (true) {
    while (c.sent < c.out.size()) {
      const ssize_t n =
          ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Watch(c, EPOLLOUT, EPOLL_CTL_MOD)) Close(c);
        return;
      }
      return Close(c);
    }
    if (c.body == nullptr) break;
    Refill(c);
  }
  std::string().swap(c.out);
  // The end of the answer, then whatever the client still sends is read
  // and dropped until it closes: closing with unread bytes would reset the
  // connection, and the client could lose the answer.
  ::shutdown(c.fd.get(), SHUT_WR);
  c.phase = Phase::kLingering;
  if (!Watch(c, EPOLLIN, EPOLL_CTL_MOD)) return Close(c);
  Linger(c);
}

void HttpLoop::Linger(Connection& c) {
  char buffer[4096];
  for (size_t dropped = 0; dropped < kDiscardPerWake;) {
    const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    return Close(c);
  }
}

void HttpLoop::Close(Connection& c) {
  if (c.phase == Phase::kWriting) {
    EndStream(c);
    // An answer cut short is reset, not left to the kernel to send on for
    // minutes after the descriptor is gone.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  std::string().swap(c.in);
  std::string().swap(c.out);
  c.fd.reset();  // which also takes it out of the epoll set
  c.phase = Phase::kClosed;
  --open_;
}

bool HttpLoop::Watch(Connection& c, uint32_t events, int op) {
  epoll_event e{.events = events, .data = {.u64 = c.tag}};
  return ::epoll_ctl(epoll_.get(), op, c.fd.get(), &e) == 0;
}

}  // namespace morv::metrics
