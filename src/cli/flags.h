// FlagSet: the command-line flag grammar shared by every command.
//
// Flags are written -name or --name; a string or duration flag takes its value
// after '=' or from the next argument (even one that begins with '-'); a bool
// flag is set by its name alone or by -name=value (1 0 t f T F true false TRUE
// FALSE True False). Parsing stops at the first non-flag argument, at a lone
// "-", or after "--" (consumed); the rest is left over (Args). The last
// occurrence of a flag wins. -h / -help print the usage text and fail with
// kErrHelp. Every parse error is written to the set's output, followed by the
// usage text, and returned (the set never ends the process).
//
// A FlagSet writes through the targets given at definition; it is used by one
// thread at a time.
#pragma once

#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cli/output.h"

namespace morv::cli {

// The error of a help request, "flag: help requested".
inline constexpr base::Sentinel kErrHelp{"flag: help requested"};

class FlagSet {
 public:
  FlagSet(std::string name, Output output);

  // Each definition stores the default in *target at once. Names are unique.
  void String(std::string* target, std::string name, std::string default_value, std::string help);
  void Bool(bool* target, std::string name, bool default_value, std::string help);
  void Duration(morv::base::Duration* target, std::string name, morv::base::Duration default_value,
                std::string help);

  base::Error Parse(std::span<const std::string> args);
  // The arguments left over after the flags.
  const std::vector<std::string>& Args() const { return left_over_; }

  // "Usage of NAME:" and two lines per flag, in ascending order of name.
  std::string Usage() const;

 private:
  struct Flag {
    std::variant<std::string*, bool*, morv::base::Duration*> target;
    std::string help;
    std::string default_text;  // empty when the default is the zero value
  };

  // Writes the message and the usage text to the output; returns the message.
  base::Error Fail(std::string message) const;

  std::string name_;
  Output output_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted for the usage text
  std::vector<std::string> left_over_;
};

}  // namespace morv::cli
