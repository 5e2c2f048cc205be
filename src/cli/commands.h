// The executable's commands and their dispatch.
//
// `run` selects a command by exact comparison of the first argument
// ("check-config", "health", "drain-wait"); anything else, or no argument,
// is serving, which parses the whole list as its flags. Each command parses
// its flags (messages and usage text to stderr_sink) and returns its error
// unchanged; the stop token is the process's SIGINT/SIGTERM stop request.
// Every command takes -version (prints the version line to stdout_sink).
// Commands run on the caller's thread and return only when they are done.
#pragma once

#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "cli/output.h"

namespace morv::cli {

// What the process entry offers a command beyond its arguments.
struct Entry {
  // Whether the command confines the process (cli/command_start.h, and
  // serve's -sandbox). The executable's entry sets it; tests that run a
  // command inside their own process leave it off.
  bool confine = false;
  // Runs a step while no other thread of the process runs (the signal
  // receiver paused); empty runs it at once.
  std::function<void(const std::function<void()>&)> alone = {};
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
