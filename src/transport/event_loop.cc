#include "transport/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <nghttp2/nghttp2.h>

#include "base/only_writer.h"
#include "base/oserror.h"
#include "log/logger.h"

namespace morv::transport {

base::Error EventLoop::Create(const MethodTable& methods, LoopConfig config,
                              std::unique_ptr<EventLoop>* out) {
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return base::Error::New("epoll_create1: " + base::ErrnoText(errno));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Error::New("eventfd: " + base::ErrnoText(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake descriptor; connections use their address
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    return base::Error::New("epoll_ctl: " + base::ErrnoText(errno));
  }
  out->reset(new EventLoop(methods, config, std::move(epoll), std::move(wake)));
  return {};
}

EventLoop::EventLoop(const MethodTable& methods, LoopConfig config, base::UniqueFd epoll,
                     base::UniqueFd wake)
    : methods_(methods),
      config_(config),
      epoll_(std::move(epoll)),
      wake_(std::move(wake)),
      read_buffer_(new char[kReadBufferBytes]),
      counters_(config.count ? std::make_unique<LoopCounters>() : nullptr) {}

EventLoop::~EventLoop() {
  while (flush_queue_.PopFront() != nullptr) {
  }
  // Connections cancel their calls while the loop's timers still exist.
  connections_.clear();
  retired_.clear();
}

void EventLoop::Adopt(base::UniqueFd fd) {
  {
    base::MutexLock lock(&inbox_mu_);
    inbox_.push_back(std::move(fd));
  }
  Wake();
}

void EventLoop::MakeRoom() { Adopt(base::UniqueFd()); }

void EventLoop::BeginGracefulStop() {
  int expected = kRunning;
  requested_mode_.compare_exchange_strong(expected, kGraceful);
  Wake();
}

void EventLoop::ForceStop() {
  requested_mode_.store(kForced);
  Wake();
}

void EventLoop::Wake() {
  uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void EventLoop::HandleWake() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);

  std::vector<base::UniqueFd> adopted;
  {
    base::MutexLock lock(&inbox_mu_);
    adopted.swap(inbox_);
  }
  int requested = requested_mode_.load();
  if (requested > mode_) {
    mode_ = requested;
    std::vector<Connection*> open;
    open.reserve(connections_.size());
    for (auto& [raw, connection] : connections_) open.push_back(raw);
    for (Connection* connection : open) {
      if (mode_ == kForced) {
        connection->NoteCloseReason(CloseReason::kStop);
        connection->CloseWithGoAway(NGHTTP2_NO_ERROR);
      } else {
        connection->GoAway();
      }
    }
  }
  for (base::UniqueFd& fd : adopted) {
    if (!fd) {  // a request to make room
      if (mode_ == kRunning) CloseForRoom();
      continue;
    }
    // A forced stop serves nothing more. A connection the kernel completed
    // before the listener was closed but that reaches this loop after a
    // graceful stop began is served through the two-step stop like the
    // others: closing it unanswered would fail the requests its client has
    // already sent.
    if (mode_ == kForced) {
      config_.open_connections->fetch_sub(1);
      continue;
    }
    auto connection = std::make_unique<Connection>(*this, std::move(fd));
    Connection* raw = connection.get();
    connections_.emplace(raw, std::move(connection));
    if (counters_) counters_->Add(counters_->connections, 1);
    if (!raw->Start()) {
      raw->Close();
    } else if (mode_ == kGraceful) {
      raw->GoAway();
    }
  }
}

void EventLoop::CloseForRoom() {
  // Idle connections that completed their handshake first, then those that
  // never did; the longest silent of the kind. A connection younger than the
  // grace has not had its chance to send the preface and a first call: at the
  // cap, newcomers arriving together must not make room by closing each other.
  const auto now = std::chrono::steady_clock::now();
  const auto grace = config_.handshake_timeout / kRoomGraceShare;
  Connection* victim = nullptr;
  for (auto& [raw, connection] : connections_) {
    if (!raw->can_make_room() || now - raw->accepted_at() < grace) continue;
    if (victim == nullptr || raw->handshake_done() > victim->handshake_done() ||
        (raw->handshake_done() == victim->handshake_done() &&
         raw->last_active() < victim->last_active())) {
      victim = raw;
    }
  }
  if (victim != nullptr) victim->MakeRoom();
}

void EventLoop::MarkDirty(Connection& connection) noexcept {
  if (Connection::FlushQueue::contains(connection) || connection.closed()) return;
  flush_queue_.PushBack(connection);
}

void EventLoop::SetInterest(Connection* connection, uint32_t events, bool added) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = connection;
  if (::epoll_ctl(epoll_.get(), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection->fd(), &ev) !=
      0) {
    connection->Close();
  }
}

void EventLoop::Retire(Connection* connection) {
  flush_queue_.Remove(*connection);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection->fd(), nullptr);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  retired_.push_back(std::move(it->second));
  connections_.erase(it);
}

void EventLoop::Run() {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  // The lines the handlers log during a pass are written together, before
  // the answers go out (Connection::Flush) and at the end of the pass.
  log::LogBatch log_batch;
  while (true) {
    int n = ::epoll_wait(epoll_.get(), events, kMaxEvents,
                         flush_queue_.empty() ? timers_.NextTimeoutMs() : 0);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        HandleWake();
        continue;
      }
      auto* connection = static_cast<Connection*>(events[i].data.ptr);
      // A connection retired earlier in this pass is still allocated.
      if (!connection->closed()) connection->OnEvents(events[i].events);
    }
    timers_.RunDue();
    // A flush can end calls whose handlers queue more output: repeat until
    // quiet. A closed connection has left the queue (Retire).
    while (Connection* connection = flush_queue_.PopFront()) connection->Flush();
    config_.open_connections->fetch_sub(retired_.size());
    if (counters_) counters_->Add(counters_->connections, -static_cast<int64_t>(retired_.size()));
    retired_.clear();
    log_batch.Flush();
    base::AddAsOnlyWriter(passes_);
    if (mode_ != kRunning && connections_.empty()) return;
  }
}

}  // namespace morv::transport
