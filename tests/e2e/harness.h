// Helpers for tests that run the real executable: a child process with its
// standard output and error captured, and files with exact modes (temporary
// directories and envelope text come from testkit/). Every helper cleans up
// in its destructor (the child is killed and reaped).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "testkit/envelope_text.h"
#include "testkit/temp_dir.h"

namespace morv::e2e {

// Path of the morv-auth-processor executable under test.
std::string ProcessorPath();

using testkit::EnvelopeJson;
using testkit::TempDir;

// The first n CPUs this process may run on, as taskset's -c list: a child
// run under `taskset -c` with it runs n serving threads on any machine.
std::string FirstCpus(size_t n);

// Writes content to path with the given mode (applied after writing).
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600);

// How a child is started beyond its arguments.
struct Launch {
  // Descriptors handed over the way systemd's socket activation does: they
  // become 3, 4, ... in the child, LISTEN_FDS counts them and LISTEN_PID
  // names the child itself (written between fork and exec), or listen_pid
  // when set. Empty: the child sees none of these variables.
  std::vector<int> listen_fds = {};
  std::optional<pid_t> listen_pid = {};
  // A command the processor runs under (absolute program path first), e.g.
  // a tracer; the processor's path and arguments follow it.
  std::vector<std::string> prefix = {};
  // The program run instead of the processor (absolute path); empty for
  // the processor.
  std::string program = {};
  // Standard input (the child gets its own copy); -1 for /dev/null.
  int stdin_fd = -1;
  // Standard error is a pipe whose reader has gone (closed at once), as a
  // log shipper that died leaves it; Stderr() then stays empty.
  bool stderr_reader_gone = false;
  // Environment entries ("NAME=value") added to the test's own. The
  // service manager's notification variables (NOTIFY_SOCKET, WATCHDOG_USEC,
  // WATCHDOG_PID) are never inherited, only given here.
  std::vector<std::string> env = {};
};

// A child process with captured stdout and stderr.
class Child {
 public:
  // args exclude argv[0]. Standard input is stdin_fd when given (the child
  // gets its own copy), else /dev/null.
  explicit Child(std::vector<std::string> args, int stdin_fd = -1)
      : Child(std::move(args), Launch{.stdin_fd = stdin_fd}) {}
  // Runs another program (for example a launcher that execs the processor).
  Child(std::string program, std::vector<std::string> args, int stdin_fd = -1)
      : Child(std::move(args), Launch{.program = std::move(program), .stdin_fd = stdin_fd}) {}
  Child(std::vector<std::string> args, const Launch& launch);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int sig) const;
  // Waits for exit; nullopt when it did not exit within the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Waits until stderr contains the text, or the limit passes.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit);
  // Waits until stderr holds the text at or after offset *from, then moves
  // *from just past it; false when the limit passes. Looks only at what
  // came after *from, so a test can follow a long log line by line.
  bool WaitForStderrAfter(const std::string& text, size_t* from, std::chrono::milliseconds limit);
  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  // Appends what the child writes on fd to err_ or out_ until it closes.
  void Pump(base::UniqueFd fd, bool is_stderr);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  base::Mutex mu_;
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  std::thread out_reader_, err_reader_;
};

// A service manager's notification socket: a datagram socket bound at path,
// whose thread collects every datagram as it arrives (so a sender never
// waits), each with the time it arrived. Closed and its thread joined at
// destruction.
class NotifyReceiver {
 public:
  struct Message {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  explicit NotifyReceiver(std::string path);
  ~NotifyReceiver();
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  const std::string& path() const { return path_; }
  // "NOTIFY_SOCKET=<path>", for Launch::env.
  std::string Variable() const { return "NOTIFY_SOCKET=" + path_; }
  std::vector<Message> Received() EXCLUDES(mu_);
  // The index of the first datagram from index `from` on whose text is
  // `text`, once it has arrived; nullopt when none came within the limit.
  std::optional<size_t> WaitFor(const std::string& text, size_t from,
                                std::chrono::milliseconds limit) EXCLUDES(mu_);
  // How many datagrams from index `from` on have the text `text`.
  size_t Count(const std::string& text, size_t from) EXCLUDES(mu_);
  // Stops reading and fills the socket's queue with "FILLER=1" datagrams
  // until the kernel refuses more, as a manager that stalled leaves it:
  // a blocking sender then waits. Resume reads again (the filler too).
  void Stall();
  void Resume() { stalled_ = false; }

 private:
  void Collect(std::stop_token stop) EXCLUDES(mu_);

  std::string path_;
  base::UniqueFd fd_;
  base::Mutex mu_;
  std::vector<Message> received_ GUARDED_BY(mu_);
  std::atomic<bool> stalled_{false};
  std::jthread collector_;  // last: it reads the members above
};

// Runs to completion (at most limit) and returns exit code, stdout, stderr.
struct RunResult {
  int exit_code = -1;
  std::string out, err;
};
RunResult RunProcessor(std::vector<std::string> args,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

// A loopback TCP port nothing listens on now (0 when none is found).
int FreePort();
// The body of GET /metrics on a loopback port; empty when it fails.
std::string Scrape(int port);

// Waits until the process is in the given state (as /proc/PID/stat shows
// it: 'T' stopped, 'S' sleeping, ...); false after 5 s.
bool WaitForState(pid_t pid, char state);

// Waits until path exists as a socket.
bool WaitForSocket(const std::string& path, std::chrono::milliseconds limit);

// A processor configuration with one binding per (id, file) pair, service
// "svc-<id>", namespace/partition "default", header authorization Bearer.
std::string ConfigJson(const std::string& root, const std::vector<std::string>& ids);

}  // namespace morv::e2e
