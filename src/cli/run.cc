#include "cli/commands.h"

namespace morv::cli {

base::Error Run(std::stop_token stop, std::span<const std::string> args, const Output& stdout_sink,
                const Output& stderr_sink, SignalStop* signals) {
  if (!args.empty()) {
    const std::string& command = args.front();
    const std::span<const std::string> rest = args.subspan(1);
    if (command == "check-config") return RunCheckConfig(rest, stderr_sink);
    if (command == "health") return RunHealth(stop, rest, stdout_sink, stderr_sink);
    if (command == "drain-wait") return RunDrainWait(stop, rest, stderr_sink);
  }
  return RunServe(stop, args, stderr_sink, signals);
}

}  // namespace morv::cli
