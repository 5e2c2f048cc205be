// Store: the processor's credential store.
//
// For every configured binding the store holds at most one validated
// credential, read from the binding's envelope file through an open handle
// on the credential root. NewStore opens and checks the root but reads no
// file; Run performs the first reload pass, then reloads on inotify events in
// the root and on a periodic reconcile tick until it is cancelled or the
// store is closed. One pass answers every event queued when it starts, so a
// burst of changes costs a few passes, not one per event. Events that name
// files read only the bindings on those files (each file once); the
// reconcile tick, a queue overflow, the root replaced, and any event on a
// directory or a symbolic link in the root (a Kubernetes volume swaps its
// "..data" link) read every binding. Until the first pass ends every lookup
// finds no credential and Ready is false.
//
// The binding set can change while the store serves (ApplyConfig). Given
// the configuration file's path (StoreOptions::config_path), Run re-reads
// it when asked (RequestConfigReload: SIGHUP) and when it is replaced in
// its directory: renamed onto, written and closed, or, for a Kubernetes
// volume, its "..data" link swapped. The events of one replacement fold
// into one reload (kConfigSettle after the last). A file that fails any
// check changes nothing; one "config_reload" line says what happened (ERROR
// "rejected" with the error, or INFO "applied" with the counts).
//
// A pass that cannot open the root or an envelope, or read an envelope, for
// want of descriptors or memory (EMFILE, ENFILE, ENOMEM) learns nothing of
// the file: the binding keeps what it serves, with its own deadline, a WARN
// "credential_reload" line with outcome "deferred" says why, and the next
// pass reads again. Any other failure removes the binding's credential.
//
// Liveness, for a watchdog: Run's thread raises RunProgress each time its
// loop wakes and after each pass (one relaxed store), and WakeRun makes a
// waiting loop wake, so an idle store is never taken for a stuck one; a pass
// that hangs stops the count.
//
// Thread safety: Header, HasBinding, Ready, Stats, RunProgress, WakeRun
// and RequestConfigReload may be called from any number of threads at once;
// they take no lock of the reload path and never wait for a pass or a new
// configuration. Reload, ApplyConfig, Run, Close and RootPath may be
// called from any thread; passes and configuration changes run one at a
// time. Every call must return before the store is destroyed.
//
// No credential value ever appears in a log line or an error text. The
// store's one copy of each value lives in a SecretArena (locked, out of core
// dumps) and is wiped once a reload has replaced it and no lookup holds it
// any more, or at Close; a store that cannot lock that memory logs one
// "credential_memory" warning and serves on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/published.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "credentials/close_signal.h"
#include "credentials/envelope.h"
#include "credentials/inotify_watcher.h"
#include "credentials/secret_arena.h"
#include "credentials/snapshot.h"
#include "credentials/store_view.h"
#include "log/logger.h"

