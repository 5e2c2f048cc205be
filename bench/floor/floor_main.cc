// morv-floor -uds-path PATH: serves the framework floor on a Unix socket
// until SIGINT or SIGTERM, then stops as the processor does (gracefully,
// forced after 10 seconds) and removes the socket.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "extproc/process_call.h"
#include "floor.h"
#include "log/logger.h"
#include "runtime/uds.h"

namespace {

constexpr char kUsage[] = "usage: morv-floor -uds-path PATH\n";

bool ParseFlags(int argc, char** argv, std::string* uds_path) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);  // -uds-path and --uds-path alike
    if (arg == "-uds-path" && i + 1 < argc) {
      *uds_path = argv[++i];
    } else if (arg.starts_with("-uds-path=")) {
      *uds_path = arg.substr(std::string_view("-uds-path=").size());
    } else {
      return false;
    }
  }
  return !uds_path->empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string uds_path;
  if (!ParseFlags(argc, argv, &uds_path)) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const morv::log::Logger logger(morv::log::LogFormat::kJson, morv::log::kLevelInfo,
                                 morv::log::Logger::FdSink(STDERR_FILENO));
  morv::transport::Listener listener;
  if (morv::base::Error err = morv::runtime::ListenUds(uds_path, logger, &listener)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  const std::string answer = morv::floor::FloorAnswer();
  int status = 0;
  {
    morv::transport::Server server(morv::floor::FloorOptions());
    server.Register(std::string(morv::extproc::kProcessMethod), morv::floor::FloorFactory(answer),
                    /*streaming=*/true);
    std::jthread serving([&] {
      if (morv::base::Error err = server.Serve(listener);
          err && !err.Is(morv::transport::kErrServerStopped)) {
        std::fprintf(stderr, "serve: %s\n", err.text().c_str());
        status = 1;
        kill(getpid(), SIGTERM);  // wakes the sigwait below
      }
    });
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.GracefulStop(std::chrono::seconds(10));
  }
  listener.Close();
  return status;
}
