// A credential root, its configuration and a running processor, for tests
// that drive the real executable through file-system faults and abuse.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "base/unix_socket.h"
#include "grpc/health/v1/health.pb.h"
#include "grpc_client.h"
#include "harness.h"

namespace morv::e2e {

// A raw socket connected to path; not valid when connecting fails.
inline base::UniqueFd TryConnect(const std::string& path) { return base::ConnectUnix(path); }

// A Unix socket of the given type bound to path; listening when asked.
inline base::UniqueFd BoundSocket(const std::string& path, int type = SOCK_STREAM,
                                  bool listening = true) {
  base::UniqueFd fd = base::BindUnix(path, type);
  EXPECT_TRUE(fd) << path;
  if (listening) {
    EXPECT_EQ(listen(fd.get(), SOMAXCONN), 0);
  }
  return fd;
}

// Waits until a connection to path is accepted into the listen queue. The
// socket file appears at bind, a moment before listen; a gRPC channel whose
// first attempt is refused in that moment backs off for seconds.
inline bool WaitForListener(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!TryConnect(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ProcessorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "creds";
    std::filesystem::create_directory(root_);
    std::filesystem::permissions(root_, std::filesystem::perms(0700));
    socket_ = dir_ / "ext_proc.sock";
  }

  // Bindings made by ConfigJson, each with a first envelope "<id>-1" at
  // version 1.
  void Configure(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) WriteFile(File(id), EnvelopeJson(1, id + "-1"));
    WriteFile(dir_ / "config.json", ConfigJson(root_, ids));
  }

  // Starts serving and waits until the store has finished its first pass.
  std::unique_ptr<Child> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-config-file", dir_ / "config.json", "-uds-path", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::unique_ptr<Child> child;
    if (launcher_.empty()) {
      child = std::make_unique<Child>(args);
    } else {
      std::vector<std::string> launched(launcher_.begin() + 1, launcher_.end());
      launched.push_back(ProcessorPath());
      launched.insert(launched.end(), args.begin(), args.end());
      child = std::make_unique<Child>(launcher_[0], launched);
    }
    EXPECT_TRUE(WaitForListener(socket_, std::chrono::seconds(10))) << child->Stderr();
    channel_ = UnixChannel(socket_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (HealthCheck(*channel_, "morv.auth.ready").serving_status !=
           grpc::health::v1::HealthCheckResponse::SERVING) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "store not ready: " << child->Stderr();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child;
  }

  std::string File(const std::string& id) const { return root_ + "/" + id + ".json"; }

  // Replaces a binding's envelope the way a rotation agent must: write a
  // temporary file, then rename it over the old one.
  void Rotate(const std::string& id, const std::string& content) {
    const std::string tmp = root_ + "/." + id + ".tmp";
    WriteFile(tmp, content);
    std::filesystem::rename(tmp, File(id));
  }

  // The processor's answer for the binding, as Answer gives it.
  std::string Ask(const std::string& id, const std::string& path = "/x") {
    return Answer(ProcessOnce(*channel_, BindingMetadata(id), path));
  }

  // Asks until the answer is `expected` or the limit passes; returns the
  // last answer.
  std::string WaitFor(const std::string& id, const std::string& expected,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string answer = Ask(id);
    while (answer != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      answer = Ask(id);
    }
    return answer;
  }

  // Stops the processor with SIGTERM and expects a clean exit.
  static void Stop(Child& child) {
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0) << child.Stderr();
  }

  TempDir dir_;
  std::string root_;
  std::string socket_;
  // A program and its arguments that execs the processor with the arguments
  // that follow (for example setpriv); empty runs the processor directly.
  std::vector<std::string> launcher_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Number of times text occurs in haystack.
inline size_t Count(const std::string& haystack, const std::string& text) {
  size_t n = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace morv::e2e