namespace morv::credentials {

// A credential stops being served this long before its effective deadline.
inline constexpr base::Duration kSafetyMargin = 30 * base::kSecond;
// At most one credential_status event per binding per interval.
inline constexpr base::Duration kStatusInterval = 30 * base::kSecond;
// Period of Run's reconcile pass.
inline constexpr base::Duration kReconcileInterval = 10 * base::kSecond;
// A configuration reload starts this long after the last event of the
// file's replacement, and at least this long after the previous reload
// (requests in between fold into one).
inline constexpr base::Duration kConfigSettle = 50 * base::kMillisecond;

struct StoreOptions {
  base::Duration reconcile = kReconcileInterval;  // tests shorten it
  // Tests fail a pass's opens with it: asked with the root's path or an
  // envelope's file name before the pass opens it, a nonzero errno it
  // returns fails that open as the system would.
  std::function<int(const std::string& name)> open_fault = nullptr;
  // The configuration file Run re-reads (config::ReadProcessorConfig);
  // empty for none.
  std::string config_path = {};
  // The frame of each credential's served answer (ServedHeader::answer),
  // built with the record; empty for none.
  AnswerFraming answer_framing = nullptr;
};

class Store;

// What a new configuration changed, binding by binding (by ID). A binding is
// unchanged when its whole definition is the same.
struct ConfigChanges {
  size_t added = 0;
  size_t removed = 0;
  size_t changed = 0;
  size_t unchanged = 0;
  bool operator==(const ConfigChanges&) const = default;
};

struct ServedBindings {
  size_t served = 0;      // bindings whose credential would be served now
  size_t configured = 0;  // bindings of the configuration
  bool operator==(const ServedBindings&) const = default;
};

// What the store serves and how its reloads went, for an operator's metrics.
// Never holds a credential value.
struct BindingStats {
  std::string id;       // the configured ID
  bool served = false;  // a credential is served now
  // The served credential's effective deadline (Unix seconds) and version;
  // 0 when none is served.
  double deadline_unix_seconds = 0;
  int32_t kv_version = 0;
  uint64_t reloads[kReloadOutcomes] = {};  // by ReloadOutcome
  // Why no credential is served (UnavailableName); empty while served.
  std::string_view unavailable_reason;
  uint64_t rotations = 0;  // new generations accepted
};
// The configuration reloads so far.
struct ConfigReloadStats {
  uint64_t applied = 0;
  uint64_t rejected = 0;
  bool last_successful = true;           // the configuration read at start counts
  double last_success_unix_seconds = 0;  // the store's start until a reload applies
};
struct StoreStats {
  std::vector<BindingStats> bindings;  // in configuration order
  uint64_t passes = 0;
  double last_pass_end_unix_seconds = 0;  // 0 before the first pass
  double last_pass_seconds = 0;
  uint64_t watcher_overflows = 0;
  ConfigReloadStats config;

  // The bindings served now (credential present and within its deadline)
  // out of those configured; none are served by a closed store.
  ServedBindings Served() const;
};

// Validates cfg (its error is returned unchanged), opens the credential root
// and checks its safety. clock is required ("missing clock", kind
// kErrBinding); a null logger means the process default logger, otherwise it
// must outlive the store. Errors: "credential root is unavailable" and the
// root safety errors (kind kErrUnavailable).
base::Error NewStore(config::Config cfg, std::shared_ptr<const base::Clock> clock,
                     const log::Logger* logger, std::unique_ptr<Store>* out,
                     StoreOptions options = {});

// What Run tells its caller, on Run's thread; each may be empty.
struct RunHooks {
  // A reload pass ended (the first included).
  std::function<void()> after_pass = {};
  // The binding IDs whose decisions are counted: called before a new set is
  // published with the IDs of both sets, and after it with those of the set
  // then served (the new one, or the old one when the apply failed).
  std::function<void(const std::vector<std::string>& ids)> binding_ids = {};
  // A configuration reload begins (before the file is read), and ends,
  // applied or not, after its "config_reload" line.
  std::function<void()> config_reload_started = {};
  std::function<void(bool applied)> config_reload_ended = {};
};

class Store final : public StoreView {
 public:
  ~Store() override;  // closes the store if Close was not called
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // StoreView. Header's errors: "store is closed" (kErrUnavailable), "binding
  // does not match destination" (kErrBinding; also for an unknown id),
  // "credential is unavailable" (kErrUnavailable), "deadline reached"
  // (kErrExpired). HasBinding answers for a closed store too.
  base::Error Header(std::string_view id, const config::Identity& destination,
                     ServedHeader* out) const override;
  bool HasBinding(std::string_view id) const override;
  bool Ready() const override;

  // One reload pass over every binding. Returns the root error, or one
  // joined error of every failed binding ("<error>: binding <id>"), or
  // "store is closed". A deferred binding (above) counts as failed only
  // while it serves nothing.
  base::Error Reload() EXCLUDES(writers_);
  // Reads the bindings on the named entries of the root, each file once;
  // *failures is then the joined error of the failed bindings, as Reload's.
  // False, having read nothing, when the names cannot show what changed (a
  // link or a directory among them, the root replaced, a binding read
  // through a link and a name no binding has): a full pass must follow.
  bool ReloadNamed(const std::unordered_set<std::string>& names, base::Error* failures)
      EXCLUDES(writers_);

