// The serve runtime's outcomes: which task's end decides the result, and the
// clean-up that follows every one of them.
#include "runtime/serve.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "credentials/fake_store.h"
#include "testkit/temp_dir.h"
#include "transport/server.h"
#include "transport/test_service.h"

namespace morv::runtime {
namespace {

using testkit::TempDir;
using RunFn = std::function<base::Error(std::stop_token)>;
using ServeFn = std::function<base::Error(transport::Server&, transport::Listener&)>;

// A store task whose run is the test's; it records the close and whether
// the run had ended by then.
class FakeTask {
 public:
  explicit FakeTask(RunFn run) : run_(std::move(run)) {}

  StoreTask task() {
    return {.view = &store_,
            .run =
                [this](std::stop_token stop, const credentials::RunHooks&) {
                  base::Error err = run_(stop);
                  running_ = false;
                  return err;
                },
            .close =
                [this] {
                  ++closes_;
                  closed_while_running_ = running_;
                  return base::Error::New("close failures are not reported");
                },
            .stats = nullptr};
  }

  int closes() const { return closes_; }
  bool closed_while_running() const { return closed_while_running_; }

 private:
  const credentials::FakeStore store_;
  RunFn run_;
  std::atomic<bool> running_{true};
  int closes_ = 0;
  bool closed_while_running_ = false;
};

// The store's Run as it ends on a stop: without error.
base::Error UntilStopped(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  return {};
}

TEST(RunServerTest, OutcomeTable) {
  std::stop_source parent;  // replaced for each case
  const struct {
    const char* name;
    RunFn run;
    ServeFn serve;     // empty: the real server serves
    const char* want;  // "" for no error
  } cases[] = {
      {"store fails",
       [](std::stop_token) { return base::Error::New("inotify: no space left"); },
       {},
       "credential watcher: inotify: no space left"},
      {"store ends",
       [](std::stop_token) { return base::Error(); },
       {},
       "credential watcher stopped"},
      {"store ends cancelled while the group lives",
       [](std::stop_token) { return base::Error::Of(base::kErrCanceled).Prefixed("watch"); },
       {},
       "credential watcher stopped"},
      {"server fails", UntilStopped,
       [](transport::Server&, transport::Listener&) {
         return base::Error::New("accept: too many open files");
       },
       "gRPC server: accept: too many open files"},
      {"server ends", UntilStopped,
       [](transport::Server&, transport::Listener&) { return base::Error(); },
       "gRPC server stopped"},
      {"server reports an earlier stop", UntilStopped,
       [](transport::Server&, transport::Listener&) {
         return base::Error::Of(transport::kErrServerStopped);
       },
       "gRPC server stopped"},
      {"stop while serving",
       [&parent](std::stop_token stop) {
         parent.request_stop();
         return UntilStopped(stop);
       },
       {},
       ""},
      {"stop, then the store ends cancelled",
       [&parent](std::stop_token stop) {
         parent.request_stop();
         UntilStopped(stop);
         return base::Error::Of(base::kErrCanceled);
       },
       {},
       ""},
  };
  const log::Logger logger(log::LogFormat::kJson, log::kLevelInfo, [](std::string_view) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string socket = dir / "s.sock";
    parent = std::stop_source();
    FakeTask task(c.run);
    const base::Error err = RunServer(
        parent.get_token(), socket, task.task(), logger,
        {.shutdown_timeout = std::chrono::seconds(10), .serve = c.serve, .metrics_address = ""});
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(task.closes(), 1);
    EXPECT_FALSE(task.closed_while_running());
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
}

TEST(RunServerTest, StopBeforeServingIsNoError) {
  TempDir dir;
  std::stop_source parent;
  parent.request_stop();
  FakeTask task(UntilStopped);
  const log::Logger logger(log::LogFormat::kJson, log::kLevelInfo, [](std::string_view) {});
  EXPECT_FALSE(RunServer(parent.get_token(), dir / "s.sock", task.task(), logger));
  EXPECT_EQ(task.closes(), 1);
}

TEST(RunServerTest, MissingStoreFailsBeforeListening) {
  TempDir dir;
  const log::Logger logger(log::LogFormat::kJson, log::kLevelInfo, [](std::string_view) {});
  EXPECT_EQ(RunServer(std::stop_token(), dir / "s.sock", {}, logger).text(),
            "missing credential store");
  EXPECT_FALSE(std::filesystem::exists(dir / "s.sock"));
}

}  // namespace
}  // namespace morv::runtime
