/*
 * Runs scripted handlers inside the interceptors against a fake call, which records the final
 * status and keeps timers for the test to fire by hand. The script acts on the innermost call, and
 * the assertions look at what reached the outermost one and what was written to stderr. The last
 * test repeats a failure on a running server with a real client, to show that the damage stays
 * within one call and to check the form of the log line.
 */
#include "runtime/interceptors.h"

#include <stdexcept>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "echo_test.grpc.pb.h"
#include "transport/fake_call.h"
#include "transport/test_service.h"

namespace morv::runtime {
namespace {

using transport::CallHandler;
using transport::HandlerFactory;
using transport::ServerCall;
using transport::Status;
using transport::StatusCode;
using transport::testing::FakeCall;

// A handler that does, on its first message or when told of a stop,
// whatever the test gives it.
class ScriptedHandler final : public CallHandler {
 public:
  // The call given here is the innermost wrapper, so what the script finishes with passes through
  // both interceptors before the fake call records it.
  ScriptedHandler(ServerCall& call, std::function<void(ServerCall&)> on_message)
      : call_(call), on_message_(std::move(on_message)) {}
  void OnMessage(std::string_view) override { on_message_(call_); }
  void OnHalfClose() override { call_.Finish({}); }
  void OnCancel() override {}
  void OnStopping() override { on_message_(call_); }

