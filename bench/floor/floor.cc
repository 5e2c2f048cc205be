/*
 * Each handler keeps a reference to one shared answer string, so replying to a stream involves no
 * serialization or lookup.
 */
#include "floor.h"

#include <memory>

#include "extproc/headers.h"
#include "extproc/process_call.h"
#include "runtime/interceptors.h"

namespace morv::floor {
namespace {

class AnswerFirst final : public transport::CallHandler {
 public:
  AnswerFirst(transport::ServerCall& call, const std::string& answer)
      : call_(call), answer_(answer) {}

  void OnMessage(std::string_view) override {
    // Later messages are dropped, so a stream gets one answer however many it carries; a
    // half-close before any message finishes the call unanswered.
    if (answered_) return;
    answered_ = true;
    call_.Send(answer_);  // Send takes its own copy, as the processor's answer is its own
  }
  void OnHalfClose() override { call_.Finish({}); }
  void OnCancel() override {}

 private:
  transport::ServerCall& call_;
  const std::string& answer_;
  bool answered_ = false;
};

}  // namespace

std::string FloorAnswer() {
  return extproc::BuildMutation("authorization", std::string("Bearer ") + kFloorCredential);
}

transport::ServerOptions FloorOptions() {
  return {
      .stream_interceptors = {runtime::RecoveryInterceptor(), runtime::DisconnectInterceptor()}};
}

transport::HandlerFactory FloorFactory(const std::string& answer) {
  // The lambda holds a reference too: a temporary string passed here would dangle before the first
  // call arrives.
  return [&answer](transport::ServerCall& call) -> std::unique_ptr<transport::CallHandler> {
    return std::make_unique<AnswerFirst>(call, answer);
  };
}

}  // namespace morv::floor
