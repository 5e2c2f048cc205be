// morv-loadgen: loads an ext_proc server on a Unix socket the way Envoy's
// ext_proc filter does, one stream per HTTP request. See bench/README.md.
#include <iostream>

#include "options.h"
#include "report.h"
#include "run.h"

int main(int argc, char** argv) {
  using namespace morv::loadgen;
  std::string error;
  const auto options = ParseOptions(argc, argv, &error);
  if (!options) {
    if (error.empty()) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "morv-loadgen: " << error << "\n" << kUsage;
    return 1;
  }
  const auto report = RunLoad(*options, &error);
  if (!report) {
    std::cerr << "morv-loadgen: " << error << "\n";
    return 1;
  }
  PrintReport(std::cout, *options, *report);
  std::cout << ReportJson(*options, *report) << std::endl;
  return report->lost_connection ? 2 : 0;
}
