#include "transport/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/oserror.h"
#include "transport/event_loop.h"
#include "transport/method_table.h"

namespace morv::transport {

namespace {

// Pause after an accept failure that more time may cure (descriptors or
// memory exhausted), doubled on each repeat, as gRPC servers do.
constexpr int kFirstAcceptBackoffMs = 5;
constexpr int kMaxAcceptBackoffMs = 1000;

bool IsTransientAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Failures of one pending connection, not of the listener.
bool IsConnectionAcceptError(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM;
}

}  // namespace

Server::Server(ServerOptions options)
    : interceptors_(std::move(options.stream_interceptors)),
      loop_threads_(options.loop_threads != 0 ? options.loop_threads
                                              : std::max(1u, std::thread::hardware_concurrency())),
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

Error Server::Serve(const Listener& listener) {
  std::unique_lock lock(mu_);
  if (phase_ != Phase::kIdle) return Error::Of(ErrServerStopped);

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Error::New("eventfd: " + ErrnoText(errno));
  int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Error::New("listener: " + ErrnoText(errno));
  }
  for (unsigned i = 0; i < loop_threads_; ++i) {
    std::unique_ptr<EventLoop> loop;
    if (Error err = EventLoop::Create(*methods_, &loop)) {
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
      loop->Run();
      std::lock_guard done(mu_);
      --loops_running_;
      stopped_cv_.notify_all();
    });
    ::pthread_setname_np(threads_.back().native_handle(), "morv-loop");
  }
  lock.unlock();

  Error accept_error = Accept(listener);

  lock.lock();
  if (phase_ == Phase::kStopped) {
    // Stopped by GracefulStop or Stop: serving ends when they have ended it.
    stopped_cv_.wait(lock, [this] { return loops_running_ == 0; });
    accept_error = Error();
  }
  serve_active_ = false;
  stopped_cv_.notify_all();
  return accept_error;
}

Error Server::Accept(const Listener& listener) {
  pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {accept_wake_.get(), POLLIN, 0}};
  int backoff_ms = 0;
  size_t next_loop = 0;
  while (true) {
    fds[0].events = backoff_ms > 0 ? 0 : POLLIN;
    int n = ::poll(fds, 2, backoff_ms > 0 ? backoff_ms : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("poll: " + ErrnoText(errno));
    if (fds[1].revents != 0) return {};  // a stop was asked for
    if (fds[0].revents & POLLNVAL) return Error::New("accept: listener closed");
    while (true) {
      int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        backoff_ms = 0;
        loops_[next_loop++ % loops_.size()]->Adopt(UniqueFd(fd));
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (IsConnectionAcceptError(err)) continue;
      if (IsTransientAcceptError(err)) {
        backoff_ms = backoff_ms == 0 ? kFirstAcceptBackoffMs
                                     : std::min(2 * backoff_ms, kMaxAcceptBackoffMs);
        break;
      }
      return Error::New("accept unix " + listener.path() + ": accept4: " + ErrnoText(err));
    }
  }
}

void Server::GracefulStop(std::chrono::milliseconds force_after) {
  std::unique_lock lock(mu_);
  if (!BeginStopLocked()) return;
  for (auto& loop : loops_) loop->BeginGracefulStop();
  auto stopped = [this] { return loops_running_ == 0 && !serve_active_; };
  bool limited = force_after != std::chrono::milliseconds::max();
  if (limited && !stopped_cv_.wait_for(lock, force_after, stopped)) {
    for (auto& loop : loops_) loop->ForceStop();
  }
  stopped_cv_.wait(lock, stopped);
}

void Server::Stop() {
  std::unique_lock lock(mu_);
  if (!BeginStopLocked()) return;
  for (auto& loop : loops_) loop->ForceStop();
  stopped_cv_.wait(lock, [this] { return loops_running_ == 0 && !serve_active_; });
}

bool Server::BeginStopLocked() {
  phase_ = Phase::kStopped;
  if (!accept_wake_) return false;  // never served: nothing runs
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(accept_wake_.get(), &one, sizeof one);
  return true;
}

}  // namespace morv::transport
