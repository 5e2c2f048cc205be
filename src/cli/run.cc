#include "cli/commands.h"

namespace morv::cli {

base::Error Run(std::stop_token stop, std::span<const std::string> args, const Output& stdout_sink,
                const Output& stderr_sink, const Entry& entry) {
  if (!args.empty()) {
    const std::string& command = args.front();
    const std::span<const std::string> rest = args.subspan(1);
    if (command == "check-config") return RunCheckConfig(rest, stdout_sink, stderr_sink, entry);
    if (command == "health") return RunHealth(stop, rest, stdout_sink, stderr_sink, entry);
    if (command == "drain-wait") return RunDrainWait(stop, rest, stdout_sink, stderr_sink, entry);
  }
  return RunServe(stop, args, stdout_sink, stderr_sink, entry);
}

}  // namespace morv::cli
