// The process entry: captures SIGINT/SIGTERM as a stop request and SIGHUP
// (serve's configuration reload), runs the command chosen by the arguments and turns its error into
// one line on standard error and exit status 1.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "base/oserror.h"
#include "cli/commands.h"
#include "cli/signal_stop.h"

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone (a log shipper restarting, a
  // scraper that hung up) fails with EPIPE, which each writer handles; the
  // signal would end the process instead, mid-request.
  ::signal(SIGPIPE, SIG_IGN);
#ifndef MORV_ALLOW_CORE_DUMPS
  // Before any credential is read: the kernel writes no core file of this
  // process and lets no process of the same user ptrace it or read its
  // memory through /proc (only root can). Debug builds that need a core
  // file or a debugger of the same user set MORV_ALLOW_CORE_DUMPS in CMake.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    const std::string text = "make process non-dumpable: " + morv::base::ErrnoText(errno) + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
#endif
  // A message that fails to parse is answered with a gRPC status; protobuf's
  // own plain-text complaint would only break the JSON log stream.
  google::protobuf::SetLogHandler(nullptr);
  // Request messages cut across frames are gathered in buffers of up to
  // 4 MiB that come and go (the transport's message budgets bound how many
  // live at once). A fixed threshold keeps such buffers in their own
  // mappings, returned on release; glibc's default raises the threshold
  // after the first release, after which freed buffers stay in the heap and
  // the process keeps their memory.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const morv::cli::Output stdout_sink = morv::cli::FdOutput(STDOUT_FILENO, "/dev/stdout");
  const morv::cli::Output stderr_sink = morv::cli::FdOutput(STDERR_FILENO, "/dev/stderr");
  int status = 0;
  {
    // The error line is written while the signals are still captured, so
    // that a late signal cannot end the process with another status.
    morv::cli::SignalStop signals;
    const morv::cli::Entry entry{.confine = true, .signals = &signals};
    if (const morv::base::Error err =
            morv::cli::Run(signals.token(), args, stdout_sink, stderr_sink, entry)) {
      (void)stderr_sink(err.text() + "\n");
      status = 1;
    }
  }
  return status;
}
