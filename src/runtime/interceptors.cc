#include "runtime/interceptors.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "base/exception_text.h"
#include "log/logger.h"

namespace morv::runtime {

namespace {

using transport::CallHandler;
using transport::HandlerFactory;
using transport::Metadata;
using transport::ServerCall;
using transport::Status;
using transport::StatusCode;

// A ServerCall that passes everything on to the transport's call; wrappers
// override what they watch.
class ForwardingCall : public ServerCall {
 public:
  explicit ForwardingCall(ServerCall& call) : call_(call) {}
  const std::string& method() const override { return call_.method(); }
  const Metadata& metadata() const override { return call_.metadata(); }
  void Send(std::string message) override { call_.Send(std::move(message)); }
  void SendShared(transport::SharedMessage message) override {
    call_.SendShared(std::move(message));
  }
  void Finish(Status status) override { call_.Finish(std::move(status)); }
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    call_.After(delay, std::move(fn));
  }

 protected:
  ServerCall& call_;
};

// The calling thread's stack, one frame a line.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string stack;
  for (int i = 0; i < n; ++i) {
    stack += symbols ? symbols.get()[i] : "?";
    stack += '\n';
  }
  return stack;
}

class RecoveringHandler;

// The inner handler's view of the call: its timer callbacks are guarded too.
class RecoveringCall final : public ForwardingCall {
 public:
  RecoveringCall(ServerCall& call, RecoveringHandler& owner)
      : ForwardingCall(call), owner_(owner) {}
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  RecoveringHandler& owner_;
};

class RecoveringHandler final : public CallHandler {
 public:
  explicit RecoveringHandler(ServerCall& call) : call_(call), inner_call_(call, *this) {}

  void Start(const HandlerFactory& next) {
    Guard([&] { next_ = next(inner_call_); });
  }
  void OnMessage(std::string_view message) override {
    Guard([&] { next_->OnMessage(message); });
  }
  void OnHalfClose() override {
    Guard([&] { next_->OnHalfClose(); });
  }
  void OnCancel() override {
    Guard([&] { next_->OnCancel(); });
  }
  void OnStopping() override {
    Guard([&] { next_->OnStopping(); });
  }

  // Runs one step of the inner handler; an exception ends the call.
  template <typename Step>
  void Guard(Step&& step) {
    if (recovered_ || (next_ == nullptr && started_)) return;
    started_ = true;
    try {
      step();
    } catch (...) {
      Recover(base::CurrentExceptionText());
    }
  }

 private:
  void Recover(const std::string& what) {
    recovered_ = true;
    log::DefaultLogger().Error(
        "ext_proc stream panic recovered",
        {{"method", call_.method()}, {"panic", what}, {"stack", StackTrace()}});
    call_.Finish({StatusCode::kInternal, "recovered: " + what});
  }

  ServerCall& call_;
  RecoveringCall inner_call_;
  std::unique_ptr<CallHandler> next_;  // destroyed before inner_call_
  bool started_ = false;
  bool recovered_ = false;
};

void RecoveringCall::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  call_.After(delay, [this, fn = std::move(fn)] { owner_.Guard(fn); });
}

// The inner handler's view of the call: a disconnect status becomes success.
class DisconnectCall final : public ForwardingCall {
 public:
  using ForwardingCall::ForwardingCall;
  void Finish(Status status) override {
    if (status.code == StatusCode::kCancelled) {
      log::DefaultLogger().Log(log::kLevelDebug, "ext_proc stream: client disconnected",
                               {{"code", "Canceled"}});
      status = {};
    } else if (status.code == StatusCode::kUnavailable &&
               status.message.find("transport is closing") != std::string::npos) {
      log::DefaultLogger().Log(log::kLevelDebug, "ext_proc stream: transport closing",
                               {{"code", "Unavailable"}});
      status = {};
    }
    call_.Finish(std::move(status));
  }
};

class DisconnectHandler final : public CallHandler {
 public:
  DisconnectHandler(ServerCall& call, const HandlerFactory& next)
      : inner_call_(call), next_(next(inner_call_)) {}
  void OnMessage(std::string_view message) override { next_->OnMessage(message); }
  void OnHalfClose() override { next_->OnHalfClose(); }
  void OnCancel() override { next_->OnCancel(); }
  void OnStopping() override { next_->OnStopping(); }

 private:
  DisconnectCall inner_call_;
  std::unique_ptr<CallHandler> next_;
};

}  // namespace

transport::StreamInterceptor RecoveryInterceptor() {
  return [](ServerCall& call, const HandlerFactory& next) -> std::unique_ptr<CallHandler> {
    auto handler = std::make_unique<RecoveringHandler>(call);
    handler->Start(next);
    return handler;
  };
}

transport::StreamInterceptor DisconnectInterceptor() {
  return [](ServerCall& call, const HandlerFactory& next) -> std::unique_ptr<CallHandler> {
    return std::make_unique<DisconnectHandler>(call, next);
  };
}

}  // namespace morv::runtime
