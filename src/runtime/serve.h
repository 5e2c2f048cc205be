// The serve runtime: one gRPC server on the Unix socket (ext_proc and health
// services behind the stream interceptors) running beside the credential
// store's watcher loop, and their stop in a fixed order.
//
// RunServer returns only when everything has stopped: on a stop request of
// `parent` (no error), or when either task fails ("credential watcher: <error>",
// "credential watcher stopped", "gRPC server: <error>", "gRPC server stopped").
// It then stops the server gracefully (forced after kShutdownTimeout), waits
// for both tasks, closes the listener (which removes the socket file while
// it is still ours) and closes the store.
//
// Under systemd socket activation (see InheritUds) the server serves on the
// inherited socket instead, and accepts only once the store's first reload
// pass has ended; the stop closes only this process's copy of the socket,
// so connections made meanwhile wait in its backlog for the next process.
// Without activation the server accepts at once, while the store loads.
//
// Under a service manager that set NOTIFY_SOCKET (see notify.h) it also
// sends READY=1 once the first pass has ended and the server accepts, a
// STATUS= line after passes that change how many bindings are served,
// RELOADING=1 as a configuration reload begins and the new STATUS= and
// READY=1 when it ends, STOPPING=1 as the stop begins (before the graceful stop), and, with
// WATCHDOG_USEC, the watchdog's pings while every event loop and the store
// task make progress. Without NOTIFY_SOCKET none of this runs.
//
// With options.sandbox the process confines itself before serving: one
// INFO "sandbox" line says what is in force, and a WARN "sandbox" line what
// the kernel or an outer sandbox did not allow (serving goes on).
//
// With a metrics address the runtime also counts the ext_proc decisions and
// serves the metrics over HTTP on that address (metrics/http_server.h), on
// threads of their own, from before serving until everything has stopped;
// an address that cannot be bound fails RunServer at once with
// "-metrics-address <address>: <why>". Without one nothing is counted on the
// request path and no listener is opened. The decision counts follow the
// binding set through configuration reloads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "credentials/store.h"
#include "credentials/store_view.h"
#include "log/logger.h"
#include "runtime/health.h"

namespace morv::transport {
class Listener;
class Server;
}  // namespace morv::transport

namespace morv::runtime {

inline constexpr std::chrono::milliseconds kShutdownTimeout{10000};

// The store as the runtime uses it: the view its lookups read, the watcher
// loop, on a task of its own until the stop, and the close once both tasks
// have ended. run calls the hooks on its thread (credentials::RunHooks: after
// each pass, and around configuration reloads). The other members may be
// empty: progress and wake_run are the watcher loop's liveness for the
// watchdog (see credentials::Store), stats what the metrics and the status
// line read (any thread).
struct StoreTask {
  // What requests and health checks read; null fails RunServer ("missing
  // credential store").
  const credentials::StoreView* view = nullptr;
  std::function<base::Error(std::stop_token, const credentials::RunHooks& hooks)> run;
  std::function<base::Error()> close;
  std::function<uint64_t()> progress = {};
  std::function<void()> wake_run = {};
  std::function<credentials::StoreStats()> stats = {};
  // The served count alone, for what follows every pass.
  std::function<credentials::ServedBindings()> served = {};
};

// The task of a store (its view included), which must outlive it.
StoreTask TaskOf(credentials::Store& store);

// The frame of the answer a store builds per credential
// (credentials::StoreOptions::answer_framing): the ext_proc service's
// header mutation, which it then sends as the store built it.
credentials::AnswerFrame ServedAnswerFrame(std::string_view header_name, size_t value_size);

struct ServeOptions {
  std::chrono::milliseconds shutdown_timeout = kShutdownTimeout;
  // What the server task runs; empty for the server's own Serve on the
  // listener. Tests put a fake serving outcome here.
  std::function<base::Error(transport::Server&, transport::Listener&)> serve;
  // "host:port" of the metrics listener; empty for none.
  std::string metrics_address;
  // Confines the process (sandbox/confine.h) once the sockets are open and
  // before any thread of the runtime starts: reading only beneath
  // sandbox_reads (the configuration's and the credential root's
  // directories), /proc/self and, with metrics, /proc/stat; the socket made
  // and removed in its directory; TCP bound only on the metrics port. Off
  // by default, for tests that run the runtime inside their own process.
  bool sandbox = false;
  std::vector<std::string> sandbox_reads = {};
  // Runs the confinement while no other thread of the process runs (the
  // process entry pauses its signal receiver); empty runs it at once.
  std::function<void(const std::function<void()>&)> alone = {};
};

// `task.close` runs before returning, once `task.run` has ended. Listening failures are returned
// unchanged before anything runs (and the store is not closed), and so is a descriptor limit that
// cannot carry one event loop ("gRPC server: descriptor limit N is too low for one event loop;
// ...").
base::Error RunServer(std::stop_token parent, const std::string& socket_path, StoreTask task,
                      const log::Logger& logger, ServeOptions options = {});

}  // namespace morv::runtime
