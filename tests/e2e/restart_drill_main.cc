// restart_drill: what clients see while the processor restarts in place.
//
// Four clients ask without pause with a 250 ms timeout (as Envoy's
// message_timeout) and reconnect at once after a failure; the processor is
// restarted three times as systemctl restart does (SIGTERM, exit, a new
// process on the same -uds-path), once with a socket of its own per process
// and once with one listening socket handed to every process as systemd's
// socket activation does. Prints, per way, the requests answered with the
// credential, the failed ones by answer, and the longest time in which no
// client got an answer.
//
// Usage: restart_drill [rounds]   (default 1; each round runs both ways)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/unix_socket.h"
#include "harness.h"
#include "restart_drill.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

int ListeningSocket(const std::string& path) {
  base::UniqueFd fd = base::BindUnix(path);
  if (!fd || listen(fd.get(), SOMAXCONN) != 0) {
    std::perror("listening socket");
    std::exit(1);
  }
  return fd.release();
}

void Run(bool activated) {
  TempDir dir;
  const std::string root = dir / "creds";
  std::filesystem::create_directory(root);
  std::filesystem::permissions(root, std::filesystem::perms(0700));
  WriteFile(root + "/alpha.json", EnvelopeJson(1, "alpha-1"));
  WriteFile(dir / "config.json", ConfigJson(root, {"alpha"}));
  const std::string socket = dir / "ext_proc.sock";
  const std::vector<std::string> args = {"-config-file", dir / "config.json", "-uds-path",
                                         socket,         "-log-level",        "warn"};
  const int held = activated ? ListeningSocket(socket) : -1;
  auto start = [&] {
    Launch launch;
    if (activated) launch.listen_fds = {held};
    return std::make_unique<Child>(args, launch);
  };

  std::unique_ptr<Child> child = start();
  if (!WaitForSocket(socket, 10s)) std::exit(1);
  std::this_thread::sleep_for(200ms);
  const DrillResult drill = RunDrill(socket, "alpha", "Bearer alpha-1", {.between = 1s}, [&] {
    child->Signal(SIGTERM);
    if (child->Wait(20s) != 0) std::fprintf(stderr, "stop failed: %s\n", child->Stderr().c_str());
    child = start();
  });
  child->Signal(SIGTERM);
  child->Wait(20s);
  if (held >= 0) close(held);

  std::printf("%-34s answered %6llu  failed %5llu  longest without an answer %4lld ms\n",
              activated ? "socket activation (one socket):" : "own socket per process:",
              static_cast<unsigned long long>(drill.answered),
              static_cast<unsigned long long>(drill.failed()),
              static_cast<long long>(drill.longest_gap.count()));
  for (const auto& [answer, count] : drill.other) {
    std::printf("    %6llu x %s\n", static_cast<unsigned long long>(count), answer.c_str());
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace morv::e2e

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  std::printf("4 clients, 250 ms timeout, 3 restarts 1 s apart\n");
  for (int i = 0; i < rounds; ++i) {
    morv::e2e::Run(false);
    morv::e2e::Run(true);
  }
  return 0;
}
