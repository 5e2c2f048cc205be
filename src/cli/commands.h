// The executable's commands and their dispatch.
//
// `run` selects a command by exact comparison of the first argument
// ("check-config", "health", "drain-wait"); anything else, or no argument,
// is serving, which parses the whole list as its flags. Each command parses
// its flags (messages and usage text to stderr_sink) and returns its error
// unchanged; the stop token is the process's SIGINT/SIGTERM stop request.
// Every command takes -version (prints the version line to stdout_sink).
// serve takes SIGHUP, through entry.signals, as a request to reload its
// configuration; the other commands leave SIGHUP ignored.
// Commands run on the caller's thread and return only when they are done.
#pragma once

#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "cli/output.h"
#include "cli/signal_stop.h"

namespace morv::cli {

// What the process entry offers a command beyond its arguments.
struct Entry {
  // Whether the command confines the process (cli/command_start.h, and
  // serve's -sandbox). The executable's entry sets it; tests that run a
  // command inside their own process leave it off.
  bool confine = false;
  // The process's signal receiver: serve takes SIGHUP from it and pauses
  // it while it confines the process. Null: no SIGHUP, nothing to pause.
  SignalStop* signals = nullptr;
};

base::Error Run(std::stop_token stop, std::span<const std::string> args, const Output& stdout_sink,
                const Output& stderr_sink, const Entry& entry = {});

// The serve command; args are all the arguments.
base::Error RunServe(std::stop_token stop, std::span<const std::string> args,
                     const Output& stdout_sink, const Output& stderr_sink, const Entry& entry = {});

// Holds the process for -duration (default 30s, bounded to 5m0s) or until
// stop is requested ("context canceled", kErrCanceled).
base::Error RunDrainWait(std::stop_token stop, std::span<const std::string> args,
                         const Output& stdout_sink, const Output& stderr_sink,
                         const Entry& entry = {});

// Probes a running processor's readiness or liveness; prints "SERVING".
base::Error RunHealth(std::stop_token stop, std::span<const std::string> args,
                      const Output& stdout_sink, const Output& stderr_sink,
                      const Entry& entry = {});

// Cross-checks the processor configuration against a gateway export.
base::Error RunCheckConfig(std::span<const std::string> args, const Output& stdout_sink,
                           const Output& stderr_sink, const Entry& entry = {});

}  // namespace morv::cli
