// morv-hold-streams --uds PATH [--streams N] [--connections N]
//                   [--phase answered|headers] [--timeout SECONDS]
// Opens N ext_proc streams and holds them open until SIGINT or SIGTERM. Once
// every stream is held it prints one line, "held N streams ...", on standard
// output: measure the server then. Exit status 0 after a stop signal, 1 on a
// bad command line or when the streams cannot all be held.
#include <signal.h>
#include <sys/signalfd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "hold.h"

namespace {

constexpr char kUsage[] =
    "usage: morv-hold-streams --uds PATH [--streams N (10000)] [--connections N (4)]\n"
    "                         [--phase answered|headers] [--timeout SECONDS (30)]\n";

template <typename T>
bool Number(std::string_view text, T* out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool ParseFlags(int argc, char** argv, morv::floor::HoldOptions* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i], value = argv[i + 1];
    bool ok = true;
    if (flag == "--uds") {
      o->uds = value;
    } else if (flag == "--streams") {
      ok = Number(value, &o->streams);
    } else if (flag == "--connections") {
      ok = Number(value, &o->connections);
    } else if (flag == "--timeout") {
      ok = Number(value, &o->timeout) && o->timeout > 0;
    } else if (flag == "--phase" && (value == "answered" || value == "headers")) {
      o->phase = value == "answered" ? morv::floor::HoldPhase::kAnswered
                                     : morv::floor::HoldPhase::kHeaders;
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return argc % 2 == 1 && !o->uds.empty();
}

}  // namespace

int main(int argc, char** argv) {
  morv::floor::HoldOptions options;
  if (!ParseFlags(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  const morv::base::UniqueFd stop(signalfd(-1, &stop_signals, SFD_CLOEXEC));

  std::string error;
  const bool ok = morv::floor::HoldStreams(
      options, stop.get(),
      [&](const morv::floor::HoldReport& r) {
        std::printf(
            "held %d streams over %d connections in %.3f s; %d answered with a header "
            "mutation\n",
            r.streams, options.connections, r.seconds, r.injected);
        std::fflush(stdout);
      },
      &error);
  if (!ok) {
    std::fprintf(stderr, "morv-hold-streams: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
