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
#include "extproc/headers.h"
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

// The socket handed over by systemd, or a new one at socket_path.
base::Error OpenListener(const std::string& socket_path, const log::Logger& logger,
                         transport::Listener* listener, bool* inherited) {
  if (base::Error err = InheritUds(socket_path, listener, inherited)) return err;
  if (*inherited) return {};
  return ListenUds(socket_path, logger, listener);
}

// Counting is on only with metrics: otherwise the decider's pointer stays
// null and the request path does no metrics work at all.
base::Error NewDecisionMetrics(const ServeOptions& options, const StoreTask& task,
                               std::unique_ptr<extproc::DecisionMetrics>* out) {
  if (options.metrics_address.empty()) return {};
  if (!task.stats) return base::Error::New("metrics: missing store stats");
  std::vector<std::string> ids;
  for (const credentials::BindingStats& b : task.stats().bindings) ids.emplace_back(b.id);
  *out = std::make_unique<extproc::DecisionMetrics>(std::move(ids));
  return {};
}

// The service manager's notification socket, when it set one that works.
std::optional<NotifySettings> OpenNotify(const log::Logger& logger, NotifySend* send) {
  std::optional<NotifySettings> notify = NotifySettingsFromEnvironment();
  if (!notify) return notify;
  if (base::Error err = SystemdNotify(notify->socket, send)) {
    // The service manager sees no readiness and acts on that; serving goes
    // on for every other client.
    logger.Warn("systemd_notify", {{"outcome", "unusable"}, {"error", err.text()}});
    return std::nullopt;
  }
  LogNotifySettings(*notify, logger);
  return notify;
}

// One serving thread per CPU the process may use: more would only share
// those CPUs (and each brings its own share of the message budget). Fewer
// when the descriptor limit cannot carry them all with a connection each.
base::Error FitServingLoops(bool metrics, const log::Logger& logger, transport::LoopFit* fit) {
  const base::CpuAllowance cpus = base::ReadCpuAllowance();
  *fit = transport::FitLoops(static_cast<unsigned>(cpus.usable),
                             kStoreTaskDescriptors + (metrics ? kMetricsDescriptors : 0));
  if (fit->loops == 0) {
    return base::Error::New("gRPC server: descriptor limit " + std::to_string(fit->limit) +
                            " is too low for one event loop; raise it (LimitNOFILE= in the unit, "
                            "ulimit -n)");
  }
  const auto threads = static_cast<int64_t>(fit->loops);
  const auto affinity = static_cast<int64_t>(cpus.affinity_cpus);
  const auto quota = static_cast<int64_t>(std::llround(cpus.quota_cpus * 1000));
  if (fit->loops < static_cast<unsigned>(cpus.usable)) {
    logger.Info("serving_threads", {{"threads", threads},
                                    {"affinity_cpus", affinity},
                                    {"quota_millicpus", quota},
                                    {"usable_cpus", static_cast<int64_t>(cpus.usable)},
                                    {"descriptor_limit", static_cast<int64_t>(fit->limit)}});
  } else {
    logger.Info("serving_threads",
                {{"threads", threads}, {"affinity_cpus", affinity}, {"quota_millicpus", quota}});
  }
  return {};
}

// Confines the process (ServeOptions::sandbox). Names resolve first: once
// confined, the resolver's files are out of reach, so the metrics address
// becomes the numeric one the listener then binds.
base::Error Confine(ServeOptions* options, const std::string& socket_path,
                    const log::Logger& logger) {
  std::optional<uint16_t> metrics_port;
  if (!options->metrics_address.empty()) {
    std::string numeric;
    int port = 0;
    if (base::Error err = metrics::ResolveAddress(options->metrics_address, &numeric, &port)) {
      return err.Prefixed("-metrics-address " + options->metrics_address);
    }
    metrics_port = static_cast<uint16_t>(port);
    options->metrics_address = std::move(numeric);
  }
  const sandbox::Grants grants = ServeGrants(*options, socket_path, metrics_port);
  sandbox::Report report;
  const std::function<void()> confine = [&] { report = sandbox::Confine(&grants); };
  if (options->alone) {
    options->alone(confine);
  } else {
    confine();
  }
  LogSandbox(report, logger);
  return {};
}

// The store's hooks: the notifier's readiness and status, the decision
// counts following the binding set through a reload.
credentials::RunHooks HooksFor(ServiceNotifier* notifier, const StoreTask& task,
                               extproc::DecisionMetrics* decisions) {
  credentials::RunHooks hooks;
  if (notifier != nullptr) {
    const auto served = [&task] {
      return task.served ? std::optional(task.served()) : std::nullopt;
    };
    hooks.after_pass = [notifier, served] { notifier->StorePassEnded(served()); };
    hooks.config_reload_started = [notifier] { notifier->ReloadStarted(); };
    hooks.config_reload_ended = [notifier, served](bool) { notifier->ReloadEnded(served()); };
  }
  if (decisions != nullptr) {
    hooks.binding_ids = [decisions](const std::vector<std::string>& ids) {
      decisions->SetBindings(ids);
    };
  }
  return hooks;
}

// What the serving steps share.
struct Serving {
  const std::string& socket_path;
  transport::Listener& listener;
  bool inherited;
  StoreTask& task;
  const log::Logger& logger;
  const ServeOptions& options;
  const std::string& metrics_address;  // as given, for messages
};

