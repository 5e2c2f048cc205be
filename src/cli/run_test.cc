#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "testkit/temp_dir.h"

namespace morv::cli {
namespace {

struct Outcome {
  base::Error err;
  std::string out, diag;
};

Outcome Invoke(std::vector<std::string> args, std::stop_token stop = {}) {
  Outcome o;
  const Output out = [&](std::string_view s) {
    o.out += s;
    return base::Error();
  };
  const Output diag = [&](std::string_view s) {
    o.diag += s;
    return base::Error();
  };
  o.err = Run(stop, args, out, diag);
  return o;
}

constexpr char kServeUsage[] =
    "Usage of morv-auth-processor:\n"
    "  -config-file string\n"
    "    \tpath to the processor configuration\n"
    "  -log-level string\n"
    "    \tlog level: debug, info, warn, error (default \"info\")\n"
    "  -metrics-address string\n"
    "    \thost:port to serve Prometheus metrics on at /metrics (empty: off)\n"
    "  -sandbox\n"
    "    \tconfine the process with no_new_privs, Landlock and seccomp (off only to debug) "
    "(default "
    "true)\n"
    "  -uds-path string\n"
    "    \tUnix domain socket path for ext_proc\n"
    "  -version\n"
    "    \tprint the version and exit\n";

TEST(Run, ServeFrontErrors) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "-config-file and -uds-path are required"},
      {{"-uds-path", "/s"}, "-config-file and -uds-path are required"},
      {{"HEALTH"}, "unexpected argument \"HEALTH\""},
      {{"serve"}, "unexpected argument \"serve\""},
      {{"-config-file", "/c", "-uds-path", "/s", "one", "two"}, "unexpected argument \"one\""},
      // The required-flag check comes before the level is examined.
      {{"-log-level", "verbose"}, "-config-file and -uds-path are required"},
      {{"-config-file", "/c", "-uds-path", "/s", "-log-level", "verbose"},
       "invalid -log-level: slog: level string \"VERBOSE\": unknown name"},
      {{"-config-file", "/nonexistent/c.json", "-uds-path", "/s", "-log-level", "Warn"},
       "open config: open /nonexistent/c.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    const Outcome o = Invoke(c.args);
    EXPECT_EQ(o.err.text(), c.error);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.diag, "");
  }
}

TEST(Run, HelpAndFlagErrorsPrintUsage) {
  Outcome o = Invoke({"-h"});
  EXPECT_EQ(o.err.text(), "flag: help requested");
  EXPECT_EQ(o.diag, kServeUsage);

  o = Invoke({"-nope"});
  EXPECT_EQ(o.err.text(), "flag provided but not defined: -nope");
  EXPECT_EQ(o.diag, std::string("flag provided but not defined: -nope\n") + kServeUsage);
}

TEST(Run, ConfigThatIsNotValid) {
  const testkit::TempDir dir;
  const std::string path = dir / "config.json";
  std::ofstream(path) << R"({"schema_version":2})";
  const Outcome o = Invoke({"-config-file", path, "-uds-path", dir / "s.sock"});
  EXPECT_EQ(o.err.text(), "parse config: credential binding error: invalid configuration");
  std::remove(path.c_str());

  // A FIFO with no writer must not hang the start.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const Outcome fifo = Invoke({"-config-file", path, "-uds-path", dir / "s.sock"});
  EXPECT_TRUE(fifo.err.text().starts_with("parse config: ")) << fifo.err.text();
}

TEST(Run, DrainWaitBounds) {
  for (const char* d : {"5m0.000000001s", "0", "-1s", "-5m"}) {
    const Outcome o = Invoke({"drain-wait", "-duration", d});
    EXPECT_EQ(o.err.text(), "-duration must be positive and at most 5m0s") << d;
  }
  EXPECT_EQ(Invoke({"drain-wait", "now"}).err.text(), "unexpected argument \"now\"");
  EXPECT_EQ(Invoke({"drain-wait", "-duration", "soon"}).err.text(),
            "invalid value \"soon\" for flag -duration: parse error");

  // The bound itself (and the 30s default) is accepted: with the stop already
  // requested the wait ends at once with the cancellation.
  std::stop_source stopped;
  stopped.request_stop();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"drain-wait", "-duration", "5m0s"},
        std::vector<std::string>{"drain-wait"}}) {
    const Outcome o = Invoke(args, stopped.get_token());
    EXPECT_EQ(o.err.text(), "context canceled");
    EXPECT_TRUE(o.err.Is(base::kErrCanceled));
  }
}

TEST(Run, DrainWaitEndsOnTimerOrStop) {
  EXPECT_TRUE(Invoke({"drain-wait", "-duration", "20ms"}).err.ok());

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  const Outcome o = Invoke({"drain-wait", "--duration=5m"}, stop.get_token());
  EXPECT_TRUE(o.err.Is(base::kErrCanceled));
}

TEST(Run, CommandWordsAreExact) {
  EXPECT_EQ(Invoke({"health", "-live"}).err.text(),
            "-uds-path and exactly one of -ready or -live are required");
  EXPECT_EQ(Invoke({"check-config"}).err.text(),
            "-config-file, -gateway-config-file, and -uds-path are required");
  EXPECT_EQ(Invoke({"Drain-wait"}).err.text(), "unexpected argument \"Drain-wait\"");
}

}  // namespace
}  // namespace morv::cli
