// The serve command: flags, logger, store, then the serve runtime.
#include <memory>

#include "base/quote.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "credentials/load_store.h"
#include "log/logger.h"
#include "runtime/serve.h"

namespace morv::cli {

Error runServe(std::stop_token stop, std::span<const std::string> args,
               const Output& stderr_sink) {
  FlagSet flags("morv-auth-processor", stderr_sink);
  std::string config_file, uds_path, log_level;
  flags.String(&config_file, "config-file", "", "path to the processor configuration");
  flags.String(&uds_path, "uds-path", "", "Unix domain socket path for ext_proc");
  flags.String(&log_level, "log-level", "info", "log level: debug, info, warn, error");
  if (Error err = flags.Parse(args)) return err;
  if (!flags.Args().empty()) return Error::New("unexpected argument " + Quote(flags.Args()[0]));
  if (config_file.empty() || uds_path.empty()) {
    return Error::New("-config-file and -uds-path are required");
  }
  std::unique_ptr<Logger> logger;
  const Logger::Sink log_sink = [stderr_sink](std::string_view line) { (void)stderr_sink(line); };
  if (Error err = NewLogger(log_sink, log_level, &logger)) return err;

  std::unique_ptr<Store> store;
  if (Error err = loadStore(config_file, logger.get(), &store)) return err;
  return runtime::runServer(stop, uds_path, store.get(), runtime::TaskOf(*store), *logger);
}

}  // namespace morv::cli