 private:
  ServerCall& call_;
  std::function<void(ServerCall&)> on_message_;
};

// The handler wrapped as the server wraps streaming calls.
std::unique_ptr<CallHandler> Chain(ServerCall& call, std::function<void(ServerCall&)> script) {
  HandlerFactory handler = [script](ServerCall& c) {
    return std::make_unique<ScriptedHandler>(c, script);
  };
  // Built from the inside out: the disconnect layer is next to the handler and recovery is
  // outermost, the order that the list in ServerOptions gives.
  HandlerFactory inner = [handler](ServerCall& c) { return DisconnectInterceptor()(c, handler); };
  return RecoveryInterceptor()(call, inner);
}

TEST(DisconnectInterceptorTest, TurnsOnlyDisconnectsIntoSuccess) {
  struct Case {
    Status from_handler;
    StatusCode want;
  };
  // The two UNAVAILABLE rows with different results differ only in their text, so the code alone
  // must not decide. The remaining rows check that other statuses keep their code.
  const Case cases[] = {
      {{StatusCode::kCancelled, "context canceled"}, StatusCode::kOk},
      {{StatusCode::kUnavailable, "connection error: transport is closing"}, StatusCode::kOk},
      {{StatusCode::kUnavailable, "upstream unavailable"}, StatusCode::kUnavailable},
      {{StatusCode::kInvalidArgument, "bad"}, StatusCode::kInvalidArgument},
      {{StatusCode::kOk, ""}, StatusCode::kOk},
  };
  for (const Case& c : cases) {
    FakeCall call(transport::testing::kChat);
    ::testing::internal::CaptureStderr();
    auto handler = Chain(call, [&](ServerCall& inner) { inner.Finish(c.from_handler); });
    handler->OnMessage("x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // DEBUG records stay silent
    ASSERT_TRUE(call.finished.has_value());
    EXPECT_EQ(call.finished->code, c.want) << c.from_handler.message;
    // The message is compared only for failures, because a conversion clears it: "context
    // canceled" arrives as OK with no text.
    if (c.want != StatusCode::kOk) {
      EXPECT_EQ(call.finished->message, c.from_handler.message);
    }
  }
}

TEST(RecoveryInterceptorTest, RecoversEveryHandlerStep) {
  struct Case {
    const char* name;
    // Builds the handler into the caller's pointer, so that it stays alive until the results have
    // been checked.
    std::function<void(FakeCall&, std::unique_ptr<CallHandler>&)> run;
    std::string want_message;
  };
  // Captures the object by its own type and throws a copy of it, so 42 is really thrown as an int.
  auto throwing = [](auto thrown) { return [thrown](ServerCall&) { throw thrown; }; };
  const Case cases[] = {
      {"message",
       [&](FakeCall& call, std::unique_ptr<CallHandler>& h) {
         h = Chain(call, throwing(std::runtime_error("boom")));
         h->OnMessage("x");
       },
       "recovered: boom"},
      {"timer",
       [&](FakeCall& call, std::unique_ptr<CallHandler>& h) {
         h = Chain(call, [](ServerCall& c) {
           // The script itself returns normally and the exception comes only when the timer fires,
           // so the guard around OnMessage cannot catch it. Only the wrapping done in After can.
           c.After(std::chrono::seconds(1), [] { throw std::logic_error("late boom"); });
         });
         h->OnMessage("x");
         ASSERT_EQ(call.timers.size(), 1u);
         // Fires the timer by hand, so the one second never has to pass.
         call.timers[0].fn();
       },
       "recovered: late boom"},
      {"stopping",
       [&](FakeCall& call, std::unique_ptr<CallHandler>& h) {
         h = Chain(call, throwing(std::runtime_error("stop boom")));
         h->OnStopping();
       },
       "recovered: stop boom"},
      {"not a std::exception",
       [&](FakeCall& call, std::unique_ptr<CallHandler>& h) {
         // An int has no what() to quote, so the status carries a fixed text instead.
         h = Chain(call, throwing(42));
         h->OnMessage("x");
       },
       "recovered: unknown exception"},
      {"creation",
       [&](FakeCall& call, std::unique_ptr<CallHandler>& h) {
         // The factory throws, so no inner handler ever exists. The interceptor must still return
         // a handler that can take events.
         h = RecoveryInterceptor()(call, [](ServerCall&) -> std::unique_ptr<CallHandler> {
           throw std::runtime_error("no handler");
         });
         h->OnMessage("x");  // nothing left to run
         h->OnHalfClose();
       },
       "recovered: no handler"},
  };
  for (const Case& c : cases) {
    FakeCall call(transport::testing::kChat);
    std::unique_ptr<CallHandler> handler;
    ::testing::internal::CaptureStderr();
    c.run(call, handler);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(call.finished.has_value()) << c.name;
    // Recovery's own status is never softened by DisconnectInterceptor.
    EXPECT_EQ(call.finished->code, StatusCode::kInternal) << c.name;
    EXPECT_EQ(call.finished->message, c.want_message) << c.name;
    // Exactly one newline proves two things: recovery ran once, even when more events followed,
    // and the stack, which has a newline after each frame, was escaped within its record.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": " << log;
  }
}

TEST(RecoveryInterceptorTest, OnTheServerOneCallFailsAndTheNextIsServed) {
  transport::ServerOptions options;
  options.stream_interceptors = {RecoveryInterceptor(), DisconnectInterceptor()};
  transport::testing::ServingFixture f(std::move(options));
  f.Start();
  auto stub = test::Echo::NewStub(
      grpc::CreateChannel("unix:" + f.socket_path, grpc::InsecureChannelCredentials()));
  // Sends one note and takes at most one reply. When the call fails, Read returns false, answer
  // keeps its old value and the reason comes from Finish.
  auto chat = [&](const std::string& text, std::string* answer) {
    grpc::ClientContext context;
    auto stream = stub->Chat(&context);
    test::Note note, reply;
    note.set_text(text);
    stream->Write(note);
    if (stream->Read(&reply)) *answer = reply.text();
    stream->WritesDone();
    return stream->Finish();
  };

  std::string answer;
  ::testing::internal::CaptureStderr();
  // The server runs in this process, so the captured stderr includes what its threads log.
  grpc::Status failed = chat("boom", &answer);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.error_message(), "recovered: boom");
  // "YYYY/MM/DD HH:MM:SS ERROR ...": one line, the multi-line stack quoted.
  const std::string record =
      " ERROR ext_proc stream panic recovered method=/test.Echo/Chat panic=boom stack=\"";
  // 19 is the length of "YYYY/MM/DD HH:MM:SS": 10 for the date, 1 for the space and 8 for the
  // time. Checking the size first keeps the indexing and substr calls below within the string.
  ASSERT_GT(log.size(), 19 + record.size()) << log;
  // Positions 4 and 7 are the slashes after the year and the month.
  for (size_t i : {4, 7}) EXPECT_EQ(log[i], '/') << log;
  EXPECT_EQ(log.substr(19, record.size()), record) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  // The closing quote just before the newline shows that the stack is the last field.
  EXPECT_EQ(log.substr(log.size() - 2), "\"\n") << log;
  // Looks for a backslash followed by the letter n, the escaped form of a line break between
  // frames. The search starts after the fixed part of the record, inside the stack.
  EXPECT_NE(log.find("\\n", 19 + record.size()), std::string::npos) << log;

  // Uses the same server and stub as the failed call, so it shows that neither was harmed.
  EXPECT_TRUE(chat("hello", &answer).ok());
  EXPECT_EQ(answer, "echo:hello");

  // Unary calls are not wrapped: the transport's own guard answers them.
  grpc::ClientContext context;
  test::Note note, reply;
  note.set_text("boom");
  ::testing::internal::CaptureStderr();
  // The client gets a fixed text without the exception's own words, and no recovery line is
  // logged.
  grpc::Status unary = stub->Ask(&context, note, &reply);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(unary.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(unary.error_message(), "internal error");
}

}  // namespace
}  // namespace morv::runtime
