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
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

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

// What the runtime runs of the store besides its lookups: the watcher loop,
// on a task of its own until the stop, and the close once both tasks have
// ended.
struct StoreTask {
  std::function<base::Error(std::stop_token)> run;
  std::function<base::Error()> close;
};

// The task of a store, which must outlive it.
StoreTask TaskOf(credentials::Store& store);

struct ServeOptions {
  std::chrono::milliseconds shutdown_timeout = kShutdownTimeout;
  // What the server task runs; empty for the server's own Serve on the
  // listener. Tests put a fake serving outcome here.
  std::function<base::Error(transport::Server&, transport::Listener&)> serve;
};

// `store` is what requests and health checks read; it may be null
// ("missing credential store"). `task.close` runs before returning, once
// `task.run` has ended. Listening failures are returned unchanged before
// anything runs (and the store is not closed).
base::Error RunServer(std::stop_token parent, const std::string& socket_path,
                      const credentials::StoreView* store, StoreTask task,
                      const log::Logger& logger, ServeOptions options = {});

}  // namespace morv::runtime
