#include "cli/commands.h"

namespace morv::cli {

Error run(std::stop_token stop, std::span<const std::string> args, const Output& stdout_sink,
          const Output& stderr_sink) {
  if (!args.empty()) {
    const std::string& command = args.front();
    // health and check-config are not linked into this build yet; stdout is
    // theirs (the probe's "SERVING" line).
    (void)stdout_sink;
    if (command == "check-config" || command == "health") {
      return Error::New("command not available in this build");
    }
    if (command == "drain-wait") return runDrainWait(stop, args.subspan(1), stderr_sink);
  }
  return runServe(stop, args, stderr_sink);
}

}  // namespace morv::cli
