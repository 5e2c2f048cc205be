#include "worker.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

#include "transport/client_session.h"

namespace morv::loadgen {

namespace {

// How often in-flight streams are checked against the timeout, and how long
// an idle loop sleeps before it looks at the clock again.
constexpr auto kCheckInterval = std::chrono::milliseconds(100);
constexpr int kIdleWaitMs = 5;
// After the last stream is started, give the ones in flight this much longer
// than the stream timeout before the connections are dropped.
constexpr auto kDrainGrace = std::chrono::seconds(1);
constexpr size_t kReadBuffer = 64 << 10;
// A server that keeps closing connections before any stream ends on them is
// not reconnected to forever.
constexpr int kMaxFruitlessConnections = 3;

}  // namespace

Worker::Worker(const Plan& plan, uint64_t seed)
    : plan_(plan), epoll_(::epoll_create1(EPOLL_CLOEXEC)), rng_(seed | 1) {}

Worker::~Worker() = default;

bool Worker::Open(Slot& slot, uint32_t index, std::string* error) {
  base::UniqueFd fd = transport::ConnectUnixClient(plan_.uds, /*nonblocking=*/true, error);
  if (!fd) return false;
  slot.conn = std::make_unique<Connection>(*this, std::move(fd), slot.concurrency);
  slot.events = EPOLLIN;
  epoll_event ev{};
  ev.events = slot.events;
  ev.data.u32 = index;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, slot.conn->fd(), &ev) != 0) {
    *error = std::string("epoll_ctl: ") + std::strerror(errno);
    slot.conn.reset();
    return false;
  }
  return true;
}

bool Worker::Connect(const std::vector<int>& concurrency, std::string* error) {
  if (!epoll_) {
    *error = std::string("epoll_create1: ") + std::strerror(errno);
    return false;
  }
  slots_.resize(concurrency.size());
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    slots_[i].concurrency = concurrency[i];
    if (!Open(slots_[i], i, error)) return false;
  }
  return true;
}

// Asks for EPOLLOUT only while output waits, so a busy loop never spins on
// a writable socket.
void Worker::Watch(Slot& slot, uint32_t index) {
  const uint32_t events = slot.conn->want_write() ? EPOLLIN | EPOLLOUT : EPOLLIN;
  if (events == slot.events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u32 = index;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, slot.conn->fd(), &ev);
  slot.events = events;
}

Kind Worker::NextKind() {
  // xorshift64*: a uniform draw in [0, 1) for a handful of instructions.
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  const double u = static_cast<double>((rng_ * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53;
  if (u < plan_.mix.forbidden) return Kind::kForbidden;
  if (u < plan_.mix.forbidden + plan_.mix.badrequest) return Kind::kBadRequest;
  return Kind::kOk;
}

bool Worker::Claim(Kind* kind, bool* measured) {
  if (stopping_) return false;
  *measured = now_ >= plan_.measure_start;
  if (*measured) {
    if (now_ >= plan_.deadline ||
        (plan_.budget != nullptr && plan_.budget->fetch_sub(1, std::memory_order_relaxed) <= 0)) {
      stopping_ = true;
      return false;
    }
  }
  *kind = NextKind();
  return true;
}

void Worker::Record(const Stream& s, Outcome outcome, int grpc_status, int64_t latency_ns,
                    Clock::time_point end) {
  if (!s.measured || end > plan_.deadline) return;
  stats_.outcomes[static_cast<size_t>(outcome)]++;
  stats_.sent[static_cast<size_t>(s.kind)]++;
  if (outcome == Outcome::kGrpcError) stats_.grpc_status[grpc_status]++;
  if (outcome != ExpectedOutcome(s.kind)) stats_.unexpected++;
  if (latency_ns >= 0) stats_.latency.Record(static_cast<uint64_t>(latency_ns));
}

void Worker::Run() {
  std::vector<uint8_t> buf(kReadBuffer);
  epoll_event events[64];
  auto next_check = Clock::now() + kCheckInterval;
  auto drain_deadline = Clock::time_point::max();
  for (;;) {
    now_ = Clock::now();
    if (now_ >= plan_.deadline) stopping_ = true;
    if (stopping_ && drain_deadline == Clock::time_point::max()) {
      drain_deadline = now_ + plan_.timeout + kDrainGrace;
    }
    bool busy = false;
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (!slot.conn) continue;
      slot.conn->Flush(now_);
      // A connection the server closed or sent away is replaced, as Envoy
      // would, while there is load left to run.
      if (!slot.conn->alive() || slot.conn->spent()) {
        slot.fruitless = slot.conn->completed() == 0 ? slot.fruitless + 1 : 0;
        slot.conn->Close();
        slot.conn.reset();
        if (stopping_) continue;
        std::string error;
        if (slot.fruitless >= kMaxFruitlessConnections || !Open(slot, i, &error)) {
          lost_connection_ = true;
          continue;
        }
        ++reconnects_;
        slot.conn->Flush(now_);
      }
      Watch(slot, i);
      busy |= !stopping_ || slot.conn->inflight() > 0 || slot.conn->want_write();
    }
    if (!busy) break;
    if (now_ >= drain_deadline) {
      for (Slot& slot : slots_) {
        if (slot.conn) slot.conn->Fail();
      }
      break;
    }
    if (now_ >= next_check) {
      for (Slot& slot : slots_) {
        if (slot.conn) slot.conn->CancelOverdue(now_, plan_.timeout);
      }
      next_check = now_ + kCheckInterval;
    }
    const int n = ::epoll_wait(epoll_.get(), events, std::size(events), kIdleWaitMs);
    for (int i = 0; i < n; ++i) {
      Slot& slot = slots_[events[i].data.u32];
      if (slot.conn) slot.conn->OnReadable(buf.data(), buf.size());
    }
  }
  for (Slot& slot : slots_) {
    if (slot.conn) slot.conn->Close();
  }
}

}  // namespace morv::loadgen