  // Replaces the configuration in one pass and one publication: a lookup
  // sees the old binding set or the new one, never a mix. cfg is validated
  // as NewStore validates it, and a credential root at a new path is opened
  // and checked; any failure returns that error and changes nothing.
  // Bindings whose definition is unchanged keep their entry, guard and
  // deadline, and are not read (unless the root moved: then every binding
  // is read from it, guards kept). Added and changed bindings are read
  // before the publication; a changed binding keeps its guard only while it
  // names the same file. Removed bindings go with their guards, and once
  // no lookup holds them their credentials are wiped. Errors: those of
  // NewStore, "store is closed".
  base::Error ApplyConfig(config::Config cfg, ConfigChanges* changes)
      EXCLUDES(writers_, watcher_mu_);

  // The watcher loop: first pass, then watch and reconcile until stop is
  // requested or the store is closed (both return no error). Every change
  // whose event arrives is read by a pass that starts after the event was
  // read; a queue overflow is logged and answered by a pass. Configuration
  // reloads (above) run on the same thread, between passes. Returns "store
  // is closed" when the store is closed on entry. Reload and watcher
  // failures are logged, never returned.
  base::Error Run(std::stop_token stop, const RunHooks& hooks = {}) EXCLUDES(writers_, watcher_mu_);

  // Asks Run for a configuration reload, from any thread: requests that
  // come while one waits or runs fold into one more. A request made before
  // Run's first pass has ended is answered after it.
  void RequestConfigReload() {
    config_reload_requested_.store(true);
    closed_ch_.Nudge();
  }

  // See "Liveness" above.
  uint64_t RunProgress() const { return run_progress_.load(std::memory_order_relaxed); }
  void WakeRun() { closed_ch_.Nudge(); }

  // Closes the store once: ends a running Run, releases the root handle and
  // the watcher. A second call returns no error and does nothing. Error:
  // "credential root close failed" (the store is closed all the same).
  base::Error Close() EXCLUDES(close_mu_, writers_, watcher_mu_);

  // How many bindings are served now, as Stats().Served() counts them,
  // without copying any binding's stats. Any thread, as Stats.
  ServedBindings Served() const;
  // The served state of every binding (as a lookup now would judge it) and
  // the reload counts. Any thread, any time; takes no lock of the reload
  // path (the counts are atomics the pass writes).
  StoreStats Stats() const;
  // From now on, ApplyConfig refuses a credential root that is not beneath
  // one of dirs, as named and as its links resolve ("credential root is
  // outside what this process may read: restart to change the credential
  // root's location"): a process confined at start cannot read elsewhere.
  void KeepRootsBeneath(std::vector<std::string> dirs) EXCLUDES(writers_);
  // The credential root's path, as the configuration applied last names it.
  std::string RootPath() EXCLUDES(writers_) {
    base::MutexLock lock(&writers_);
    return root_path_;
  }

 private:
  friend base::Error NewStore(config::Config, std::shared_ptr<const base::Clock>,
                              const log::Logger*, std::unique_ptr<Store>*, StoreOptions);
  struct Usability {
    bool usable;
    base::Duration remaining;
  };
  Store(config::Config cfg, base::UniqueFd root, std::shared_ptr<const base::Clock> clock,
        const log::Logger& logger, StoreOptions options);

  // Empty on failure, with errno saying why.
  static base::UniqueFd OpenRoot(const std::string& path);

  // The writer's view of the bindings: the snapshot published last.
  const Snapshot& Latest() const REQUIRES(writers_) { return current_.Latest(); }

