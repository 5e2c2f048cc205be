/*
 * Adapts a plain function to call events: the factory makes one handler per call, which runs the
 * function inside OnMessage, so a slow one holds up the loop thread.
 */
#include "transport/unary.h"

#include <memory>

namespace morv::transport {

namespace {

class Unary final : public CallHandler {
 public:
  Unary(ServerCall& call, const UnaryFn& answer) : call_(call), answer_(answer) {}

  void OnMessage(std::string_view request) override {
    std::string response;
    Status status = answer_(request, &response);
    // Send goes before Finish, which settles the final status; on a non-OK status, anything
    // already written to response is dropped.
    if (status.ok()) call_.Send(std::move(response));
    call_.Finish(std::move(status));
  }
  void OnHalfClose() override { call_.Finish({StatusCode::kInternal, "missing request message"}); }
  void OnCancel() override {}

 private:
  ServerCall& call_;
  const UnaryFn& answer_;  // owned by the factory, which the server keeps
};

}  // namespace

HandlerFactory UnaryHandler(UnaryFn answer) {
  // The closure owns the one function object that its handlers refer to, so it must outlive them.
  return [answer = std::move(answer)](ServerCall& call) -> std::unique_ptr<CallHandler> {
    return std::make_unique<Unary>(call, answer);
  };
}

}  // namespace morv::transport
