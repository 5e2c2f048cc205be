#include "cli/command_start.h"

#include "base/build_info.h"
#include "base/quote.h"
#include "sandbox/confine.h"

namespace morv::cli {

base::Error ParseCommandFlags(FlagSet& flags, std::span<const std::string> args,
                              const Output& stdout_sink, bool* version_done) {
  bool version = false;
  flags.Bool(&version, "version", false, "print the version and exit");
  *version_done = false;
  if (base::Error err = flags.Parse(args)) return err;
  if (!flags.Args().empty()) {
    return base::Error::New("unexpected argument " + base::Quote(flags.Args()[0]));
  }
  if (version) {
    *version_done = true;
    return stdout_sink(base::VersionLine() + "\n");
  }
  return {};
}

void ConfineCommand(const Entry& entry) {
  // A command reads what it was told and connects to the processor; what
  // the kernel does not offer it goes without, silently (its output is
  // for the caller, and the command is short-lived).
  if (entry.confine) (void)sandbox::Confine(nullptr);
}

}  // namespace morv::cli
