#include "transport/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>

#include "base/cpu_allowance.h"
#include "base/oserror.h"
#include "transport/event_loop.h"
#include "transport/method_table.h"

namespace morv::transport {

namespace {

// Pause after an accept failure that more time may cure: memory exhausted
// (doubled on each repeat, as gRPC servers do), or descriptors, for which
// room is being made (not doubled: room comes within a loop pass).
constexpr int kFirstAcceptBackoffMs = 5;
constexpr int kMaxAcceptBackoffMs = 1000;

bool IsOutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

bool IsTransientAcceptError(int err) { return err == ENOBUFS || err == ENOMEM; }

// Held while descriptors last, given up for a newcomer when they run out. An
// eventfd needs no file: a root without /dev (a bare chroot) still has one.
base::UniqueFd OpenSpare() { return base::UniqueFd(::eventfd(0, EFD_CLOEXEC)); }

// The soft descriptor limit; SIZE_MAX when there is none.
size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

// The descriptors the process holds below the limit (one numbered above it,
// inherited from before the limit was lowered, takes no room), from
// /proc/self/fd. Without /proc: the lowest free number, since every number
// below it is taken.
size_t DescriptorsHeld(size_t limit) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) {
    const base::UniqueFd probe = OpenSpare();
    return probe ? static_cast<size_t>(probe.get()) : limit;
  }
  size_t held = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    size_t number = 0;
    const auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (parse_error == std::errc() && end == name.data() + name.size() && number < limit) ++held;
  }
  return held > 0 ? held - 1 : 0;  // without the listing's own descriptor
}

// Whether a connection waits on the listening socket.
bool Waiting(int listener) {
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// The accept loop's account of descriptors, so that connections leave
// kReservedDescriptors free. The limit is read and the process's own
// descriptors are counted when accepting starts; connections and the spare
// are counted as they come and go. Far from the limit that is enough, since
// what the process opens later (the store's watcher loop) is far less than
// the reserve. Near it, the process's own are counted again before a
// descriptor is taken, so that those count too: a listing per connection
// admitted there, never one per refusal.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(const std::atomic<size_t>& connections)
      : limit_(DescriptorLimit()), others_(DescriptorsHeld(limit_)), connections_(connections) {}

  // Whether one more descriptor, for a connection or the spare, leaves the
  // reserve free while the spare is as given.
  bool Room(const base::UniqueFd& spare) {
    const size_t counted = (spare ? 1 : 0) + connections_.load();
    if (!Fits(counted)) return false;
    if (!Fits(counted + kReservedDescriptors)) {
      // Never lowered: a connection closed but not yet subtracted is no room.
      const size_t held = DescriptorsHeld(limit_);
      if (held > counted) others_ = std::max(others_, held - counted);
    }
    return Fits(counted);
  }

 private:
  bool Fits(size_t counted) const { return others_ + counted + 1 + kReservedDescriptors <= limit_; }

  const size_t limit_;
  size_t others_;  // held by the process, neither connections nor the spare
  const std::atomic<size_t>& connections_;
};

// Failures of one pending connection, not of the listener.
bool IsConnectionAcceptError(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM;
}

}  // namespace

LoopFit FitLoops(unsigned wanted, size_t held_later) {
  const size_t limit = DescriptorLimit();
  if (limit == SIZE_MAX) return {.loops = wanted, .limit = limit};
  const size_t fixed =
      DescriptorsHeld(limit) + held_later + kAcceptDescriptors + kReservedDescriptors;
  const size_t per_loop = kLoopDescriptors + 1;  // and one connection
  const size_t fit = limit > fixed ? (limit - fixed) / per_loop : 0;
  return {.loops = static_cast<unsigned>(std::min<size_t>(wanted, fit)), .limit = limit};
}

Server::Server(ServerOptions options)
    : interceptors_(std::move(options.stream_interceptors)),
      loop_threads_(options.loop_threads != 0
                        ? options.loop_threads
                        : static_cast<unsigned>(base::ReadCpuAllowance().usable)),
      logger_(options.logger),
      max_connections_(options.max_connections),
      handshake_timeout_(options.handshake_timeout),
      on_serving_(std::move(options.on_serving)),
      count_(options.count),
      methods_(std::make_unique<MethodTable>()) {}