  // The clocks as one judgement of a binding reads them: a pass reads them
  // once per binding and hands the readings on.
  struct Now {
    base::Instant wall;
    base::Duration monotonic;
  };
  Now ReadNow() const { return {clock_->WallNow(), clock_->MonotonicNow()}; }
  // deadline - wall - kSafetyMargin, clamped to the Duration range.
  static base::Duration RemainingBefore(base::Instant deadline, base::Instant wall);
  base::Duration RemainingBefore(base::Instant deadline) const {
    return RemainingBefore(deadline, clock_->WallNow());
  }
  static Usability EntryUsability(const Credential& entry, const Now& now);
  Usability EntryUsability(const Credential& entry) const {
    return EntryUsability(entry, ReadNow());
  }
  // monotonic_now: the clock's monotonic reading for the limiter.
  void LogStatus(const ServedBinding& binding, bool usable, base::Duration remaining,
                 base::Duration monotonic_now) const EXCLUDES(status_mu_);
  void LogStatus(const ServedBinding& binding, bool usable, base::Duration remaining) const
      EXCLUDES(status_mu_) {
    LogStatus(binding, usable, remaining, clock_->MonotonicNow());
  }

  // Points the watcher's root watch at the root's path, moved from `from`.
  void MoveRootWatch(const std::string& from) REQUIRES(writers_) EXCLUDES(watcher_mu_);
  // The failures of both that a shortage of descriptors or memory caused
  // also set *shortage to the reason logged ("descriptors", "memory"); any
  // failure sets *reason to its cause.
  base::Error RefreshRoot(std::string_view* shortage, Unavailable* reason) REQUIRES(writers_)
      EXCLUDES(watcher_mu_);
  // One read of an envelope file; a shortage sets shortage to its reason,
  // and any failure sets reason to its cause. The value is kept in the
  // arena, so that reads waiting for their turn hold no plaintext elsewhere.
  struct EnvelopeRead {
    base::Error err;
    std::string_view shortage;
    Unavailable reason = Unavailable::kUnreadable;
    bool linked = false;  // the name was a symbolic link
    int32_t kv_version = 0;
    base::Instant deadline;  // the effective deadline
    Fingerprint fingerprint{};
    SecretArena::Block value;
    FileStamp stamp;  // the opened file's status
  };
  // Any thread: touches nothing of the store's but the arena.
  void ReadEnvelope(int root, const std::string& filename, EnvelopeRead* read);
  // The reads of these files, in their order: side by side when there are
  // many and the first pass has not ended (parallel_for.h). Notes the links
  // they went through.
  std::vector<EnvelopeRead> ReadEnvelopes(const std::vector<const std::string*>& files)
      REQUIRES(writers_);
  // Whether the file at the name (resolved as a read resolves it) is the
  // one the binding's entry was read from, unchanged.
  bool Unchanged(const Credential& entry, const std::string& filename) REQUIRES(writers_);
  // A pass's judgement of an entry whose file is unchanged: kept, with its
  // deadline and limit judged now, without reading the file.
  base::Error Reuse(ServedBinding& binding, const Credential& entry) REQUIRES(writers_);
  // Publishes what a read of the binding's file found, judged by (and
  // updating) its guard.
  base::Error Admit(ServedBinding& binding, std::optional<GenerationGuard>& guard,
                    const EnvelopeRead& read) REQUIRES(writers_);
  // Leaves the binding's entry as it is and logs why; true while it serves one.
  bool Defer(const ServedBinding& binding, std::string_view shortage) const REQUIRES(writers_);
  // Whether options_.open_fault fails this open; errno is then its errno.
  bool OpenFaulted(const std::string& name) const;
  // Logs the binding's result and counts it.
  void LogReload(const ServedBinding& binding, int32_t kv_version, ReloadOutcome outcome) const;
  // Removes the binding's entry, logs the result and notes why.
  void Withdraw(ServedBinding& binding, int32_t kv_version, ReloadOutcome outcome,
                Unavailable reason) const;
  // Why a deadline within the safety margin of now stops a credential.
  Unavailable Lapse(base::Instant deadline) const;
  // Records why the pass leaves the binding unserved (kNone: served); a
  // change logs credential_unavailable, or credential_served after one.
  void NoteUnavailable(const ServedBinding& binding, Unavailable reason) const;
  // Records the end of a pass that began at `began` (monotonic).
  void CountPass(base::Duration began) const;
  // Reload for Run: a failure is logged as credential_reload with outcome.
  // With names, only their bindings are read, unless ReloadNamed asks for
  // the full pass.
  void ReloadLogged(std::string_view outcome, const std::unordered_set<std::string>* names)
      EXCLUDES(writers_);
  // Run's configuration reload: reads the file, applies it, logs and counts.
  void ReloadConfig(const RunHooks& hooks) EXCLUDES(writers_, watcher_mu_);
  // A watcher of the configuration file's directory, or null (logged) when
  // there is no file or no watch.
  std::shared_ptr<InotifyWatcher> WatchConfigDirectory() const;
  // The IDs of the bindings served now, in configuration order.
  std::vector<std::string> BindingIds() const;

