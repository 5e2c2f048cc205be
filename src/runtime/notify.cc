#include "runtime/notify.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/oserror.h"
#include "runtime/notify_socket.h"

namespace morv::runtime {

using SteadyClock = std::chrono::steady_clock;

ProgressWatch::ProgressWatch(std::vector<ProgressSource> sources) : sources_(std::move(sources)) {
  last_.reserve(sources_.size());
  for (const ProgressSource& source : sources_) last_.push_back(source.read());
}

void ProgressWatch::Wake() const {
  for (const ProgressSource& source : sources_) source.wake();
}

bool ProgressWatch::Advanced() {
  bool advanced = true;
  for (size_t i = 0; i < sources_.size(); ++i) {
    std::vector<uint64_t> now = sources_[i].read();
    const std::vector<uint64_t>& before = last_[i];
    if (now.size() == before.size()) {
      for (size_t j = 0; j < now.size(); ++j) {
        if (now[j] == before[j]) advanced = false;
      }
    }
    last_[i] = std::move(now);
  }
  return advanced;
}

namespace {

// A decimal count of microseconds, nothing else.
std::optional<uint64_t> ParseMicroseconds(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<NotifySettings> NotifySettingsFromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return std::nullopt;
  NotifySettings settings{.socket = socket};
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return settings;
  // The manager names the process it watches; a watchdog meant for another
  // (a parent that exec'd us without clearing it) is not ours to feed.
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
    const std::optional<uint64_t> watched = ParseMicroseconds(pid);
    if (!watched || *watched != static_cast<uint64_t>(::getpid())) return settings;
  }
  const std::optional<uint64_t> value = ParseMicroseconds(usec);
  if (!value) {
    settings.watchdog_ignored = "not a number";
  } else if (*value == 0) {
    settings.watchdog_ignored = "0";
  } else {
    // Kept within the duration type; the ping interval is clamped far
    // below that anyway.
    constexpr auto kLongest = static_cast<uint64_t>(std::chrono::microseconds::max().count());
    settings.watchdog = std::chrono::microseconds(std::min(*value, kLongest));
  }
  return settings;
}

std::chrono::microseconds PingInterval(std::chrono::microseconds watchdog) {
  // Pinged at half the interval, so that one late check does not fire it.
  return std::clamp<std::chrono::microseconds>(watchdog / 2, kMinPingInterval, kMaxPingInterval);
}

base::Error SystemdNotify(const std::string& address, NotifySend* out) {
  auto socket = std::make_shared<NotifySocket>();
  if (base::Error err = NotifySocket::Open(address, socket.get())) return err;
  *out = [socket](const std::string& state) { return socket->Send(state); };
  return {};
}

std::string StatusText(const credentials::ServedBindings& served) {
  return "serving " + std::to_string(served.served) + " of " + std::to_string(served.configured) +
         " bindings";
}

ServiceNotifier::ServiceNotifier(const NotifySettings& settings, NotifySend send,
                                 std::vector<ProgressSource> sources, const log::Logger& logger)
    : send_(std::move(send)),
      logger_(logger),
      ping_interval_(settings.watchdog.count() > 0 ? PingInterval(settings.watchdog)
                                                   : std::chrono::microseconds(0)),
      watch_(std::move(sources)) {
  thread_ = std::jthread([this] { Run(); });
}

ServiceNotifier::~ServiceNotifier() {
  {
    base::MutexLock lock(&mu_);
    ending_ = true;
  }
  changed_.SignalAll();
  thread_.join();
}

void ServiceNotifier::Queue(std::string state, bool is_status) {
  if (is_status) {
    // Only the newest status matters: it takes the place of one still
    // queued, so that it keeps that one's order among the others.
    for (Queued& q : queue_) {
      if (q.is_status) {
        q.state = std::move(state);
        ++unsent_.dropped;
        return;
      }
    }
  }
  queue_.push_back({std::move(state), is_status, next_id_++});
  changed_.SignalAll();
}

void ServiceNotifier::StorePassEnded(std::optional<credentials::ServedBindings> served) {
  base::MutexLock lock(&mu_);
  if (stopping_) return;
  PassEnded(served);
}

void ServiceNotifier::PassEnded(std::optional<credentials::ServedBindings> served) {
  if (served && served != status_queued_) {
    Queue("STATUS=" + StatusText(*served), /*is_status=*/true);
    status_queued_ = served;
  }
  first_pass_ended_ = true;
  QueueReadyIfDue();
}

void ServiceNotifier::Serving() {
  base::MutexLock lock(&mu_);
  if (stopping_) return;
  serving_ = true;
  QueueReadyIfDue();
}

void ServiceNotifier::QueueReadyIfDue() {
  if (ready_queued_ || !first_pass_ended_ || !serving_) return;
  Queue("READY=1", /*is_status=*/false);
  ready_queued_ = true;
}

void ServiceNotifier::ReloadStarted() {
  base::MutexLock lock(&mu_);
  if (stopping_ || !ready_queued_) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t usec = int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
  Queue("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec), /*is_status=*/false);
}

void ServiceNotifier::ReloadEnded(std::optional<credentials::ServedBindings> served) {
  base::MutexLock lock(&mu_);
  if (stopping_) return;
  if (!ready_queued_) {
    // Not ready yet: the reload is one more pass before readiness.
    PassEnded(served);
    return;
  }
  // The manager waits for READY=1 after RELOADING=1, and shows the status
  // it was given last: both go out whatever the counts.
  if (served) {
    Queue("STATUS=" + StatusText(*served), /*is_status=*/true);
    status_queued_ = served;
  }
  Queue("READY=1", /*is_status=*/false);
}

void ServiceNotifier::Stopping() {
  base::MutexLock lock(&mu_);
  if (stopping_) return;
  stopping_ = true;
  Queue("STOPPING=1", /*is_status=*/false);
}

ServiceNotifier::Unsent ServiceNotifier::unsent() const {
  base::MutexLock lock(&mu_);
  return unsent_;
}

bool ServiceNotifier::SendFirst() {
  const Queued first = queue_.front();
  mu_.Unlock();
  const int error = send_(first.state);
  mu_.Lock();
  // A newer status may have taken this entry's text meanwhile: it is then
  // still queued, and the entry stays for it.
  const auto it = std::find_if(queue_.begin(), queue_.end(),
                               [&first](const Queued& q) { return q.id == first.id; });
  if (error == 0) {
    if (it != queue_.end() && it->state == first.state) queue_.erase(it);
    return true;
  }
  NoteRefused(first.state, error, /*dropped=*/false);
  return false;
}

void ServiceNotifier::Ping() {
  mu_.Unlock();
  const bool advanced = watch_.Advanced();
  // Asked after the reading, so that the passes the request causes count
  // as progress in the next period.
  watch_.Wake();
  mu_.Lock();
  // A ping may not overtake what is queued (STOPPING=1 above all), and a
  // queue that waits means the manager takes nothing now anyway.
  if (!advanced || stopping_) return;
  if (!queue_.empty()) {
    ++unsent_.dropped;
    return;
  }
  mu_.Unlock();
  const int error = send_("WATCHDOG=1");
  mu_.Lock();
  if (error != 0) {
    ++unsent_.dropped;
    NoteRefused("WATCHDOG=1", error, /*dropped=*/true);
  }
}

void ServiceNotifier::NoteRefused(const std::string& state, int error, bool dropped) {
  if (!dropped) ++unsent_.retried;
  const SteadyClock::time_point now = SteadyClock::now();
  if (last_warning_ && now - *last_warning_ < kWarnInterval) return;
  last_warning_ = now;
  const std::string_view key = std::string_view(state).substr(0, state.find('='));
  logger_.Warn("service_notify",
               {{"outcome", dropped ? "dropped" : "retrying"},
                {"state", key},
                {"error", base::ErrnoText(error)},
                {"dropped", static_cast<int64_t>(unsent_.dropped - unsent_warned_.dropped)},
                {"retried", static_cast<int64_t>(unsent_.retried - unsent_warned_.retried)}});
  unsent_warned_ = unsent_;
}

void ServiceNotifier::Run() {
  SteadyClock::time_point next_check = SteadyClock::now() + ping_interval_;
  if (has_watchdog()) watch_.Wake();
  std::chrono::milliseconds retry = kFirstRetry;
  SteadyClock::time_point retry_at = SteadyClock::time_point::min();
  base::MutexLock lock(&mu_);
  while (!ending_) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (has_watchdog() && !stopping_ && now >= next_check) {
      Ping();
      next_check = SteadyClock::now() + ping_interval_;
      continue;
    }
    if (!queue_.empty() && now >= retry_at) {
      if (SendFirst()) {
        retry = kFirstRetry;
        retry_at = SteadyClock::time_point::min();
      } else {
        retry_at = SteadyClock::now() + retry;
        retry = std::min(retry * 2, kLastRetry);
      }
      continue;
    }
    std::optional<SteadyClock::time_point> wake;
    if (has_watchdog() && !stopping_) wake = next_check;
    if (!queue_.empty()) wake = std::min(wake.value_or(retry_at), retry_at);
    if (wake) {
      changed_.WaitUntil(&mu_, *wake);
    } else {
      changed_.Wait(&mu_);
    }
  }
  // The process is about to end: one last try of what must reach the
  // manager, in order, and nothing more.
  while (!queue_.empty() && SendFirst()) {
  }
  if (!queue_.empty()) {
    unsent_.dropped += queue_.size();
    last_warning_.reset();
    NoteRefused(queue_.front().state, EAGAIN, /*dropped=*/true);
  }
}

}  // namespace morv::runtime
