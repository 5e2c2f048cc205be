// A small streaming service and fixture for transport tests: Chat takes
// exactly one request, like an ext_proc exchange, and answers it; the test
// reads what the handlers saw through Probe.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/unix_socket.h"
#include "echo_test.pb.h"
#include "testkit/temp_dir.h"
#include "transport/call.h"
#include "transport/listener.h"
#include "transport/server.h"
#include "transport/unary.h"

namespace morv::transport::testing {

inline constexpr const char* kChat = "/test.Echo/Chat";
inline constexpr const char* kAsk = "/test.Echo/Ask";

// What handlers report; written on loop threads, read by the test.
struct Probe {
  std::atomic<int> created{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> stopping{0};  // told of a graceful stop (OnStopping)
  std::atomic<int> destroyed{0};
  base::Mutex mu;
  Metadata last_metadata GUARDED_BY(mu);
};

inline std::string NoteBytes(const std::string& text) {
  test::Note note;
  note.set_text(text);
  return note.SerializeAsString();
}

// First request "bad": INVALID_ARGUMENT; "boom": throws; "big": a 1 MiB
// answer; anything else: "echo:" + text. A second request is refused. The
// call ends OK on half-close; a graceful stop is only counted.
class ChatHandler final : public CallHandler {
 public:
  ChatHandler(ServerCall& call, Probe& probe) : call_(call), probe_(probe) {
    ++probe_.created;
    base::MutexLock lock(&probe_.mu);
    probe_.last_metadata = call.metadata();
  }
  ~ChatHandler() override { ++probe_.destroyed; }

  void OnMessage(std::string_view message) override {
    test::Note note;
    note.ParseFromArray(message.data(), static_cast<int>(message.size()));
    if (note.text() == "boom") throw std::runtime_error("boom");
    if (answered_) {
      call_.Finish({StatusCode::kInvalidArgument, "second message"});
      return;
    }
    answered_ = true;
    if (note.text() == "bad") {
      call_.Finish({StatusCode::kInvalidArgument,
                    "wrong first message: b\xc3\xa4"
                    "d 100%\n"});
    } else if (note.text() == "big") {
      call_.Send(NoteBytes(std::string(1 << 20, 'x')));
    } else {
      call_.Send(NoteBytes("echo:" + note.text()));
    }
  }
  void OnHalfClose() override { call_.Finish({}); }
  void OnCancel() override { ++probe_.cancelled; }
  void OnStopping() override { ++probe_.stopping; }

 private:
  ServerCall& call_;
  Probe& probe_;
  bool answered_ = false;
};

inline void RegisterEcho(Server& server, Probe& probe) {
  server.Register(
      kChat, [&probe](ServerCall& call) { return std::make_unique<ChatHandler>(call, probe); },
      true);
  server.Register(kAsk, UnaryHandler([](std::string_view request, std::string* response) {
                    test::Note note;
                    note.ParseFromArray(request.data(), static_cast<int>(request.size()));
                    if (note.text() == "boom") throw std::runtime_error("boom");
                    *response = NoteBytes("echo:" + note.text());
                    return Status{};
                  }),
                  false);
}

inline Listener ListenOn(const std::string& path) {
  base::UniqueFd fd = base::BindUnix(path);
  if (!fd || ::listen(fd.get(), 512) != 0) throw std::runtime_error("listen on " + path);
  return Listener(std::move(fd), path);
}

// A server with the echo service serving on a temporary socket from its own
// thread, stopped at the end.
class ServingFixture {
 public:
  explicit ServingFixture(ServerOptions options = {})
      : socket_path(dir / "s.sock"),
        listener(ListenOn(socket_path)),
        server(std::make_unique<Server>(std::move(options))) {
    RegisterEcho(*server, probe);
  }
  ~ServingFixture() {
    server->Stop();
    if (thread.joinable()) thread.join();
  }
  void Start() {
    thread = std::thread([this] { serve_result = server->Serve(listener); });
  }
  // Joins the serving thread; Serve's result.
  base::Error Join() {
    thread.join();
    return serve_result;
  }

  testkit::TempDir dir;
  std::string socket_path;
  Listener listener;
  Probe probe;
  std::unique_ptr<Server> server;
  std::thread thread;
  base::Error serve_result;
};

}  // namespace morv::transport::testing