// Runs the store task and the server until the parent stops them or either
// fails, then stops the server gracefully; the first failure.
base::Error RunTasks(std::stop_token parent, Serving& serving, transport::Server& server,
                     const credentials::RunHooks& hooks, std::atomic<bool>& live,
                     ServiceNotifier* notifier) {
  StoreTask& task = serving.task;
  const ServeOptions& options = serving.options;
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
    if (serving.inherited && !AwaitFirstPass(*task.view, group.token())) return {};
    live = true;
    base::Error err =
        options.serve ? options.serve(server, serving.listener) : server.Serve(serving.listener);
    live = false;
    if (err && !err.Is(transport::kErrServerStopped)) return err.Prefixed("gRPC server");
    if (group.cancelled()) return {};
    return base::Error::New("gRPC server stopped");
  });

  group.WaitCancelled();
  if (notifier != nullptr) notifier->Stopping();
  const auto stop_began = std::chrono::steady_clock::now();
  server.GracefulStop(options.shutdown_timeout);
  const auto graceful = std::chrono::steady_clock::now() - stop_began;
  base::Error result;
  base::Error first = group.Wait();
  if (first && !first.Is(base::kErrCanceled)) result = first;
  serving.logger.Info(
      "stopped", {{"reason", result ? "failure" : "signal"},
                  {"graceful_stop_ms",
                   static_cast<int64_t>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(graceful).count())},
                  {"forced", graceful >= options.shutdown_timeout}});
  return result;
}

// The server, its metrics and notifications, from their start to the end
// of the stop, whose outcome goes to *result. A metrics listener that cannot
// start is returned before anything runs.
base::Error Serve(std::stop_token parent, Serving& serving, unsigned loops,
                  extproc::DecisionMetrics* decisions, std::optional<NotifySettings> notify,
                  NotifySend notify_send, base::Error* result) {
  StoreTask& task = serving.task;
  const log::Logger& logger = serving.logger;
  std::atomic<bool> live{false};
  const HealthServer health(*task.view, live);
  const extproc::Decider decider(task.view, &logger, decisions);
  // Set before serving starts, once the notifier exists; read by the serve
  // task only.
  ServiceNotifier* notifier_ptr = nullptr;
  transport::Server server({.stream_interceptors = {RecoveryInterceptor(), DisconnectInterceptor()},
                            .loop_threads = loops,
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
  if (decisions != nullptr) {
    collector = std::make_unique<metrics::Collector>(
        metrics::Sources{.decisions = decisions, .store = task.stats, .transport = [&server] {
                           return server.Counts();
                         }});
    if (base::Error err = metrics::MetricsServer::Start(serving.options.metrics_address, *collector,
                                                        &metrics_server)) {
      return err.Prefixed("-metrics-address " + serving.metrics_address);
    }
    logger.Info("metrics_listener", {{"address", serving.metrics_address}});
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
  const credentials::RunHooks hooks = HooksFor(notifier_ptr, task, decisions);

  logger.Info("serving",
              {{"version", base::BuildVersion()},
               {"revision", base::BuildRevision()},
               {"socket", serving.socket_path},
               {"bindings", static_cast<int64_t>(task.stats ? task.stats().bindings.size() : 0)},
               {"loops", static_cast<int64_t>(loops)},
               {"metrics_address", serving.metrics_address}});
  *result = RunTasks(parent, serving, server, hooks, live, notifier_ptr);
  return {};
}

}  // namespace

StoreTask TaskOf(credentials::Store& store) {
  return {.view = &store,
          .run = [&store](std::stop_token stop,
                          const credentials::RunHooks& hooks) { return store.Run(stop, hooks); },
          .close = [&store] { return store.Close(); },
          .progress = [&store] { return store.RunProgress(); },
          .wake_run = [&store] { store.WakeRun(); },
          .stats = [&store] { return store.Stats(); },
          .served = [&store] { return store.Served(); }};
}

credentials::AnswerFrame ServedAnswerFrame(std::string_view header_name, size_t value_size) {
  return extproc::MutationFrame(header_name, value_size);
}

base::Error RunServer(std::stop_token parent, const std::string& socket_path, StoreTask task,
                      const log::Logger& logger, ServeOptions options) {
  if (task.view == nullptr) return base::Error::New("missing credential store");
  transport::Listener listener;
  bool inherited = false;
  if (base::Error err = OpenListener(socket_path, logger, &listener, &inherited)) return err;
  std::unique_ptr<extproc::DecisionMetrics> decisions;
  if (base::Error err = NewDecisionMetrics(options, task, &decisions)) return err;
  // The notification socket first, so that the fit counts it.
  NotifySend notify_send;
  std::optional<NotifySettings> notify = OpenNotify(logger, &notify_send);
  transport::LoopFit fit;
  if (base::Error err = FitServingLoops(!options.metrics_address.empty(), logger, &fit)) return err;
  const std::string metrics_address = options.metrics_address;  // as given, for messages
  if (options.sandbox) {
    if (base::Error err = Confine(&options, socket_path, logger)) return err;
  }
  Serving serving{.socket_path = socket_path,
                  .listener = listener,
                  .inherited = inherited,
                  .task = task,
                  .logger = logger,
                  .options = options,
                  .metrics_address = metrics_address};
  base::Error result;
  if (base::Error err = Serve(parent, serving, fit.loops, decisions.get(), std::move(notify),
                              std::move(notify_send), &result)) {
    return err;
  }
  listener.Close();
  task.close();
  return result;
}

}  // namespace morv::runtime
