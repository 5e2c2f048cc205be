#include "cli/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/oserror.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "log/logger.h"

namespace morv::cli {
namespace {

// Closes a descriptor when the scope ends; the close error is of no use to
// a reader.
struct CloseOnExit {
  int fd;
  ~CloseOnExit() { ::close(fd); }
};

}  // namespace

Error loadConfig(const std::string& path, Config* out) {
  // O_NONBLOCK: a FIFO or device at the path must not hang the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OsError("open", path, errno).Prefixed("open config");
  const CloseOnExit closer{fd};
  if (Error err = ParseConfig(fd, out)) return err.Prefixed("parse config");
  return {};
}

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

  Config config;
  if (Error err = loadConfig(config_file, &config)) return err;
  (void)stop;
  return Error::New("serving is not available in this build");
}

}  // namespace morv::cli
