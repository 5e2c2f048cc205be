#include "cli/commands.h"

namespace morv::cli {

Error run(std::stop_token stop, std::span<const std::string> args, const Output& stdout_sink,
          const Output& stderr_sink) {
  if (!args.empty()) {
    const std::string& command = args.front();
    const std::span<const std::string> rest = args.subspan(1);
    if (command == "check-config") return runCheckConfig(rest, stderr_sink);
    if (command == "health") return runHealth(stop, rest, stdout_sink, stderr_sink);
    if (command == "drain-wait") return runDrainWait(stop, rest, stderr_sink);
  }
  return runServe(stop, args, stderr_sink);
}

}  // namespace morv::cli
