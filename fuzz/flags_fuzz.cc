// Fuzzes the flag parser on arbitrary argument lists (the input split at NUL
// bytes, as the kernel hands them to a process).
//
// A parse either succeeds silently, leaving a suffix of the arguments over,
// or writes its message and the usage text and returns the message (a help
// request writes only the usage text). Values quoted into messages are
// escaped so that nothing a caller passes can put control bytes on an
// operator's terminal, and the quoting is checked to be reversible. Every
// argument is also run through the duration parser, whose results must
// survive a round trip through their shortest text form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "base/time.h"
#include "cli/flags.h"
#include "fuzz_check.h"
#include "reference_utf8.h"

namespace {

using morv::cli::FlagSet;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Reverses Go's %q quoting: "..." with \a \b \f \n \r \t \v \\ \" \xNN
// \uNNNN \UNNNNNNNN escapes. nullopt on anything else.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out.push_back(q[i]);
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    const char e = q[i];
    size_t digits = 0;
    switch (e) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '"':
        out.push_back('"');
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (q.size() - i - 1 < digits) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 1; k <= digits; ++k) {
      const int h = HexValue(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      AppendUTF8(out, v);
    }
  }
  return out;
}

// Safe to print: valid UTF-8 without C0 controls or DEL.
bool TerminalSafe(std::string_view s) {
  if (!fuzzref::ReferenceUTF8(s)) return false;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

void CheckQuote(std::string_view text) {
  const std::string quoted = morv::base::Quote(text);
  FUZZ_CHECK(TerminalSafe(quoted));
  const std::optional<std::string> back = Unquote(quoted);
  FUZZ_CHECK(back.has_value() && *back == text);
}

void CheckDuration(std::string_view text) {
  const std::optional<morv::base::Duration> d = morv::base::ParseDuration(text);
  if (!d) return;
  const std::string shortest = morv::base::FormatDuration(*d);
  FUZZ_CHECK(morv::base::ParseDuration(shortest) == d);
}

bool HasPrefix(const std::string& s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    size_t start = 0;
    for (size_t i = 0; i <= input.size(); ++i) {
      if (i == input.size() || input[i] == '\0') {
        args.emplace_back(input.substr(start, i - start));
        start = i + 1;
      }
    }
  }

  std::string output;
  FlagSet flags("fuzz", [&output](std::string_view bytes) {
    output.append(bytes);
    return morv::base::Error();
  });
  std::string config, uds, level;
  bool ready = false, live = false;
  morv::base::Duration duration = 0;
  flags.String(&config, "config-file", "", "path to the processor configuration");
  flags.String(&uds, "uds-path", "", "Unix domain socket path");
  flags.String(&level, "log-level", "info", "log level");
  flags.Bool(&ready, "ready", false, "probe readiness");
  flags.Bool(&live, "live", false, "probe liveness");
  flags.Duration(&duration, "duration", 30 * morv::base::kSecond, "how long");

  const morv::base::Error err = flags.Parse(args);
  const std::string usage = flags.Usage();
  if (err.Is(morv::cli::kErrHelp)) {
    FUZZ_CHECK(err.text() == "flag: help requested");
    FUZZ_CHECK(output == usage);
  } else if (err) {
    FUZZ_CHECK(output == err.text() + "\n" + usage);
    FUZZ_CHECK(HasPrefix(err.text(), {"flag provided but not defined: -",
                                      "bad flag syntax: ", "flag needs an argument: -",
                                      "invalid value ", "invalid boolean value "}));
    // A rejected value is shown quoted: escaped, whatever it holds.
    if (HasPrefix(err.text(), {"invalid value ", "invalid boolean value "})) {
      FUZZ_CHECK(TerminalSafe(err.text()));
    }
  } else {
    FUZZ_CHECK(output.empty());
    const std::vector<std::string>& rest = flags.Args();
    FUZZ_CHECK(rest.size() <= args.size());
    const size_t consumed = args.size() - rest.size();
    for (size_t i = 0; i < rest.size(); ++i) FUZZ_CHECK(rest[i] == args[consumed + i]);
    // Flags end at "--" (consumed), a lone "-" or the first non-flag.
    if (!rest.empty()) {
      const std::string& first = rest.front();
      FUZZ_CHECK(first == "-" || !first.starts_with('-') ||
                 (consumed > 0 && args[consumed - 1] == "--"));
    }
    FUZZ_CHECK(morv::base::ParseDuration(morv::base::FormatDuration(duration)) == duration);
  }

  for (const std::string& arg : args) {
    CheckQuote(arg);
    CheckDuration(arg);
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) CheckDuration(std::string_view(arg).substr(eq + 1));
  }
  return 0;
}
