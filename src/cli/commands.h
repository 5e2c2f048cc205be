// The executable's commands and their dispatch.
//
// `run` selects a command by exact comparison of the first argument
// ("check-config", "health", "drain-wait"); anything else, or no argument,
// is serving, which parses the whole list as its flags. Each command parses
// its flags (messages and usage text to stderr_sink) and returns its error
// unchanged; the stop token is the process's SIGINT/SIGTERM stop request.
// `signals`, when given, is where serve takes SIGHUP from, as a request to
// reload its configuration; the other commands leave SIGHUP ignored.
// Commands run on the caller's thread and return only when they are done.
#pragma once

#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "cli/output.h"
#include "cli/signal_stop.h"

namespace morv::cli {

base::Error Run(std::stop_token stop, std::span<const std::string> args, const Output& stdout_sink,
                const Output& stderr_sink, SignalStop* signals = nullptr);

// The serve command; args are all the arguments.
base::Error RunServe(std::stop_token stop, std::span<const std::string> args,
                     const Output& stderr_sink, SignalStop* signals = nullptr);

// Holds the process for -duration (default 30s, bounded to 5m0s) or until
// stop is requested ("context canceled", kErrCanceled).
base::Error RunDrainWait(std::stop_token stop, std::span<const std::string> args,
                         const Output& stderr_sink);

// Probes a running processor's readiness or liveness; prints "SERVING".
base::Error RunHealth(std::stop_token stop, std::span<const std::string> args,
                      const Output& stdout_sink, const Output& stderr_sink);

// Cross-checks the processor configuration against a gateway export.
base::Error RunCheckConfig(std::span<const std::string> args, const Output& stderr_sink);

}  // namespace morv::cli
