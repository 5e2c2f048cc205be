// The run's results for people (a table) and for scripts (one JSON line).
#pragma once

#include <ostream>
#include <string>

#include "options.h"
#include "run.h"

namespace morv::loadgen {

void PrintReport(std::ostream& out, const Options& options, const Report& report);
// One line, no newline, with the fields described in bench/README.md.
std::string ReportJson(const Options& options, const Report& report);

}  // namespace morv::loadgen
