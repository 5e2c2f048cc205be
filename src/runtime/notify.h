// Notifications to the service manager over systemd's notify protocol
// (sd_notify): readiness, a status line, the stop, and the watchdog's
// keep-alive.
//
// The serve runtime makes a ServiceNotifier only when NOTIFY_SOCKET is set
// (NotifySettingsFromEnvironment); without it nothing is sent and no thread
// runs. A notifier sends
//   - "READY=1" once, when the store's first pass has ended (StorePassEnded)
//     and the server accepts (Serving), whichever comes last;
//   - "STATUS=serving N of M bindings" after a pass whose counts differ from
//     the last ones sent (no binding id, no credential data);
//   - "STOPPING=1" once, at Stopping, which ends the watchdog first;
//   - "WATCHDOG=1" every half of the watchdog interval (WATCHDOG_USEC; no
//     watchdog thread without it), but only while every watched thread has
//     made progress: each period the watchdog asks every progress source
//     to wake its threads, waits the period, and pings only when every count
//     has moved since it asked (ProgressWatch). An idle thread so woken
//     makes progress; a stuck one (a handler blocking its event loop, a hung
//     reload pass) stops the pings, and the service manager restarts the
//     process.
//
// Nothing is logged per notification.
//
// Threads: the notifier owns the watchdog thread (std::jthread), which
// Stopping or the destructor ends and joins. StorePassEnded, Serving and
// Stopping may be called from any thread. The progress sources' functions
// run on the watchdog thread and must stay callable until Stopping or the
// destructor has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "credentials/store.h"

namespace morv::runtime {

// What the watchdog watches: counts that advance while their threads make
// progress, each written by its own thread, and a request (from any thread)
// that those threads wake and make progress soon. The number of counts may
// change (an event loop's count appears once serving starts).
struct ProgressSource {
  std::function<std::vector<uint64_t>()> read;
  std::function<void()> wake;
};

// The watchdog's rule, apart from threads and time. Made with the sources,
// it reads their counts. Wake asks every source to make progress; Advanced
// then reads the counts again and answers whether every one moved since the
// previous reading, which it replaces. A count without an earlier reading
// (a source whose number of counts changed) counts as moved.
class ProgressWatch {
 public:
  explicit ProgressWatch(std::vector<ProgressSource> sources);
  void Wake() const;
  bool Advanced();

 private:
  std::vector<ProgressSource> sources_;
  std::vector<std::vector<uint64_t>> last_;  // by source
};

struct NotifySettings {
  // The service manager's watchdog interval; zero when it watches nothing.
  std::chrono::microseconds watchdog{0};
};

// The settings when NOTIFY_SOCKET is set (WATCHDOG_USEC read through
// sd_watchdog_enabled, which also honours WATCHDOG_PID); nullopt otherwise.
std::optional<NotifySettings> NotifySettingsFromEnvironment();

// Sends one notification ("KEY=value" lines). The default is sd_notify.
using NotifySend = std::function<void(const std::string& state)>;
NotifySend SystemdNotify();

// "serving N of M bindings".
std::string StatusText(const credentials::ServedBindings& served);

class ServiceNotifier {
 public:
  // Starts the watchdog thread when settings.watchdog is positive.
  ServiceNotifier(NotifySettings settings, NotifySend send, std::vector<ProgressSource> sources);
  // Ends the watchdog without sending STOPPING=1.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // A store pass has ended; served is nullopt when the counts are unknown.
  void StorePassEnded(std::optional<credentials::ServedBindings> served) EXCLUDES(mu_);
  // The server accepts connections.
  void Serving() EXCLUDES(mu_);
  // A stop begins: ends the watchdog, then sends STOPPING=1 (once).
  void Stopping() EXCLUDES(mu_);

  // Whether a watchdog thread was started.
  bool has_watchdog() const { return has_watchdog_; }

 private:
  void SendReadyIfDue() REQUIRES(mu_);
  void Watch(std::stop_token stop, std::chrono::microseconds period);

  const NotifySend send_;
  const bool has_watchdog_;
  ProgressWatch watch_;  // the watchdog thread's only
  base::Mutex mu_;
  bool first_pass_ended_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;
  bool ready_sent_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::optional<credentials::ServedBindings> status_sent_ GUARDED_BY(mu_);
  std::jthread watchdog_;  // last: it runs on the members above
};

}  // namespace morv::runtime
