#include "runtime/serve.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/build_info.h"
#include "base/cpu_allowance.h"
#include "base/mutex.h"
#include "extproc/decision.h"
#include "extproc/process_call.h"
#include "metrics/collector.h"
#include "metrics/http_server.h"
#include "runtime/interceptors.h"
#include "runtime/notify.h"
#include "runtime/uds.h"
#include "sandbox/confine.h"
#include "transport/server.h"

namespace morv::runtime {
namespace {

// Two tasks sharing a stop source that fires on the first error, which is
// the only one kept.
class TaskGroup {
 public:
  explicit TaskGroup(std::stop_token parent) : forward_(parent, [this] { stop_.request_stop(); }) {}

  std::stop_token token() const { return stop_.get_token(); }
  bool cancelled() const { return stop_.stop_requested(); }

  void Go(std::function<base::Error()> task) {
    tasks_.emplace_back([this, task = std::move(task)] {
      if (base::Error err = task()) {
        {
          base::MutexLock lock(&mu_);
          if (!first_) first_ = err;
        }
        stop_.request_stop();
      }
    });
  }

  // Blocks until the group is cancelled (a stop of the parent or an error).
  void WaitCancelled() {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop_.get_token(), [] { return false; });
  }

  base::Error Wait() {
    for (std::jthread& t : tasks_) t.join();
    base::MutexLock lock(&mu_);
    return first_;
  }

 private:
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> forward_;
  base::Mutex mu_;
  base::Error first_ GUARDED_BY(mu_);
  std::vector<std::jthread> tasks_;
};

// Waits until the store's first reload pass has ended; false when stop came
// first. The pass ends within milliseconds and once, so a short poll of
// Ready costs nothing worth a notification path through the store.
bool AwaitFirstPass(const credentials::StoreView& store, std::stop_token stop) {
  constexpr auto kPoll = std::chrono::milliseconds(1);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!store.Ready()) {
    if (cv.wait_for(lock, stop, kPoll, [&stop] { return stop.stop_requested(); })) return false;
  }
  return true;
}

// The start line of the notifications: the manager's watchdog interval
// (rounded up, so that a short one never reads as none) and the ping
// interval used; a WARN when WATCHDOG_USEC was ignored.
void LogNotifySettings(const NotifySettings& notify, const log::Logger& logger) {
  using std::chrono::ceil;
  using std::chrono::milliseconds;
  if (!notify.watchdog_ignored.empty()) {
    logger.Warn("systemd_notify",
                {{"outcome", "watchdog_ignored"}, {"watchdog_usec", notify.watchdog_ignored}});
  }
  if (notify.watchdog.count() == 0) {
    logger.Info("systemd_notify", {{"watchdog_ms", int64_t{0}}});
    return;
  }
  logger.Info("systemd_notify",
              {{"watchdog_ms", static_cast<int64_t>(ceil<milliseconds>(notify.watchdog).count())},
               {"ping_ms",
                static_cast<int64_t>(ceil<milliseconds>(PingInterval(notify.watchdog)).count())}});
}

// Descriptors opened once serving has begun, which the accept loop's
// account then counts as the process's own, keeping its reserve free beside
// them: the store task's
// (credentials::Store::Run: its inotify, timerfd and wake eventfd, and
// during a pass the root reopened and one envelope), and the metrics
// listener's socket.
constexpr size_t kStoreTaskDescriptors = 5;
constexpr size_t kMetricsDescriptors = 1;

// What serve keeps once confined (see ServeOptions::sandbox).
sandbox::Grants ServeGrants(const ServeOptions& options, const std::string& socket_path,
                            std::optional<uint16_t> metrics_port) {
  sandbox::Grants grants{.read_dirs = options.sandbox_reads,
                         .read_files = {},
                         .socket_dirs = {},
                         .tcp_bind_port = metrics_port};
  // The metrics read the process's own figures; a sanitizer runtime reads
  // its maps there too.
  grants.read_dirs.push_back("/proc/self");
  if (metrics_port) grants.read_files.push_back("/proc/stat");
  const std::filesystem::path socket = std::filesystem::absolute(socket_path);
  grants.socket_dirs.push_back(socket.parent_path());
  return grants;
}

void LogSandbox(const sandbox::Report& report, const log::Logger& logger) {
  logger.Info("sandbox", {{"no_new_privs", report.no_new_privs},
                          {"landlock_abi", static_cast<int64_t>(report.landlock_abi)},
                          {"seccomp_rules", static_cast<int64_t>(report.seccomp_rules)}});
  if (report.missing.empty()) return;
  std::string missing;
  for (const std::string& what : report.missing) {
    missing += (missing.empty() ? "" : "; ") + what;
  }
  logger.Warn("sandbox", {{"outcome", "incomplete"}, {"missing", missing}});
}

}  // namespace

