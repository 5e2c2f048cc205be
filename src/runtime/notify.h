// Notifications to the service manager over systemd's notify protocol:
// readiness, a status line, the stop, and the watchdog's keep-alive.
//
// The serve runtime makes a ServiceNotifier only when NOTIFY_SOCKET is set
// (NotifySettingsFromEnvironment); without it nothing is sent and no thread
// runs. A notifier sends
//   - "READY=1" once, when the store's first pass has ended (StorePassEnded)
//     and the server accepts (Serving), whichever comes last;
//   - "STATUS=serving N of M bindings" after a pass whose counts differ from
//     the last ones queued (no binding id, no credential data);
//   - "RELOADING=1" with "MONOTONIC_USEC=" (CLOCK_MONOTONIC) as a
//     configuration reload begins (ReloadStarted), then the new "STATUS="
//     and "READY=1" when it has ended (ReloadEnded): systemd's
//     notify-reload convention; both only once READY=1 was queued;
//   - "STOPPING=1" once, at Stopping, after which no ping is sent;
//   - "WATCHDOG=1" every half of the watchdog interval (WATCHDOG_USEC),
//     clamped to [kMinPingInterval, kMaxPingInterval], but only while every
//     watched thread has made progress: each period the notifier asks every
//     progress source to wake its threads, waits the period, and pings only
//     when every count has moved since it asked (ProgressWatch). An idle
//     thread so woken makes progress; a stuck one (a handler blocking its
//     event loop, a hung reload pass) stops the pings, and the service
//     manager restarts the process.
//
// Nothing here ever waits for the service manager. The calls only queue;
// the notifier's own thread sends, without a lock held, through a send that
// never blocks. When the manager's queue is full, READY=1, RELOADING=1 and STOPPING=1
// wait in order and are tried again until sent (or the notifier ends); a
// STATUS= that cannot be sent is replaced by the next one, and a ping that
// cannot be sent is dropped (a missed ping is what the watchdog is for).
// What could not be sent is counted and reported by a WARN
// "service_notify" line, at most one per kWarnInterval.
//
// Threads: the notifier owns its thread (std::jthread), which the
// destructor ends and joins after one last try of what is still queued.
// StorePassEnded, Serving and Stopping may be called from any thread. The
// progress sources' functions run on the notifier's thread and must stay
// callable until the destructor has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "credentials/store.h"
#include "log/logger.h"

namespace morv::runtime {

inline constexpr std::chrono::milliseconds kMinPingInterval{100};
inline constexpr std::chrono::milliseconds kMaxPingInterval = std::chrono::hours(1);
// How soon a notification the manager could not take is tried again: the
// first retry, doubled up to the last.
inline constexpr std::chrono::milliseconds kFirstRetry{20};
inline constexpr std::chrono::milliseconds kLastRetry{1000};
inline constexpr std::chrono::seconds kWarnInterval{60};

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
  std::string socket = {};  // NOTIFY_SOCKET
  // The service manager's watchdog interval; zero when it watches nothing.
  std::chrono::microseconds watchdog{0};
  // Why a WATCHDOG_USEC meant for this process was ignored ("0", not a
  // number); empty when it was not.
  std::string watchdog_ignored = {};
};

// The settings when NOTIFY_SOCKET is set; nullopt otherwise. WATCHDOG_USEC
// counts only when WATCHDOG_PID is unset or names this process.
std::optional<NotifySettings> NotifySettingsFromEnvironment();

// Half the watchdog interval, clamped to [kMinPingInterval, kMaxPingInterval].
std::chrono::microseconds PingInterval(std::chrono::microseconds watchdog);

// Sends one notification ("KEY=value" lines) without waiting: 0 when sent,
// else the errno (EAGAIN: the manager's queue is full).
using NotifySend = std::function<int(const std::string& state)>;
// Sends over the socket at address (NotifySocket); its errors name why the
// address cannot be used.
base::Error SystemdNotify(const std::string& address, NotifySend* out);

// "serving N of M bindings".
std::string StatusText(const credentials::ServedBindings& served);

class ServiceNotifier {
 public:
  // Starts the notifier's thread; the watchdog pings when
  // settings.watchdog is positive. logger must outlive the notifier.
  ServiceNotifier(const NotifySettings& settings, NotifySend send,
                  std::vector<ProgressSource> sources, const log::Logger& logger);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // A store pass has ended; served is nullopt when the counts are unknown.
  void StorePassEnded(std::optional<credentials::ServedBindings> served) EXCLUDES(mu_);
  // The server accepts connections.
  void Serving() EXCLUDES(mu_);
  // A configuration reload begins, and has ended (served as StorePassEnded
  // takes it).
  void ReloadStarted() EXCLUDES(mu_);
  void ReloadEnded(std::optional<credentials::ServedBindings> served) EXCLUDES(mu_);
  // A stop begins: no ping from now on, and STOPPING=1 (once).
  void Stopping() EXCLUDES(mu_);

  bool has_watchdog() const { return ping_interval_.count() > 0; }

  // Notifications the manager did not take: dropped (a STATUS= replaced
  // while unsent, a ping) and refused sends that were tried again.
  struct Unsent {
    uint64_t dropped = 0;
    uint64_t retried = 0;
  };
  Unsent unsent() const EXCLUDES(mu_);

 private:
  struct Queued {
    std::string state;
    bool is_status;  // replaced by a newer status while queued
    uint64_t id;
  };
  void Queue(std::string state, bool is_status) REQUIRES(mu_);
  void PassEnded(std::optional<credentials::ServedBindings> served) REQUIRES(mu_);
  void QueueReadyIfDue() REQUIRES(mu_);
  void Run() EXCLUDES(mu_);
  // Sends the oldest queued notification; false when the manager refused it.
  bool SendFirst() REQUIRES(mu_);
  void Ping() REQUIRES(mu_);
  // Counts a refusal and logs it when a warning is due.
  void NoteRefused(const std::string& state, int error, bool dropped) REQUIRES(mu_);

  const NotifySend send_;
  const log::Logger& logger_;
  const std::chrono::microseconds ping_interval_;  // zero: no watchdog
  ProgressWatch watch_;                            // the notifier thread's only

  mutable base::Mutex mu_;
  base::CondVar changed_;  // something was queued, or the stop began
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  bool first_pass_ended_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;
  bool ready_queued_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;  // the destructor runs
  std::optional<credentials::ServedBindings> status_queued_ GUARDED_BY(mu_);
  Unsent unsent_ GUARDED_BY(mu_);
  Unsent unsent_warned_ GUARDED_BY(mu_);  // the counts the last warning gave
  std::optional<std::chrono::steady_clock::time_point> last_warning_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: it runs on the members above
};

}  // namespace morv::runtime
