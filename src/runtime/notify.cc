#include "runtime/notify.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <systemd/sd-daemon.h>

namespace morv::runtime {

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

std::optional<NotifySettings> NotifySettingsFromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return std::nullopt;
  NotifySettings settings;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(/*unset_environment=*/0, &usec) > 0) {
    settings.watchdog = std::chrono::microseconds(usec);
  }
  return settings;
}

NotifySend SystemdNotify() {
  return [](const std::string& state) {
    // A failure to notify is the service manager's to notice (a start that
    // never becomes ready, a watchdog that fires); nothing here can help.
    (void)sd_notify(/*unset_environment=*/0, state.c_str());
  };
}

std::string StatusText(const credentials::ServedBindings& served) {
  return "serving " + std::to_string(served.served) + " of " + std::to_string(served.configured) +
         " bindings";
}

ServiceNotifier::ServiceNotifier(NotifySettings settings, NotifySend send,
                                 std::vector<ProgressSource> sources)
    : send_(std::move(send)),
      has_watchdog_(settings.watchdog.count() > 0),
      watch_(std::move(sources)) {
  if (has_watchdog_) {
    // Pinged at half the interval, so that one late check does not fire it.
    const std::chrono::microseconds period =
        std::max(settings.watchdog / 2, std::chrono::microseconds(1));
    watchdog_ = std::jthread([this, period](std::stop_token stop) { Watch(stop, period); });
  }
}

ServiceNotifier::~ServiceNotifier() {
  watchdog_.request_stop();
  if (watchdog_.joinable()) watchdog_.join();
}

void ServiceNotifier::StorePassEnded(std::optional<credentials::ServedBindings> served) {
  base::MutexLock lock(&mu_);
  if (stopping_) return;
  if (served && served != status_sent_) {
    send_("STATUS=" + StatusText(*served));
    status_sent_ = served;
  }
  first_pass_ended_ = true;
  SendReadyIfDue();
}

void ServiceNotifier::Serving() {
  base::MutexLock lock(&mu_);
  if (stopping_) return;
  serving_ = true;
  SendReadyIfDue();
}

void ServiceNotifier::SendReadyIfDue() {
  if (ready_sent_ || !first_pass_ended_ || !serving_) return;
  send_("READY=1");
  ready_sent_ = true;
}

void ServiceNotifier::Stopping() {
  // Joined before STOPPING=1, so that no ping follows it. The stop request
  // is idempotent; joining twice is not, hence the lock.
  base::MutexLock lock(&mu_);
  if (stopping_) return;
  stopping_ = true;
  watchdog_.request_stop();
  if (watchdog_.joinable()) watchdog_.join();
  send_("STOPPING=1");
}

void ServiceNotifier::Watch(std::stop_token stop, std::chrono::microseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // Asked after the previous reading, so that the passes the request
    // causes count as progress.
    watch_.Wake();
    if (cv.wait_for(lock, stop, period, [&stop] { return stop.stop_requested(); })) return;
    if (watch_.Advanced()) send_("WATCHDOG=1");
  }
}

}  // namespace morv::runtime
