// Helpers for tests that run the real executable: a child process with its
// standard output and error captured, and files with exact modes (temporary
// directories and envelope text come from testkit/). Every helper cleans up
// in its destructor (the child is killed and reaped).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "testkit/envelope_text.h"
#include "testkit/temp_dir.h"

namespace morv::e2e {

// Path of the morv-auth-processor executable under test.
std::string ProcessorPath();

using testkit::EnvelopeJson;
using testkit::TempDir;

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
  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  // Appends what the child writes on fd to err_ or out_ until it closes.
  void Pump(int fd, bool is_stderr);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  base::Mutex mu_;
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  std::thread out_reader_, err_reader_;
};

// Runs to completion (at most limit) and returns exit code, stdout, stderr.
struct RunResult {
  int exit_code = -1;
  std::string out, err;
};
RunResult RunProcessor(std::vector<std::string> args,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

// Waits until path exists as a socket.
bool WaitForSocket(const std::string& path, std::chrono::milliseconds limit);

// A processor configuration with one binding per (id, file) pair, service
// "svc-<id>", namespace/partition "default", header authorization Bearer.
std::string ConfigJson(const std::string& root, const std::vector<std::string>& ids);

}  // namespace morv::e2e
