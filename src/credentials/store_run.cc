// The watcher loop and close.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/only_writer.h"
#include "base/wipe.h"
#include "credentials/store.h"

namespace morv::credentials {
namespace {

void SignalEventFd(int fd) {
  const uint64_t one = 1;
  // A full counter is already readable; nothing is lost.
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

// Arms a periodic timer whose first expiry is one period from now.
void ArmTicker(int timer, base::Duration period) {
  period = std::max(period, base::kMillisecond);
  itimerspec spec{};
  spec.it_interval.tv_sec = period / base::kSecond;
  spec.it_interval.tv_nsec = period % base::kSecond;
  spec.it_value = spec.it_interval;
  timerfd_settime(timer, 0, &spec, nullptr);
}

// Arms a one-shot timer to expire `after` from now, replacing any earlier
// expiry; 0 disarms it.
void ArmOnce(int timer, base::Duration after) {
  itimerspec spec{};
  spec.it_value.tv_sec = after / base::kSecond;
  spec.it_value.tv_nsec = after % base::kSecond;
  timerfd_settime(timer, 0, &spec, nullptr);
}

bool Armed(int timer) {
  itimerspec spec{};
  timerfd_gettime(timer, &spec);
  return spec.it_value.tv_sec != 0 || spec.it_value.tv_nsec != 0;
}

}  // namespace

void Store::ReloadLogged(std::string_view outcome, const std::unordered_set<std::string>* names) {
  // The pass's lines go out together, a write per LogBatch::kMaxBytes
  // rather than one per line, before anything that follows the pass.
  log::LogBatch batch;
  // The error text is not logged: the per-binding events tell the story.
  base::Error err;
  if (names == nullptr || !ReloadNamed(*names, &err)) err = Reload();
  const bool failed = static_cast<bool>(err);
  batch.Flush();
  // The pass's frames (the file read, the parse) lay below this one.
  base::WipeStack();
  // The last bytes the pass copied or scanned are still in the vector
  // registers. This thread's next first call of a library function (the
  // watcher's set-up after the first pass) has the dynamic linker save them
  // on the stack, above the region just wiped, where they would stay.
  base::WipeVectorRegisters();
  if (failed) logger_.Warn("credential_reload", {{"outcome", outcome}});
}

base::Error Store::Run(std::stop_token stop, const RunHooks& hooks) {
  if (closed_) return UnavailableError("store is closed");
  // wake: written on cancellation, on Close, by WakeRun and by
  // RequestConfigReload. ticker: the reconcile pass; reading its expiration
  // count drops the ticks a slow pass missed. settle: the configuration
  // reload to come, armed by the events of a replaced file (it fires once
  // they have stopped coming) and by a request too soon after the last one.
  const base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const base::UniqueFd ticker(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  const base::UniqueFd settle(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!wake || !ticker || !settle) {
    return UnavailableError("credential watcher loop is unavailable");
  }
  if (!closed_ch_.Attach(wake.get())) return {};  // closed since the test above
  const struct DetachOnReturn {
    CloseSignal& signal;
    int fd;
    ~DetachOnReturn() { signal.Detach(fd); }
  } detach{closed_ch_, wake.get()};
  const std::stop_callback on_stop(stop, [fd = wake.get()] { SignalEventFd(fd); });

  const auto progressed = [this] { base::AddAsOnlyWriter(run_progress_); };
  const auto pass = [&](std::string_view outcome,
                        const std::unordered_set<std::string>* names = nullptr) {
    ReloadLogged(outcome, names);
    progressed();
    if (hooks.after_pass) hooks.after_pass();
  };
  pass("initial_unavailable");

  std::shared_ptr<InotifyWatcher> watcher;
  if (InotifyWatcher::Create(&watcher)) {
    logger_.Error("credential_watcher", {{"outcome", "unavailable"}});
  } else if (watcher->Add(RootPath())) {
    logger_.Error("credential_watcher", {{"outcome", "unavailable"}});
    watcher->Close();
    watcher.reset();
  } else {
    SetWatcher(watcher);
  }
  const struct ReleaseOnReturn {
    Store& store;
    std::shared_ptr<InotifyWatcher>& watcher;
    ~ReleaseOnReturn() {
      if (!watcher) return;
      store.ClearWatcher(watcher);
      watcher->Close();
    }
  } release{*this, watcher};
  // Run's own: no other thread touches the configuration's watch.
  std::shared_ptr<InotifyWatcher> config_watcher = WatchConfigDirectory();

  ArmTicker(ticker.get(), options_.reconcile);
  // A reload asked for before the loop could hear it.
  if (config_reload_requested_) SignalEventFd(wake.get());
  const auto ended = [&] { return stop.stop_requested() || closed_; };
  std::optional<std::chrono::steady_clock::time_point> last_config_reload;
  for (;;) {
    pollfd fds[] = {{wake.get(), POLLIN, 0},
                    {ticker.get(), POLLIN, 0},
                    {watcher ? watcher->fd() : -1, POLLIN, 0},  // poll skips -1
                    {config_watcher ? config_watcher->fd() : -1, POLLIN, 0},
                    {settle.get(), POLLIN, 0}};
    if (poll(fds, std::size(fds), -1) < 0) {
      if (errno == EINTR) continue;
      return UnavailableError("credential watcher loop is unavailable");
    }
    if (fds[0].revents & POLLIN) {
      // A stop or a close stays visible through ended(), a configuration
      // reload through its flag; a WakeRun only asks for the progress below.
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(wake.get(), &count, sizeof count);
    }
    if (ended()) return {};
    progressed();
    // Every wake-up ready now is answered by one pass that starts after all
    // of them: a full pass reads every file, a targeted one every file the
    // events named, so it covers every change whose event was read before
    // it began. What arrives during the pass stays queued and wakes the loop
    // again when the pass is done.
    bool due = false;
    std::unordered_set<std::string> named;
    if (fds[1].revents & POLLIN) {
      uint64_t expirations = 0;
      [[maybe_unused]] ssize_t n = read(ticker.get(), &expirations, sizeof expirations);
      due = true;
    }
    if (watcher && fds[2].revents != 0) {
      InotifyWatcher::Pending pending;
      const bool alive =
          watcher->ReadPending(&pending) && (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
      // An overflow lost events: only a pass can tell what changed.
      if (pending.overflows > 0) {
        const uint64_t total =
            watcher_overflows_.fetch_add(pending.overflows, std::memory_order_relaxed) +
            pending.overflows;
        // The kernel does not say how many events it dropped.
        logger_.Warn("credential_watcher", {{"outcome", "overflow"},
                                            {"overflows", static_cast<int64_t>(pending.overflows)},
                                            {"overflows_total", static_cast<int64_t>(total)},
                                            {"full_pass", true}});
      }
      due = due || pending.overflows > 0 || pending.directories;
      named = std::move(pending.names);
      if (!alive) {
        if (ended()) return {};
        // Not recreated: the reconcile ticker alone keeps the store current.
        logger_.Error("credential_watcher", {{"outcome", "failed"}});
        ClearWatcher(watcher);
        watcher->Close();
        watcher.reset();
      }
    }
    if (config_watcher && fds[3].revents != 0) {
      InotifyWatcher::Pending pending;
      const bool alive = config_watcher->ReadPending(&pending) &&
                         (fds[3].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
      // Each event (or lost event) puts the reload off until the
      // replacement is over: one replacement, one reload.
      if (pending.events > 0 || pending.overflows > 0) ArmOnce(settle.get(), kConfigSettle);
      if (!alive) {
        if (ended()) return {};
        // SIGHUP still reloads.
        logger_.Error("config_watcher", {{"outcome", "failed"}});
        config_watcher->Close();
        config_watcher.reset();
      }
    }
    bool reload_config = false;
    if (config_reload_requested_.exchange(false) && !options_.config_path.empty()) {
      // At most one reload per settle time: a burst of requests is answered
      // by one at once and one more when the time is up.
      const std::chrono::nanoseconds since =
          last_config_reload ? std::chrono::steady_clock::now() - *last_config_reload
                             : std::chrono::nanoseconds::max();
      if (since.count() >= kConfigSettle) {
        reload_config = true;
      } else if (!Armed(settle.get())) {
        ArmOnce(settle.get(), kConfigSettle - since.count());
      }
    }
    if (fds[4].revents & POLLIN) {
      uint64_t expirations = 0;
      [[maybe_unused]] ssize_t n = read(settle.get(), &expirations, sizeof expirations);
      reload_config = !options_.config_path.empty();
    }
    if (reload_config) {
      // The reload reads the file as it is now, which covers a replacement
      // still settling.
      ArmOnce(settle.get(), 0);
      ReloadConfig(hooks);
      last_config_reload = std::chrono::steady_clock::now();
      progressed();
    }
    if (due) {
      pass("unavailable");
    } else if (!named.empty()) {
      pass("unavailable", &named);
    }
  }
}

void Store::SetWatcher(const std::shared_ptr<InotifyWatcher>& watcher) {
  base::MutexLock lock(&watcher_mu_);
  if (closed_) {
    watcher->Close();
    return;
  }
  watcher_ = watcher;
}

void Store::ClearWatcher(const std::shared_ptr<InotifyWatcher>& watcher) {
  base::MutexLock lock(&watcher_mu_);
  if (watcher_ == watcher) watcher_.reset();
}

base::Error Store::Close() {
  base::MutexLock closing(&close_mu_);
  if (closed_) return {};
  closed_ = true;
  closed_ch_.Fire();
  base::UniqueFd root;
  {
    base::MutexLock lock(&writers_);  // waits for a running pass
    root = std::move(root_);
    // The values are wiped now (or when a lookup still holding one ends),
    // not when the store is destroyed.
    const Snapshot& bindings = Latest();
    for (size_t i = 0; i < bindings.size(); ++i) bindings.at(i).Publish(nullptr);
  }
  std::shared_ptr<InotifyWatcher> watcher;
  {
    base::MutexLock lock(&watcher_mu_);
    watcher = std::move(watcher_);
  }
  if (watcher) watcher->Close();
  if (root && ::close(root.release()) != 0) {
    return UnavailableError("credential root close failed");
  }
  return {};
}

}  // namespace morv::credentials
