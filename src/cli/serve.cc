// The serve command: flags, logger, store, then the serve runtime, with
// SIGHUP reloading the configuration.
#include "runtime/serve.h"

#include <memory>

#include "base/quote.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "credentials/load_store.h"
#include "log/logger.h"

namespace morv::cli {

namespace {

// SIGHUP asks the store to reload its configuration while it lives.
class ReloadOnHangup {
 public:
  ReloadOnHangup(SignalStop* signals, credentials::Store& store) : signals_(signals) {
    if (signals_ != nullptr) signals_->SetHangupHandler([&store] { store.RequestConfigReload(); });
  }
  ~ReloadOnHangup() {
    if (signals_ != nullptr) signals_->SetHangupHandler({});
  }
  ReloadOnHangup(const ReloadOnHangup&) = delete;
  ReloadOnHangup& operator=(const ReloadOnHangup&) = delete;

 private:
  SignalStop* const signals_;
};

}  // namespace

base::Error RunServe(std::stop_token stop, std::span<const std::string> args,
                     const Output& stderr_sink, SignalStop* signals) {
  FlagSet flags("morv-auth-processor", stderr_sink);
  std::string config_file, uds_path, log_level, metrics_address;
  flags.String(&config_file, "config-file", "", "path to the processor configuration");
  flags.String(&uds_path, "uds-path", "", "Unix domain socket path for ext_proc");
  flags.String(&log_level, "log-level", "info", "log level: debug, info, warn, error");
  flags.String(&metrics_address, "metrics-address", "",
               "host:port to serve Prometheus metrics on at /metrics (empty: off)");
  if (base::Error err = flags.Parse(args)) return err;
  if (!flags.Args().empty())
    return base::Error::New("unexpected argument " + base::Quote(flags.Args()[0]));
  if (config_file.empty() || uds_path.empty()) {
    return base::Error::New("-config-file and -uds-path are required");
  }
  std::unique_ptr<log::Logger> logger;
  const log::Logger::Sink log_sink = [stderr_sink](std::string_view lines) {
    if (stderr_sink(lines)) log::CountLostLines(lines);
  };
  if (base::Error err = log::NewLogger(log_sink, log_level, &logger)) return err;

  std::unique_ptr<credentials::Store> store;
  if (base::Error err = credentials::LoadStore(config_file, logger.get(), &store)) return err;
  const ReloadOnHangup reloads(signals, *store);
  runtime::ServeOptions options;
  options.metrics_address = metrics_address;
  return runtime::RunServer(stop, uds_path, store.get(), runtime::TaskOf(*store), *logger,
                            std::move(options));
}

}  // namespace morv::cli