StoreTask TaskOf(credentials::Store& store) {
  return {.run = [&store](std::stop_token stop,
                          const credentials::RunHooks& hooks) { return store.Run(stop, hooks); },
          .close = [&store] { return store.Close(); },
          .progress = [&store] { return store.RunProgress(); },
          .wake_run = [&store] { store.WakeRun(); },
          .stats = [&store] { return store.Stats(); },
          .served = [&store] { return store.Served(); }};
}

base::Error RunServer(std::stop_token parent, const std::string& socket_path,
                      const credentials::StoreView* store, StoreTask task,
                      const log::Logger& logger, ServeOptions options) {
  if (store == nullptr) return base::Error::New("missing credential store");
  transport::Listener listener;
  bool inherited = false;
  if (base::Error err = InheritUds(socket_path, &listener, &inherited)) return err;
  if (!inherited) {
    if (base::Error err = ListenUds(socket_path, logger, &listener)) return err;
  }

  std::atomic<bool> live{false};
  const HealthServer health(*store, live);
  // Counting is on only with metrics: otherwise the decider's pointer stays
  // null and the request path does no metrics work at all.
  std::unique_ptr<extproc::DecisionMetrics> decisions;
  if (!options.metrics_address.empty()) {
    if (!task.stats) return base::Error::New("metrics: missing store stats");
    std::vector<std::string> ids;
    for (const credentials::BindingStats& b : task.stats().bindings) ids.emplace_back(b.id);
    decisions = std::make_unique<extproc::DecisionMetrics>(std::move(ids));
  }
  const extproc::Decider decider(store, &logger, decisions.get());
  // One serving thread per CPU the process may use: more would only share
  // those CPUs (and each brings its own share of the message budget). Fewer
  // when the descriptor limit cannot carry them all with a connection each.
  const base::CpuAllowance cpus = base::ReadCpuAllowance();
  // The notification socket first, so that the fit below counts it.
  std::optional<NotifySettings> notify = NotifySettingsFromEnvironment();
  NotifySend notify_send;
  if (notify) {
    if (base::Error err = SystemdNotify(notify->socket, &notify_send)) {
      // The service manager sees no readiness and acts on that; serving
      // goes on for every other client.
      logger.Warn("systemd_notify", {{"outcome", "unusable"}, {"error", err.text()}});
      notify.reset();
    }
  }
  if (notify) LogNotifySettings(*notify, logger);
  const transport::LoopFit fit = transport::FitLoops(
      static_cast<unsigned>(cpus.usable),
      kStoreTaskDescriptors + (options.metrics_address.empty() ? 0 : kMetricsDescriptors));
  if (fit.loops == 0) {
    return base::Error::New("gRPC server: descriptor limit " + std::to_string(fit.limit) +
                            " is too low for one event loop; raise it (LimitNOFILE= in the unit, "
                            "ulimit -n)");
  }
  const auto threads = static_cast<int64_t>(fit.loops);
  const auto affinity = static_cast<int64_t>(cpus.affinity_cpus);
  const auto quota = static_cast<int64_t>(std::llround(cpus.quota_cpus * 1000));
  if (fit.loops < static_cast<unsigned>(cpus.usable)) {
    logger.Info("serving_threads", {{"threads", threads},
                                    {"affinity_cpus", affinity},
                                    {"quota_millicpus", quota},
                                    {"usable_cpus", static_cast<int64_t>(cpus.usable)},
                                    {"descriptor_limit", static_cast<int64_t>(fit.limit)}});
  } else {
    logger.Info("serving_threads",
                {{"threads", threads}, {"affinity_cpus", affinity}, {"quota_millicpus", quota}});
  }
  const std::string metrics_address = options.metrics_address;  // as given, for messages
  if (options.sandbox) {
    // Names resolve now: once confined, the resolver's files are out of
    // reach. The listener then binds the numeric address.
    std::optional<uint16_t> metrics_port;
    if (!options.metrics_address.empty()) {
      std::string numeric;
      int port = 0;
      if (base::Error err = metrics::ResolveAddress(options.metrics_address, &numeric, &port)) {
        return err.Prefixed("-metrics-address " + options.metrics_address);
      }
      metrics_port = static_cast<uint16_t>(port);
      options.metrics_address = std::move(numeric);
    }
    const sandbox::Grants grants = ServeGrants(options, socket_path, metrics_port);
    sandbox::Report report;
    const std::function<void()> confine = [&] { report = sandbox::Confine(&grants); };
    if (options.alone) {
      options.alone(confine);
    } else {
      confine();
    }
    LogSandbox(report, logger);
  }
  base::Error result;
  {
    // Set before serving starts, once the notifier exists; read by the
    // serve task only.
    ServiceNotifier* notifier_ptr = nullptr;
    transport::Server server(
        {.stream_interceptors = {RecoveryInterceptor(), DisconnectInterceptor()},
         .loop_threads = fit.loops,
         .logger = &logger,
         .on_serving =
             [&notifier_ptr] {
               if (notifier_ptr != nullptr) notifier_ptr->Serving();
             },
         .count = decisions != nullptr});
    server.Register(
        std::string(extproc::kProcessMethod),
        [&decider](transport::ServerCall& call) { return extproc::NewProcessCall(decider, call); },
        /*streaming=*/true);
    health.Register(server);

    // Declared after the server, so it stops (joining its threads and any
    // scrape reading the server) before the server goes.
    std::unique_ptr<metrics::Collector> collector;
    std::unique_ptr<metrics::MetricsServer> metrics_server;
    if (decisions) {
      collector = std::make_unique<metrics::Collector>(metrics::Sources{
          .decisions = decisions.get(), .store = task.stats, .transport = [&server] {
            return server.Counts();
          }});
      if (base::Error err =
              metrics::MetricsServer::Start(options.metrics_address, *collector, &metrics_server)) {
        return err.Prefixed("-metrics-address " + metrics_address);
      }
      logger.Info("metrics_listener", {{"address", metrics_address}});
    }

    std::optional<ServiceNotifier> notifier;
    if (notify) {
      std::vector<ProgressSource> sources = {{.read = [&server] { return server.LoopProgress(); },
                                              .wake = [&server] { server.RequestLoopPasses(); }}};
      if (task.progress && task.wake_run) {
        sources.push_back({.read = [&task] { return std::vector<uint64_t>{task.progress()}; },
                           .wake = [&task] { task.wake_run(); }});
      }
      notifier.emplace(*notify, std::move(notify_send), std::move(sources), logger);
      notifier_ptr = &*notifier;
    }
    credentials::RunHooks hooks;
    if (notifier) {
      const auto served = [&task] {
        return task.served ? std::optional(task.served()) : std::nullopt;
      };
      hooks.after_pass = [&notifier, served] { notifier->StorePassEnded(served()); };
      hooks.config_reload_started = [&notifier] { notifier->ReloadStarted(); };
      hooks.config_reload_ended = [&notifier, served](bool) { notifier->ReloadEnded(served()); };
    }
    if (decisions) {
      // The decision counts follow the binding set through a reload.
      hooks.binding_ids = [&decisions](const std::vector<std::string>& ids) {
        decisions->SetBindings(ids);
      };
    }

    logger.Info("serving",
                {{"version", base::BuildVersion()},
                 {"revision", base::BuildRevision()},
                 {"socket", socket_path},
                 {"bindings", static_cast<int64_t>(task.stats ? task.stats().bindings.size() : 0)},
                 {"loops", static_cast<int64_t>(fit.loops)},
                 {"metrics_address", metrics_address}});
    TaskGroup group(parent);
    group.Go([&]() -> base::Error {
      base::Error err = task.run(group.token(), hooks);
      if (err && !err.Is(base::kErrCanceled)) return err.Prefixed("credential watcher");
      if (group.cancelled()) return {};
      return base::Error::New("credential watcher stopped");
    });
    group.Go([&]() -> base::Error {
      // An inherited socket outlives this process: connections made while
      // the store loads wait in its backlog and are answered with
      // credentials, where accepting at once would answer them 503.
      if (inherited && !AwaitFirstPass(*store, group.token())) return {};
      live = true;
      base::Error err = options.serve ? options.serve(server, listener) : server.Serve(listener);
      live = false;
      if (err && !err.Is(transport::kErrServerStopped)) return err.Prefixed("gRPC server");
      if (group.cancelled()) return {};
      return base::Error::New("gRPC server stopped");
    });

    group.WaitCancelled();
    if (notifier) notifier->Stopping();
    const auto stop_began = std::chrono::steady_clock::now();
    server.GracefulStop(options.shutdown_timeout);
    const auto graceful = std::chrono::steady_clock::now() - stop_began;
    base::Error first = group.Wait();
    if (first && !first.Is(base::kErrCanceled)) result = first;
    logger.Info("stopped",
                {{"reason", result ? "failure" : "signal"},
                 {"graceful_stop_ms",
                  static_cast<int64_t>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(graceful).count())},
                 {"forced", graceful >= options.shutdown_timeout}});
  }

  listener.Close();
  task.close();
  return result;
}

}  // namespace morv::runtime
