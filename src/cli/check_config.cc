// The check-config command's front: flags, then CheckConfig. It implements
// the dispatch contract of cli/commands.h.
#include "checkconfig/check_config.h"

#include <memory>

#include "base/quote.h"
#include "cli/command_start.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "log/logger.h"

namespace morv::cli {

base::Error RunCheckConfig(std::span<const std::string> args, const Output& stdout_sink,
                           const Output& stderr_sink, const Entry& entry) {
  FlagSet flags("check-config", stderr_sink);
  std::string config_file, gateway_config_file, uds_path;
  flags.String(&config_file, "config-file", "", "path to the processor configuration");
  flags.String(&gateway_config_file, "gateway-config-file", "",
               "path to a terminating gateway JSON export");
  flags.String(&uds_path, "uds-path", "", "Unix domain socket path the processor serves");
  bool version_done = false;
  if (base::Error err = ParseCommandFlags(flags, args, stdout_sink, &version_done)) return err;
  if (version_done) return {};
  ConfineCommand(entry);
  if (config_file.empty() || gateway_config_file.empty() || uds_path.empty()) {
    return base::Error::New("-config-file, -gateway-config-file, and -uds-path are required");
  }
  // This command has no -log-level: its threshold is fixed at INFO.
  const log::Logger logger(log::LogFormat::kJson, log::kLevelInfo,
                           [stderr_sink](std::string_view line) { (void)stderr_sink(line); });
  return checkconfig::CheckConfig(config_file, gateway_config_file, uds_path, logger);
}

}  // namespace morv::cli
