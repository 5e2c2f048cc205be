// What every command does before its own work: its flags parsed with
// nothing left over, -version answered, and, when the process entry asks,
// the process confined to what a command needs (no_new_privs and the
// seccomp filter; serve confines further once its sockets are open).
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/output.h"

namespace morv::cli {

// Defines -version on flags and parses args. When -version was given, the
// version line ("morv-auth-processor VERSION (REVISION)") goes to
// stdout_sink and *version_done is true: the command then ends with no
// error. Errors: the parser's, and "unexpected argument %q".
base::Error ParseCommandFlags(FlagSet& flags, std::span<const std::string> args,
                              const Output& stdout_sink, bool* version_done);

// no_new_privs and the seccomp filter, when entry.confine.
void ConfineCommand(const Entry& entry);

}  // namespace morv::cli