Server::~Server() { Stop(); }

void Server::Register(std::string full_method, HandlerFactory factory, bool streaming) {
  if (streaming) {
    for (auto it = interceptors_.rbegin(); it != interceptors_.rend(); ++it) {
      factory = [interceptor = *it, next = std::move(factory)](ServerCall& call) {
        return interceptor(call, next);
      };
    }
  }
  methods_->Add(std::move(full_method), std::move(factory));
}

base::Error Server::Serve(Listener& listener) {
  int wake_fd;
  {
    base::MutexLock lock(&mu_);
    if (base::Error err = StartLocked(listener)) return err;
    wake_fd = accept_wake_.get();
  }
  if (on_serving_) on_serving_();

  base::Error accept_error = Accept(listener, wake_fd);
  // Ended by a stop: new connections are refused from now on.
  if (!accept_error) listener.CloseSocket();

  base::MutexLock lock(&mu_);
  if (phase_ == Phase::kStopped) {
    // Stopped by GracefulStop or Stop: serving ends when they have ended it.
    while (loops_running_ != 0) stopped_cv_.Wait(&mu_);
    accept_error = base::Error();
  }
  serve_active_ = false;
  stopped_cv_.SignalAll();
  return accept_error;
}

base::Error Server::StartLocked(Listener& listener) {
  if (phase_ != Phase::kIdle) return base::Error::Of(kErrServerStopped);

  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Error::New("eventfd: " + base::ErrnoText(errno));
  int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Error::New("listener: " + base::ErrnoText(errno));
  }
  for (unsigned i = 0; i < loop_threads_; ++i) {
    std::unique_ptr<EventLoop> loop;
    if (base::Error err =
            EventLoop::Create(*methods_,
                              {.handshake_timeout = handshake_timeout_,
                               .open_connections = &open_connections_,
                               .limits = {.loop_message_budget = LoopMessageBudget(loop_threads_)},
                               .count = count_},
                              &loop)) {
      loops_.clear();
      return err;
    }
    loops_.push_back(std::move(loop));
  }
  accept_wake_ = std::move(wake);
  phase_ = Phase::kServing;
  serve_active_ = true;
  loops_running_ = loops_.size();
  for (auto& loop : loops_) {
    threads_.emplace_back([this, loop = loop.get()] {
      // Named by itself: naming another thread writes that thread's comm
      // file in /proc, which a confined process may not.
      ::pthread_setname_np(::pthread_self(), "morv-loop");
      loop->Run();
      base::MutexLock done(&mu_);
      --loops_running_;
      stopped_cv_.SignalAll();
    });
  }
  return {};
}

