/*
 * Keeps a name-sorted table of flags, each holding a pointer to the caller's variable, and walks
 * an argument list once to fill those variables. The definition methods store defaults and their
 * display text, Parse looks names up and writes values, and Usage prints the table. Definitions
 * must precede Parse, and the target variables must outlive it. Syntax and value errors leave
 * through Fail, which writes the message and usage before returning.
 */
#include "cli/flags.h"

#include <optional>

#include "base/quote.h"

namespace morv::cli {
namespace {

// An empty string matches neither list, so "-ready=" is an error and not a silent true or false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name, Output output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::String(std::string* target, std::string name, std::string default_value,
                     std::string help) {
  // The display text is made before default_value is moved into the target, which would leave
  // nothing reliable to quote.
  std::string shown = default_value.empty() ? "" : base::Quote(default_value);
  *target = std::move(default_value);
  flags_.emplace(std::move(name), Flag{target, std::move(help), std::move(shown)});
}

void FlagSet::Bool(bool* target, std::string name, bool default_value, std::string help) {
  *target = default_value;
  flags_.emplace(std::move(name), Flag{target, std::move(help), default_value ? "true" : ""});
}

void FlagSet::Duration(morv::base::Duration* target, std::string name,
                       morv::base::Duration default_value, std::string help) {
  *target = default_value;
  flags_.emplace(
      std::move(name),
      Flag{target, std::move(help), default_value == 0 ? "" : base::FormatDuration(default_value)});
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name;
    if (std::holds_alternative<std::string*>(flag.target)) text += " string";
    if (std::holds_alternative<morv::base::Duration*>(flag.target)) text += " duration";
    text += "\n    \t" + flag.help;
    if (!flag.default_text.empty()) text += " (default " + flag.default_text + ")";
    text += '\n';
  }
  return text;
}

base::Error FlagSet::Fail(std::string message) const {
  // Writing to standard error is best effort, as for every diagnostic.
  (void)output_(message + "\n" + Usage());
  return base::Error::New(std::move(message));
}

base::Error FlagSet::Parse(std::span<const std::string> args) {
  // Left-over arguments are stored only on success, so after a failed parse Args is empty. Targets
  // written before the failure keep their new values.
  left_over_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" are too short to be flags; they stop the loop and stay in
    // the left-over list.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
      hyphens = 2;
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    // After the hyphens are cut, "---ready" leaves "-ready" and "-=x" leaves "=x"; neither can
    // name a flag.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    // The optional tells "-uds-path=", an empty value, from "-uds-path", which has to take the
    // next argument.
    std::optional<std::string_view> value;
    // The first '=' splits the argument: "-uds-path=a=b" gives the name uds-path and the value
    // a=b.
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is considered only when the lookup fails, so a set may define its own h or help flag.
      // Any value is already cut off, so "-h=1" counts too.
      if (name == "help" || name == "h") {
        (void)output_(Usage());
        return base::Error::Of(kErrHelp);
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    const Flag& flag = it->second;
    if (bool* const* target = std::get_if<bool*>(&flag.target)) {
      // A bool never consumes the next argument: in "--ready false" the word false ends the flags.
      if (!value) {
        **target = true;
        continue;
      }
      const std::optional<bool> parsed = ParseBool(*value);
      if (!parsed) {
        return Fail("invalid boolean value " + base::Quote(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      **target = *parsed;
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return Fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (std::string* const* target = std::get_if<std::string*>(&flag.target)) {
      **target = std::string(*value);
    } else {
      const std::optional<morv::base::Duration> parsed = base::ParseDuration(*value);
      if (!parsed) {
        return Fail("invalid value " + base::Quote(*value) + " for flag -" + std::string(name) +
                    ": parse error");
      }
      *std::get<morv::base::Duration*>(flag.target) = *parsed;
    }
  }
  left_over_.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return {};
}

}  // namespace morv::cli
