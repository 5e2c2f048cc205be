/*
 * Parses argument lists with a small probe set and compares the targets, left-over arguments,
 * returned error and captured output. Tables of cases cover the accepted grammar and the errors,
 * while separate tests cover boolean spellings, help and the display of defaults. Each case builds
 * a new Fixture, so values from one parse cannot reach the next.
 */
#include "cli/flags.h"

#include <vector>

#include <gtest/gtest.h>

namespace morv::cli {
namespace {

// A set with one flag of each kind, capturing its output.
struct Fixture {
  std::string output;
  // The callback captures this, and the set stores addresses of the members below, so a Fixture
  // must stay where it was built.
  FlagSet flags{"probe", [this](std::string_view s) {
                  output += s;
                  return base::Error();
                }};
  std::string path;
  bool ready = false;
  base::Duration wait = 0;

  // The flags are defined in the body, after the member initializers have run; defined earlier,
  // the 30s default of wait would be overwritten by its initializer 0.
  Fixture() {
    flags.String(&path, "uds-path", "", "Unix domain socket path");
    flags.Bool(&ready, "ready", false, "check that the processor is serving");
    flags.Duration(&wait, "duration", 30 * base::kSecond, "how long");
  }
};

// The order is by name, not by definition: duration comes first though it is defined last. The
// string and bool defaults are zero values, so neither shows a default.
constexpr char kUsage[] =
    "Usage of probe:\n"
    "  -duration duration\n"
    "    \thow long (default 30s)\n"
    "  -ready\n"
    "    \tcheck that the processor is serving\n"
    "  -uds-path string\n"
    "    \tUnix domain socket path\n";

TEST(FlagSet, Grammar) {
  // Each row gives the arguments, then the expected three targets and left-over list. Unmentioned
  // flags must keep their defaults, hence the repeated 30s.
  const struct {
    std::vector<std::string> args;
    std::string path;
    bool ready;
    base::Duration wait;
    std::vector<std::string> left;
  } cases[] = {
      {{}, "", false, 30 * base::kSecond, {}},
      {{"-uds-path", "/s"}, "/s", false, 30 * base::kSecond, {}},
      {{"--uds-path=/s"}, "/s", false, 30 * base::kSecond, {}},
      {{"-uds-path", "-ready"},
       "-ready",
       false,
       30 * base::kSecond,
       {}},  // next arg taken as value
      {{"-uds-path="}, "", false, 30 * base::kSecond, {}},
      {{"-uds-path=a=b"}, "a=b", false, 30 * base::kSecond, {}},
      {{"-uds-path", "/a", "-uds-path", "/b"}, "/b", false, 30 * base::kSecond, {}},  // last wins
      {{"-ready"}, "", true, 30 * base::kSecond, {}},
      {{"--ready", "false"}, "", true, 30 * base::kSecond, {"false"}},  // bool takes no next arg
      {{"-ready=T"}, "", true, 30 * base::kSecond, {}},
      {{"-ready", "-ready=0"}, "", false, 30 * base::kSecond, {}},
      {{"-duration", "1.5h"}, "", false, 90 * base::kMinute, {}},
      {{"-duration=300ms"}, "", false, 300 * base::kMillisecond, {}},
      {{"-duration", "0"}, "", false, 0, {}},
      {{"serve", "-ready"}, "", false, 30 * base::kSecond, {"serve", "-ready"}},
      {{"-ready", "-", "-uds-path", "/s"}, "", true, 30 * base::kSecond, {"-", "-uds-path", "/s"}},
      {{"-ready", "--", "-uds-path", "/s"}, "", true, 30 * base::kSecond, {"-uds-path", "/s"}},
      {{"--", "--"}, "", false, 30 * base::kSecond, {"--"}},
      {{"", "-ready"}, "", false, 30 * base::kSecond, {"", "-ready"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.flags.Parse(c.args).ok()) << c.args.size();
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.ready, c.ready);
    EXPECT_EQ(f.wait, c.wait);
    EXPECT_EQ(f.flags.Args(), c.left);
    // A successful parse writes nothing.
    EXPECT_EQ(f.output, "");
  }
}

TEST(FlagSet, AllBooleanSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    Fixture f;
    ASSERT_TRUE(f.flags.Parse(std::vector<std::string>{std::string("-ready=") + t}).ok());
    EXPECT_TRUE(f.ready) << t;
  }
  for (const char* v : {"0", "f", "F", "false", "FALSE", "False"}) {
    Fixture f;
    // The default is already false, so the flag is set to true first; otherwise a spelling that
    // was accepted but not stored would pass.
    f.ready = true;
    ASSERT_TRUE(f.flags.Parse(std::vector<std::string>{std::string("-ready=") + v}).ok());
    EXPECT_FALSE(f.ready) << v;
  }
}

TEST(FlagSet, ErrorsAreWrittenWithUsageAndReturned) {
  // "--nope=1" is reported as -nope because the message uses the bare name. "5" fails for want of
  // a unit, "1d" because d is not an accepted unit, and a newline value appears escaped in the
  // message.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---ready"}, "bad flag syntax: ---ready"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-uds-path"}, "flag needs an argument: -uds-path"},
      {{"-ready", "-duration"}, "flag needs an argument: -duration"},
      {{"-duration", "5"}, "invalid value \"5\" for flag -duration: parse error"},
      {{"-duration=1d"}, "invalid value \"1d\" for flag -duration: parse error"},
      {{"-duration", "\n"}, "invalid value \"\\n\" for flag -duration: parse error"},
      {{"-ready=yes"}, "invalid boolean value \"yes\" for -ready: parse error"},
      {{"-ready="}, "invalid boolean value \"\" for -ready: parse error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const base::Error err = f.flags.Parse(c.args);
    EXPECT_EQ(err.text(), c.message);
    // The output must be the message once, a newline and the full usage text, with nothing before
    // or after.
    EXPECT_EQ(f.output, c.message + "\n" + kUsage);
    EXPECT_FALSE(err.Is(kErrHelp));
  }
}

TEST(FlagSet, HelpRequest) {
  for (const char* arg : {"-h", "--help", "-help", "-h=1"}) {
    Fixture f;
    // The valid -ready before the help request is accepted, and the undefined -nope after it is
    // never reached; otherwise the error would name -nope.
    const base::Error err = f.flags.Parse(std::vector<std::string>{"-ready", arg, "-nope"});
    EXPECT_TRUE(err.Is(kErrHelp)) << arg;
    EXPECT_EQ(err.text(), "flag: help requested");
    // Help prints the usage text alone, without the error line that other failures put ahead of
    // it.
    EXPECT_EQ(f.output, kUsage);
  }
}

// Covers defaults that the Fixture leaves at zero: a true bool and a string whose quotes must be
// escaped in the usage text. The zero duration shows no default.
TEST(FlagSet, UsageDefaults) {
  std::string out;
  FlagSet flags("x", [&](std::string_view s) {
    out += s;
    return base::Error();
  });
  std::string s;
  bool b = false;
  base::Duration d = 0;
  flags.String(&s, "zeta", "say \"hi\"", "z");
  flags.Bool(&b, "beta", true, "b");
  flags.Duration(&d, "alpha", 0, "a");
  // The targets hold their defaults before any Parse call.
  EXPECT_EQ(s, "say \"hi\"");
  EXPECT_TRUE(b);
  EXPECT_EQ(flags.Usage(),
            "Usage of x:\n"
            "  -alpha duration\n"
            "    \ta\n"
            "  -beta\n"
            "    \tb (default true)\n"
            "  -zeta string\n"
            "    \tz (default \"say \\\"hi\\\"\")\n");
}

}  // namespace
}  // namespace morv::cli