  void SetWatcher(const std::shared_ptr<InotifyWatcher>& watcher) EXCLUDES(watcher_mu_);
  void ClearWatcher(const std::shared_ptr<InotifyWatcher>& watcher) EXCLUDES(watcher_mu_);

  const std::shared_ptr<const base::Clock> clock_;
  const log::Logger& logger_;
  const StoreOptions options_;

  // Serialises passes, root replacement, guards and publication. Taken
  // before watcher_mu_ when both are held.
  base::Mutex writers_;
  std::string root_path_ GUARDED_BY(writers_);
  std::vector<std::string> root_dirs_ GUARDED_BY(writers_);  // empty: anywhere
  base::UniqueFd root_ GUARDED_BY(writers_);                 // empty after Close
  // By position in the latest snapshot.
  std::vector<std::optional<GenerationGuard>> guards_ GUARDED_BY(writers_);
  // A binding's file was a symbolic link when it was last read, so a change
  // of any name in the root may change what it reads. Cleared by a full
  // pass that finds none.
  bool any_linked_ GUARDED_BY(writers_) = false;
  // Holds every credential value of the snapshots' entries (declared first,
  // so that it outlives them).
  SecretArena arena_;
  // The bindings and their credentials. Published only under writers_,
  // which also makes Latest the pass's own view; lookups read it without
  // any lock of the reload path (base/published.h), and each binding's
  // slot has its own brief lock (snapshot.h).
  base::Published<Snapshot> current_;

  // Serialises credential_status events. A binding's last report time is
  // written only under it, and only ever forward, so a lookup may test it
  // without the lock and skip a report the locked test would also drop.
  mutable base::Mutex status_mu_;

  base::Mutex close_mu_;  // serialises Close
  std::atomic<bool> closed_{false};
  CloseSignal closed_ch_;
  std::atomic<bool> loaded_{false};
  // Written by Run's thread only.
  std::atomic<uint64_t> run_progress_{0};

  base::Mutex watcher_mu_;
  std::shared_ptr<InotifyWatcher> watcher_ GUARDED_BY(watcher_mu_);

  // The counts behind Stats that are not per binding: written by the pass
  // (under writers_) and by Run's thread, read by any thread, so atomics
  // rather than guarded fields.
  mutable std::atomic<uint64_t> passes_{0};
  mutable std::atomic<int64_t> last_pass_end_unix_nanos_{0};
  mutable std::atomic<int64_t> last_pass_nanos_{0};
  std::atomic<uint64_t> watcher_overflows_{0};
  std::atomic<bool> config_reload_requested_{false};
  // Written by Run's thread only.
  std::atomic<uint64_t> config_reloads_applied_{0};
  std::atomic<uint64_t> config_reloads_rejected_{0};
  std::atomic<bool> config_last_successful_{true};
  std::atomic<int64_t> config_last_success_unix_nanos_;
};

}  // namespace morv::credentials
