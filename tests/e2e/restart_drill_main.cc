// restart_drill: what clients see while the processor restarts in place.
//
// Four clients ask without pause with a 250 ms timeout (as Envoy's
// message_timeout) and reconnect at once after a failure; the processor is
// restarted three times as systemctl restart does (SIGTERM, exit, a new
// process on the same -uds-path), once with a socket of its own per process
// and once with one listening socket handed to every process as systemd's
// socket activation does, and the latter again with eight health Watch calls
// held open (as a health checker holds them). Prints, per way, the requests
// answered with the credential, the failed ones by answer, the longest time
// in which no client got an answer, and how long each stop took from SIGTERM
// to the exit.
//
// Usage: restart_drill [rounds]   (default 1; each round runs the three ways)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/unix_socket.h"
#include "harness.h"
#include "restart_drill.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

base::UniqueFd ListeningSocket(const std::string& path) {
  base::UniqueFd fd = base::BindUnix(path);
  if (!fd || listen(fd.get(), SOMAXCONN) != 0) {
    std::perror("listening socket");
    std::exit(1);
  }
  return fd;
}

void Run(bool activated, int watches) {
  TempDir dir;
  const std::string root = dir / "creds";
  std::filesystem::create_directory(root);
  std::filesystem::permissions(root, std::filesystem::perms(0700));
  WriteFile(root + "/alpha.json", EnvelopeJson(1, "alpha-1"));
  WriteFile(dir / "config.json", ConfigJson(root, {"alpha"}));
  const std::string socket = dir / "ext_proc.sock";
  const std::vector<std::string> args = {"-config-file", dir / "config.json", "-uds-path",
                                         socket,         "-log-level",        "warn"};
  const base::UniqueFd held = activated ? ListeningSocket(socket) : base::UniqueFd();
  auto start = [&] {
    Launch launch;
    if (activated) launch.listen_fds = {held.get()};
    return std::make_unique<Child>(args, launch);
  };

  std::unique_ptr<Child> child = start();
  if (!WaitForSocket(socket, 10s)) std::exit(1);
  std::this_thread::sleep_for(200ms);
  std::string stops;
  const DrillOptions opts = {.between = 1s, .watches = watches};
  const DrillResult drill = RunDrill(socket, "alpha", "Bearer alpha-1", opts, [&] {
    const auto signalled = std::chrono::steady_clock::now();
    child->Signal(SIGTERM);
    if (child->Wait(20s) != 0) std::fprintf(stderr, "stop failed: %s\n", child->Stderr().c_str());
    stops += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - signalled)
                                      .count());
    child = start();
  });
  child->Signal(SIGTERM);
  child->Wait(20s);

  const char* way = !activated    ? "own socket per process:"
                    : watches > 0 ? "socket activation, watches open:"
                                  : "socket activation (one socket):";
  std::printf("%-34s answered %6llu  failed %5llu  longest without an answer %4lld ms\n", way,
              static_cast<unsigned long long>(drill.answered),
              static_cast<unsigned long long>(drill.failed()),
              static_cast<long long>(drill.longest_gap.count()));
  std::printf("    stops (SIGTERM to exit, ms):%s\n", stops.c_str());
  if (drill.unwatched_restarts > 0) {
    std::printf("    %d restarts with a watch not open\n", drill.unwatched_restarts);
  }
  for (const auto& [answer, count] : drill.other) {
    std::printf("    %6llu x %s\n", static_cast<unsigned long long>(count), answer.c_str());
  }
  for (const auto& [end, count] : drill.watch_ends) {
    std::printf("    %6llu x watch ended: %s\n", static_cast<unsigned long long>(count),
                end.c_str());
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace morv::e2e

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  std::printf("4 clients, 250 ms timeout, 3 restarts 1 s apart\n");
  for (int i = 0; i < rounds; ++i) {
    morv::e2e::Run(false, 0);
    morv::e2e::Run(true, 0);
    morv::e2e::Run(true, 8);
  }
  return 0;
}
