// FakeCall: a ServerCall without a transport, for tests, fuzz targets and
// benchmarks that drive a CallHandler by hand. It records what the handler
// does to its call: the messages sent, the status it ends with, the timers it
// arms. Like the transport, it keeps the first Finish and drops what comes
// after it, and counts what it dropped, so that a test can hold a handler to
// the contract of transport/call.h.
//
// Not thread-safe: the thread that drives the handler reads the records. It
// neither logs nor locks; a call that has finished costs a benchmark loop a
// branch and a count per Send or Finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/call.h"

namespace morv::transport::testing {

class FakeCall final : public ServerCall {
 public:
  // A timer armed through After. The fake never runs it: the test does, by
  // calling fn, as the loop would once the delay had passed.
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };

  explicit FakeCall(std::string_view method = {}, Metadata metadata = {})
      : method_(method), metadata_(std::move(metadata)) {}

  const std::string& method() const override { return method_; }
  const Metadata& metadata() const override { return metadata_; }
  void Send(std::string message) override {
    if (finished) {
      ++ignored;
      return;
    }
    sent.push_back(std::move(message));
  }
  void SendShared(SharedMessage message) override {
    if (finished) {
      ++ignored;
      return;
    }
    sent.emplace_back(message.bytes);
    ++shared;
  }
  void Finish(Status status) override {
    if (finished) {
      ++ignored;
      return;
    }
    finished = std::move(status);
  }
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    timers.push_back({delay, std::move(fn)});
  }

  std::vector<std::string> sent;   // messages sent before the call finished
  size_t shared = 0;               // how many of them were shared (SendShared)
  std::optional<Status> finished;  // the first Finish, the one that counts
  uint64_t ignored = 0;            // Send and Finish calls after it
  std::vector<Timer> timers;       // in the order armed

 private:
  std::string method_;
  Metadata metadata_;
};

}  // namespace morv::transport::testing
