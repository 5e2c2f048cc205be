#include <condition_variable>
#include <mutex>

#include "base/quote.h"
#include "cli/command_start.h"
#include "cli/commands.h"
#include "cli/flags.h"

namespace morv::cli {
namespace {

constexpr base::Duration kMaxDrainWait = 5 * base::kMinute;

}  // namespace

base::Error RunDrainWait(std::stop_token stop, std::span<const std::string> args,
                         const Output& stdout_sink, const Output& stderr_sink, const Entry& entry) {
  FlagSet flags("drain-wait", stderr_sink);
  base::Duration duration = 0;
  flags.Duration(&duration, "duration", 30 * base::kSecond,
                 "duration to keep the process available while Envoy drains");
  bool version_done = false;
  if (base::Error err = ParseCommandFlags(flags, args, stdout_sink, &version_done)) return err;
  if (version_done) return {};
  ConfineCommand(entry);
  if (duration <= 0 || duration > kMaxDrainWait) {
    return base::Error::New("-duration must be positive and at most " +
                            base::FormatDuration(kMaxDrainWait));
  }

  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, std::chrono::nanoseconds(duration), [] { return false; });
  if (stop.stop_requested()) return base::Error::Of(base::kErrCanceled);
  return {};
}

}  // namespace morv::cli
