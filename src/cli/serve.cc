// The serve command: flags, logger, store, then the serve runtime, with
// SIGHUP reloading the configuration.
#include "runtime/serve.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/quote.h"
#include "cli/command_start.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "credentials/load_store.h"
#include "log/logger.h"

namespace morv::cli {
namespace {

// The directories a file's reading goes through, as confinement must grant
// them: the one its path names (a replaced file, a new ..data link, appear
// there) and, when that path is a link, the one it leads to now.
std::vector<std::string> DirectoriesOf(const std::string& path) {
  std::vector<std::string> dirs;
  std::error_code ec;
  const std::filesystem::path named = std::filesystem::absolute(path, ec).parent_path();
  if (!ec) dirs.push_back(named.lexically_normal());
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec).parent_path();
  if (!ec && std::find(dirs.begin(), dirs.end(), resolved.string()) == dirs.end()) {
    dirs.push_back(resolved);
  }
  return dirs;
}

}  // namespace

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
                     const Output& stdout_sink, const Output& stderr_sink, const Entry& entry) {
  FlagSet flags("morv-auth-processor", stderr_sink);
  std::string config_file, uds_path, log_level, metrics_address;
  bool confine = true;
  flags.String(&config_file, "config-file", "", "path to the processor configuration");
  flags.String(&uds_path, "uds-path", "", "Unix domain socket path for ext_proc");
  flags.String(&log_level, "log-level", "info", "log level: debug, info, warn, error");
  flags.String(&metrics_address, "metrics-address", "",
               "host:port to serve Prometheus metrics on at /metrics (empty: off)");
  flags.Bool(&confine, "sandbox", true,
             "confine the process with no_new_privs, Landlock and seccomp (off only to debug)");
  bool version_done = false;
  if (base::Error err = ParseCommandFlags(flags, args, stdout_sink, &version_done)) return err;
  if (version_done) return {};
  if (config_file.empty() || uds_path.empty()) {
    return base::Error::New("-config-file and -uds-path are required");
  }
  std::unique_ptr<log::Logger> logger;
  const log::Logger::Sink log_sink = [stderr_sink](std::string_view lines) {
    if (stderr_sink(lines)) log::CountLostLines(lines);
  };
  if (base::Error err = log::NewLogger(log_sink, log_level, &logger)) return err;

  std::unique_ptr<credentials::Store> store;
  if (base::Error err =
          credentials::LoadStore(config_file, logger.get(), &store, runtime::ServedAnswerFrame)) {
    return err;
  }
  const ReloadOnHangup reloads(entry.signals, *store);
  runtime::ServeOptions options;
  options.metrics_address = metrics_address;
  options.sandbox = entry.confine && confine;
  // The configuration's directory, and the root's parent: an agent may
  // replace the root by renaming another directory onto its path.
  options.sandbox_reads = DirectoriesOf(config_file);
  for (std::string& dir : DirectoriesOf(store->RootPath())) {
    if (std::find(options.sandbox_reads.begin(), options.sandbox_reads.end(), dir) ==
        options.sandbox_reads.end()) {
      options.sandbox_reads.push_back(std::move(dir));
    }
  }
  // A reload may move the root only where the confinement still reads.
  if (options.sandbox) store->KeepRootsBeneath(options.sandbox_reads);
  if (entry.signals != nullptr) {
    options.alone = [signals = entry.signals](const std::function<void()>& step) {
      signals->RunAlone(step);
    };
  }
  return runtime::RunServer(stop, uds_path, runtime::TaskOf(*store), *logger, std::move(options));
}

}  // namespace morv::cli