base::Error Server::Accept(const Listener& listener, int wake_fd) {
  pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int backoff_ms = 0;
  size_t next_loop = 0;
  DescriptorBudget budget(open_connections_);
  base::UniqueFd spare;
  // When room was last asked for while out of descriptors; reset by each
  // newcomer admitted, so that each one asks once.
  std::chrono::steady_clock::time_point room_asked{};
  const auto admit = [&](int fd) {
    backoff_ms = 0;
    room_asked = {};
    if (open_connections_.fetch_add(1) + 1 > max_connections_) MakeRoom("connection_cap");
    loops_[next_loop++ % loops_.size()]->Adopt(base::UniqueFd(fd));
  };
  // A newcomer that would eat into the reserve is not taken: it fails as at
  // the descriptor limit (EMFILE), so that it is handled the same way.
  const auto accept = [&] {
    if (!budget.Room(spare)) {
      errno = Waiting(listener.fd()) ? EMFILE : EAGAIN;
      return -1;
    }
    return ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  };
  while (true) {
    if (!spare && budget.Room(spare)) spare = OpenSpare();
    fds[0].events = backoff_ms > 0 ? 0 : POLLIN;
    int n = ::poll(fds, 2, backoff_ms > 0 ? backoff_ms : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::New("poll: " + base::ErrnoText(errno));
    if (fds[1].revents != 0) return {};  // a stop was asked for
    if (fds[0].revents & POLLNVAL) return base::Error::New("accept: listener closed");
    while (true) {
      int fd = accept();
      if (fd >= 0) {
        admit(fd);
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        backoff_ms = 0;  // nothing waits: the next client is taken when it comes
        break;
      }
      if (IsConnectionAcceptError(err)) continue;
      if (IsOutOfDescriptors(err)) {
        // Room is asked for once per newcomer (again after a second, of the
        // next loop, when none was made); this one takes the spare's place
        // at once. Until room is made, accepting is retried after a short
        // pause, so a listener that stays readable never spins.
        const auto now = std::chrono::steady_clock::now();
        if (room_asked == std::chrono::steady_clock::time_point{} ||
            now - room_asked >= std::chrono::milliseconds(kMaxAcceptBackoffMs)) {
          MakeRoom("descriptors");
          room_asked = now;
        }
        if (spare) {
          spare.reset();
          fd = accept();
          if (fd >= 0) {
            admit(fd);
            continue;
          }
        }
        backoff_ms = kFirstAcceptBackoffMs;
        break;
      }
      if (IsTransientAcceptError(err)) {
        backoff_ms =
            backoff_ms == 0 ? kFirstAcceptBackoffMs : std::min(2 * backoff_ms, kMaxAcceptBackoffMs);
        break;
      }
      return base::Error::New("accept unix " + listener.path() +
                              ": accept4: " + base::ErrnoText(err));
    }
  }
}

void Server::MakeRoom(std::string_view reason) {
  loops_[next_room_loop_++ % loops_.size()]->MakeRoom();
  ++limit_events_;
  const auto now = std::chrono::steady_clock::now();
  if (logger_ == nullptr || (last_limit_log_ != std::chrono::steady_clock::time_point{} &&
                             now - last_limit_log_ < kLimitLogInterval)) {
    return;
  }
  logger_->Warn("connection_limit",
                {{"reason", reason},
                 {"open_connections", static_cast<int64_t>(open_connections_.load())},
                 {"count", limit_events_}});
  last_limit_log_ = now;
  limit_events_ = 0;
}

void Server::GracefulStop(std::chrono::milliseconds force_after) {
  base::MutexLock lock(&mu_);
  if (!BeginStopLocked()) return;
  for (auto& loop : loops_) loop->BeginGracefulStop();
  bool limited = force_after != std::chrono::milliseconds::max();
  if (limited) {
    const auto force_at = std::chrono::steady_clock::now() + force_after;
    while (!StoppedLocked()) {
      if (!stopped_cv_.WaitUntil(&mu_, force_at)) break;
    }
    if (!StoppedLocked()) {
      for (auto& loop : loops_) loop->ForceStop();
    }
  }
  while (!StoppedLocked()) stopped_cv_.Wait(&mu_);
}

void Server::Stop() {
  base::MutexLock lock(&mu_);
  if (!BeginStopLocked()) return;
  for (auto& loop : loops_) loop->ForceStop();
  while (!StoppedLocked()) stopped_cv_.Wait(&mu_);
}

std::vector<uint64_t> Server::LoopProgress() {
  base::MutexLock lock(&mu_);
  std::vector<uint64_t> progress;
  progress.reserve(loops_.size());
  for (const auto& loop : loops_) progress.push_back(loop->passes());
  return progress;
}

void Server::RequestLoopPasses() {
  base::MutexLock lock(&mu_);
  for (auto& loop : loops_) loop->RequestPass();
}

bool Server::BeginStopLocked() {
  phase_ = Phase::kStopped;
  if (!accept_wake_) return false;  // never served: nothing runs
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(accept_wake_.get(), &one, sizeof one);
  return true;
}

TransportCounts Server::Counts() const {
  TransportCounts counts;
  // loops_ is filled under the lock (and emptied if a loop fails to start).
  base::MutexLock lock(&mu_);
  for (const auto& loop : loops_) {
    if (const LoopCounters* counters = loop->counters()) counters->AddTo(&counts);
  }
  return counts;
}

}  // namespace morv::transport
