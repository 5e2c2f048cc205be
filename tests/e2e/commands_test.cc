// The operator commands: health, drain-wait and check-config, and the
// operator tool morv-extproc-request.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "harness.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

// A processor serving binding alpha with `value` on dir/s.sock.
std::unique_ptr<Child> ServeAlpha(const TempDir& dir, const std::string& value) {
  const std::string root = dir / "creds";
  std::filesystem::create_directory(root);
  // The mode is set in a step of its own because create_directory leaves it to the umask.
  std::filesystem::permissions(root, std::filesystem::perms(0700));
  WriteFile(root + "/alpha.json", EnvelopeJson(1, value));
  WriteFile(dir / "config.json", ConfigJson(root, {"alpha"}));
  // The envelope and the configuration must be on disk before this start, so that the first load
  // finds them.
  auto server = std::make_unique<Child>(
      std::vector<std::string>{"-config-file", dir / "config.json", "-uds-path", dir / "s.sock"});
  // An ASSERT needs a function returning void, so a socket that never appears is recorded as a
  // failure and the child is returned all the same.
  EXPECT_TRUE(WaitForSocket(dir / "s.sock", 10s));
  return server;
}

TEST(HealthCommandTest, ReadyPrintsServingOnceTheStoreIsLoaded) {
  TempDir dir;
  const std::unique_ptr<Child> server = ServeAlpha(dir, "tok");

  for (const char* which : {"-ready", "-live"}) {
    RunResult r = RunProcessor({"health", "-uds-path", dir / "s.sock", which});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SERVING\n");
    EXPECT_EQ(r.err, "");
  }
  server->Signal(SIGTERM);
  // Wait returns an optional. If the process is still running after 15 seconds it is empty, which
  // does not equal 0, so a hung stop fails here too.
  EXPECT_EQ(server->Wait(15s), 0);
}

TEST(HealthCommandTest, NothingListeningFailsWhenTheLimitRunsOut) {
  TempDir dir;
  RunResult r = RunProcessor({"health", "-uds-path", dir / "none.sock", "-live"});
  EXPECT_EQ(r.exit_code, 1);
  // The socket file does not exist, yet the error is the deadline and not a missing file: the
  // command keeps trying to connect until its time is up.
  EXPECT_EQ(r.err, "connect health socket: context deadline exceeded\n");
}

// The tool shows the decision as Envoy would get it, the credential only as
// its length and a digest prefix.
TEST(ExtprocRequestToolTest, ShowsTheDecisionWithoutTheCredential) {
  TempDir dir;
  const std::unique_ptr<Child> server = ServeAlpha(dir, "tok-Zq81");
  const auto ask = [&](const std::string& binding, const std::string& path) {
    // The tool is an executable of its own, so the result is gathered by hand from a Child. A run
    // that outlasts 20 seconds gets exit code -1, which differs from both 0 and 1.
    Child tool(MORV_REQUEST_TOOL_PATH, {"-uds-path", dir / "s.sock", "-binding", binding,
                                        "-service", "svc-alpha", "-path", path});
    RunResult r;
    r.exit_code = tool.Wait(20s).value_or(-1);
    r.out = tool.Stdout();
    r.err = tool.Stderr();
    return r;
  };

  // This line follows only an injection; the refusals print a single line. The header order is
  // part of the comparison.
  const std::string removed =
      "removed: authorization, x-goog-api-key, x-api-key, api-key, x-morv-auth-binding, "
      "x-morv-auth-service, x-morv-auth-namespace, x-morv-auth-partition\n";
  // The 8 bytes are the length of tok-Zq81 alone, without the Bearer prefix. Binding beta is
  // refused because ServeAlpha configures only alpha, and the third case is refused for the
  // api_key field in its query.
  const struct {
    std::string binding, path, out;
  } cases[] = {
      // The first six bytes of sha256("tok-Zq81").
      {"alpha", "/v1/items",
       "injected: authorization: Bearer <credential: 8 bytes, sha256 46b0abe89e88...>\n" + removed},
      {"beta", "/v1/items", "refused: HTTP 403 (details \"credential_injection\")\n"},
      {"alpha", "/v1/items?api_key=1", "refused: HTTP 400 (details \"credential_injection\")\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = ask(c.binding, c.path);
    // A refusal also exits with 0: the code tells whether an answer came, not what it decided. The
    // run against none.sock below gets no answer and exits with 1.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.binding << " " << c.path;
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(15s), 0);

  Child nothing(MORV_REQUEST_TOOL_PATH, {"-uds-path", dir / "none.sock", "-binding", "alpha"});
  EXPECT_EQ(nothing.Wait(20s), 1);
  EXPECT_EQ(nothing.Stderr(),
            "no answer: connect \"" + (dir / "none.sock") + "\": context deadline exceeded\n");
}

TEST(HealthCommandTest, ExactlyOneOfReadyOrLive) {
  const std::string message = "-uds-path and exactly one of -ready or -live are required\n";
  // The three cases are neither probe, both probes, and a probe without a socket path. All share
  // one message, and /s need not exist because the arguments are judged before any connection.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"health", "-uds-path", "/s"},
                                             {"health", "-uds-path", "/s", "-ready", "-live"},
                                             {"health", "-ready"}}) {
    RunResult r = RunProcessor(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, message);
  }
}

