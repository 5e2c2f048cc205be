// A whole run: the connections spread over worker threads, the measurement
// window, and the generator's own CPU time over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"
#include "stats.h"

namespace morv::loadgen {

struct Report {
  Stats stats;
  double seconds = 0;      // length of the measurement window
  double cpu_seconds = 0;  // user + system time of this process over it
  uint64_t reconnects = 0;
  bool lost_connection = false;  // a connection could not be reopened
};

// Runs the load described by options. nullopt with *error when the server
// cannot be reached at the start.
std::optional<Report> RunLoad(const Options& options, std::string* error);

}  // namespace morv::loadgen
