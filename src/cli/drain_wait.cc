#include <condition_variable>
#include <mutex>

#include "base/quote.h"
#include "cli/commands.h"
#include "cli/flags.h"

namespace morv::cli {
namespace {

constexpr Duration maxDrainWait = 5 * kMinute;

}  // namespace

Error runDrainWait(std::stop_token stop, std::span<const std::string> args,
                   const Output& stderr_sink) {
  FlagSet flags("drain-wait", stderr_sink);
  Duration duration = 0;
  flags.Duration(&duration, "duration", 30 * kSecond,
                 "duration to keep the process available while Envoy drains");
  if (Error err = flags.Parse(args)) return err;
  if (!flags.Args().empty()) return Error::New("unexpected argument " + Quote(flags.Args()[0]));
  if (duration <= 0 || duration > maxDrainWait) {
    return Error::New("-duration must be positive and at most " + FormatDuration(maxDrainWait));
  }

  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, std::chrono::nanoseconds(duration), [] { return false; });
  if (stop.stop_requested()) return Error::Of(ErrCanceled);
  return {};
}

}  // namespace morv::cli