TEST(DrainWaitCommandTest, DurationBounds) {
  const std::string message = "-duration must be positive and at most 5m0s\n";
  // The first value is one nanosecond over the limit; zero and a negative value lie below the
  // range. That exactly 5m0s is accepted is shown by the SIGTERM test below.
  for (const char* d : {"5m0.000000001s", "0", "-1s"}) {
    RunResult r = RunProcessor({"drain-wait", "-duration", d});
    EXPECT_EQ(r.exit_code, 1) << d;
    EXPECT_EQ(r.err, message) << d;
  }
}

// Waits until the process's main thread blocks SIGTERM; false at the deadline.
bool WaitUntilSigtermBlocked(pid_t pid, std::chrono::milliseconds limit) {
  // The kernel shows signal n as bit n-1 of the mask. SIGTERM is 15, so the bit is 14 and the
  // value 0x4000.
  const uint64_t sigterm_bit = uint64_t{1} << (SIGTERM - 1);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file is opened anew in each round to get the current mask. If the process is gone the
    // open fails, no line is read, and the loop runs on to the deadline.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      // The number starts after the 7 characters of the label; stoull skips the tab and reads base
      // 16. For a mask of 0000000000004000 the AND with 0x4000 is not zero, so the wait ends.
      if (line.rfind("SigBlk:", 0) == 0 &&
          (std::stoull(line.substr(7), nullptr, 16) & sigterm_bit) != 0) {
        return true;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(DrainWaitCommandTest, SigtermEndsTheWaitWithContextCanceled) {
  Child child({"drain-wait", "-duration", "5m0s"});  // the bound itself is accepted
  // The signal must come once the command listens for it (it blocks SIGTERM
  // to read it from a signalfd), not after a guess at how long a start takes.
  ASSERT_TRUE(WaitUntilSigtermBlocked(child.pid(), 10s));
  child.Signal(SIGTERM);
  // An exit code of 1 with the message shows that the command took the signal itself and ended in
  // order, rather than being killed by it.
  EXPECT_EQ(child.Wait(10s), 1);
  EXPECT_EQ(child.Stderr(), "context canceled\n");
}

// A stray SIGHUP (a reloader signalling every process of a pod) neither
// ends the wait nor shortens it.
TEST(DrainWaitCommandTest, SighupIsIgnored) {
  Child child({"drain-wait", "-duration", "500ms"});
  ASSERT_TRUE(WaitUntilSigtermBlocked(child.pid(), 10s));  // SIGHUP is blocked with it
  child.Signal(SIGHUP);
  EXPECT_EQ(child.Wait(10s), 0);
  EXPECT_EQ(child.Stderr(), "");
}

TEST(DrainWaitCommandTest, ShortWaitSucceedsSilently) {
  RunResult r = RunProcessor({"drain-wait", "-duration", "50ms"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
}

// A file that cannot be opened yields an empty string and no error, so a wrong path shows up only
// later, in what uses the content.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Puts the shipped example credentials and configuration under dir, the
// configuration as dir/config.json pointing at them.
void InstallExamples(const TempDir& dir) {
  const std::string examples = MORV_EXAMPLES_DIR;
  std::string root = dir / "creds";
  std::filesystem::create_directory(root);
  std::filesystem::permissions(root, std::filesystem::perms(0700));
  for (const char* f : {"payments-api.json", "billing-api.json"}) {
    WriteFile(root + "/" + f, ReadAll(examples + "/credentials/" + f));
  }
  // The shipped configuration names an installed directory. Each occurrence is replaced by the
  // temporary root, and the shipped file itself stays as it is.
  std::string config =
      std::regex_replace(ReadAll(examples + "/processor-config.json"),
                         std::regex("/var/lib/morv-auth-processor/credentials"), root);
  WriteFile(dir / "config.json", config);
}

// The shipped examples agree with each other: check-config passes on them.
TEST(CheckConfigCommandTest, ShippedExamplesAgree) {
  TempDir dir;
  const std::string examples = MORV_EXAMPLES_DIR;
  InstallExamples(dir);

  // Nothing listens on this socket path: it is only compared with the one in the gateway export.
  // The second run changes nothing but this path, so its failure can come only from that
  // comparison.
  RunResult r = RunProcessor({"check-config", "-config-file", dir / "config.json",
                              "-gateway-config-file", examples + "/gateway-export.json",
                              "-uds-path", "/run/morv-auth-processor/ext_proc.sock"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("credential_check"), std::string::npos) << r.err;

  RunResult other_socket =
      RunProcessor({"check-config", "-config-file", dir / "config.json", "-gateway-config-file",
                    examples + "/gateway-export.json", "-uds-path", "/run/other.sock"});
  EXPECT_EQ(other_socket.exit_code, 1);
  EXPECT_TRUE(other_socket.err.ends_with(
      "gateway credential injection UDS path does not match processor socket\n"));
}

// The export through a pipe whose writer pauses and keeps it open after the
// last byte is read to its end; a FIFO with no writer fails at once.
TEST(CheckConfigCommandTest, ExportFromAPipe) {
  TempDir dir;
  InstallExamples(dir);
  const std::vector<std::string> args = {"check-config",
                                         "-config-file",
                                         dir / "config.json",
                                         "-gateway-config-file",
                                         "/dev/stdin",
                                         "-uds-path",
                                         "/run/morv-auth-processor/ext_proc.sock"};
  base::UniqueFd read_end, write_end;
  ASSERT_TRUE(base::MakePipe(&read_end, &write_end));
  Child live(args, read_end.get());
  read_end.reset();
  const std::string data = ReadAll(std::string(MORV_EXAMPLES_DIR) + "/gateway-export.json");
  const size_t half = data.size() / 2;
  EXPECT_EQ(write(write_end.get(), data.data(), half), static_cast<ssize_t>(half));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(write(write_end.get(), data.data() + half, data.size() - half),
            static_cast<ssize_t>(data.size() - half));
  std::this_thread::sleep_for(150ms);
  write_end.reset();
  EXPECT_EQ(live.Wait(20s), 0) << live.Stderr();

  ASSERT_EQ(mkfifo((dir / "export.fifo").c_str(), 0600), 0);
  RunResult fifo =
      RunProcessor({"check-config", "-config-file", dir / "config.json", "-gateway-config-file",
                    dir / "export.fifo", "-uds-path", "/run/morv-auth-processor/ext_proc.sock"},
                   10s);
  EXPECT_EQ(fifo.exit_code, 1);
  EXPECT_TRUE(fifo.err.ends_with("\ninvalid gateway config: is not a regular file\n")) << fifo.err;
}

}  // namespace
}  // namespace morv::e2e
