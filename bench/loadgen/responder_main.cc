// morv-loadgen-responder: the generator's test responder as a process of its
// own, to measure the generator's CPU per stream against a server that does
// almost nothing. Serves until SIGINT or SIGTERM.
#include <getopt.h>

#include <csignal>
#include <iostream>
#include <string>

#include "responder.h"

int main(int argc, char** argv) {
  using namespace morv::loadgen;
  static const option kLong[] = {
      {"uds", required_argument, nullptr, 'u'},
      {"binding", required_argument, nullptr, 'b'},
      {"max-streams", required_argument, nullptr, 'm'},
      {nullptr, 0, nullptr, 0},
  };
  std::string uds;
  ResponderOptions options;
  for (int c; (c = getopt_long(argc, argv, "", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'u':
        uds = optarg;
        break;
      case 'b':
        options.binding = optarg;
        break;
      case 'm':
        options.max_concurrent_streams = std::stoul(optarg);
        break;
      default:
        uds.clear();
        optind = argc + 1;
        break;
    }
  }
  if (uds.empty() || optind != argc) {
    std::cerr << "usage: morv-loadgen-responder --uds PATH [--binding ID] [--max-streams N]\n";
    return 1;
  }
  // Block the stop signals before the serving thread starts, so that only
  // sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::string error;
  auto responder = Responder::Start(uds, options, &error);
  if (!responder) {
    std::cerr << "morv-loadgen-responder: " << error << "\n";
    return 1;
  }
  int signal = 0;
  sigwait(&stop, &signal);
  const ResponderCounts& counts = responder->counts();
  responder->Stop();
  std::cerr << "streams " << counts.streams << " bad_requests " << counts.bad_requests
            << " early_half_close " << counts.early_half_close << "\n";
  return 0;
}
