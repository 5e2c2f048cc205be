#include "transport/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/unix_socket.h"
#include "echo_test.grpc.pb.h"
#include "log/logger.h"
#include "transport/grpc_wire.h"
#include "transport/raw_client.h"
#include "transport/test_service.h"

namespace morv::transport {
namespace {

using namespace std::chrono_literals;
using testing::kAsk;
using testing::kChat;
using testing::NoteBytes;
using testing::ServingFixture;

// Waits (at most a generous bound) for a condition that another thread makes
// true; no timing is asserted.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = 20s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::shared_ptr<grpc::Channel> Channel(const std::string& path) {
  return grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
}

test::Note NoteOf(const std::string& text) {
  test::Note note;
  note.set_text(text);
  return note;
}

// The payloads of the gRPC messages in a raw response body.
std::vector<std::string> Texts(const std::string& body) {
  std::vector<std::string> texts;
  MessageReader reader;
  reader.Feed(body, [&](std::string_view m) {
    test::Note note;
    note.ParseFromArray(m.data(), static_cast<int>(m.size()));
    texts.push_back(note.text());
    return true;
  });
  return texts;
}

// grpc-status of a raw response: from the trailers, or a trailers-only HEADERS.
std::string GrpcStatus(const RawClient::Response& r) {
  auto it = r.trailers.find("grpc-status");
  if (it != r.trailers.end()) return it->second;
  it = r.headers.find("grpc-status");
  return it != r.headers.end() ? it->second : "";
}

std::string GrpcMessage(const RawClient::Response& r) {
  for (const auto* h : {&r.trailers, &r.headers}) {
    if (auto it = h->find("grpc-message"); it != h->end()) return it->second;
  }
  return "";
}

// One Chat exchange through the gRPC C++ client.
grpc::Status ChatOnce(const std::shared_ptr<grpc::Channel>& channel, const std::string& text,
                      std::string* answer) {
  auto stub = test::Echo::NewStub(channel);
  grpc::ClientContext context;
  auto stream = stub->Chat(&context);
  stream->Write(NoteOf(text));
  test::Note reply;
  if (stream->Read(&reply) && answer != nullptr) *answer = reply.text();
  stream->WritesDone();
  return stream->Finish();
}

// A plain socket connected to the server, for clients that send raw bytes.
base::UniqueFd ConnectRaw(const std::string& path) { return base::ConnectUnix(path); }

// Whether the server has closed the connection (what it sent is dropped).
bool ClosedByServer(int fd, std::chrono::milliseconds wait) {
  pollfd pfd{fd, POLLIN, 0};
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
}

// One complete Chat exchange on a raw client: the connection is handshaken
// and holds no call afterwards.
void ExchangeOn(RawClient& raw, const std::string& text) {
  const int32_t id = raw.Open(kChat);
  raw.Send(id, RawClient::Frame(NoteBytes(text)), 16384, /*end_stream=*/true);
  ASSERT_TRUE(raw.Pump([&] { return raw.response(id).closed; }));
  EXPECT_EQ(GrpcStatus(raw.response(id)), "0");
}

TEST(ServerTest, ExchangeCarriesMetadataAnswerAndStatus) {
  ServingFixture f;
  f.Start();
  auto stub = test::Echo::NewStub(Channel(f.socket_path));
  grpc::ClientContext context;
  context.AddMetadata("x-test", "one");
  context.AddMetadata("x-test", "two");
  auto stream = stub->Chat(&context);
  ASSERT_TRUE(stream->Write(NoteOf("hello")));
  test::Note reply;
  ASSERT_TRUE(stream->Read(&reply));
  EXPECT_EQ(reply.text(), "echo:hello");
  stream->WritesDone();
  EXPECT_FALSE(stream->Read(&reply));
  grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();

  base::MutexLock lock(&f.probe.mu);
  std::string_view first;
  EXPECT_EQ(f.probe.last_metadata.Find("x-test", &first), 2u);
  EXPECT_EQ(first, "one");
  f.probe.last_metadata.ForEach([](std::string_view key, std::string_view) {
    EXPECT_NE(key[0], ':') << key;
    EXPECT_NE(key, "content-type");
    EXPECT_NE(key, "te");
  });
}

// Logs one line per message, then answers it.
class LoggingHandler final : public CallHandler {
 public:
  LoggingHandler(ServerCall& call, const log::Logger& log) : call_(call), log_(log) {}
  void OnMessage(std::string_view message) override {
    log_.Info("answering", {{"request", message}});
    call_.Send(NoteBytes("ok"));
  }
  void OnHalfClose() override { call_.Finish({}); }
  void OnCancel() override {}

 private:
  ServerCall& call_;
  const log::Logger& log_;
};

TEST(ServerTest, AHandlersLogLineIsWrittenBeforeItsAnswerLeaves) {
  std::mutex mu;
  std::string written;
  log::Logger log(log::LogFormat::kJson, log::kLevelInfo, [&](std::string_view lines) {
    std::lock_guard lock(mu);
    written += lines;
  });
  ServingFixture f;
  constexpr char kLogged[] = "/test.Echo/Logged";
  f.server->Register(
      kLogged, [&log](ServerCall& call) { return std::make_unique<LoggingHandler>(call, log); },
      true);
  f.Start();
  auto raw = RawClient::Connect(f.socket_path);
  for (int i = 0; i < 50; ++i) {
    const std::string request = "request-" + std::to_string(i);
    const int32_t id = raw->Open(kLogged);
    raw->Send(id, RawClient::Frame(request));
    ASSERT_TRUE(raw->Pump([&] { return !raw->response(id).body.empty(); }));
    std::lock_guard lock(mu);
    EXPECT_NE(written.find("\"" + request + "\""), std::string::npos) << request;
  }
}

TEST(ServerTest, HandlerStatusesReachTheClientExactly) {
  ServingFixture f;
  f.Start();
  auto channel = Channel(f.socket_path);
  struct Case {
    std::vector<std::string> requests;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {{"bad"},
       grpc::StatusCode::INVALID_ARGUMENT,
       "wrong first message: b\xc3\xa4"
       "d 100%\n"},
      {{"hello", "again"}, grpc::StatusCode::INVALID_ARGUMENT, "second message"},
      {{"hello"}, grpc::StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    auto stub = test::Echo::NewStub(channel);
    grpc::ClientContext context;
    auto stream = stub->Chat(&context);
    for (const std::string& r : c.requests) stream->Write(NoteOf(r));
    stream->WritesDone();
    test::Note reply;
    while (stream->Read(&reply)) {
    }
    grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), c.code) << c.requests[0];
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST(ServerTest, CancelBeforeAndAfterTheAnswerReachesTheHandler) {
  ServingFixture f;
  f.Start();
  auto stub = test::Echo::NewStub(Channel(f.socket_path));
  {
    grpc::ClientContext context;
    auto stream = stub->Chat(&context);
    ASSERT_TRUE(Eventually([&] { return f.probe.created == 1; }));
    context.TryCancel();
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(Eventually([&] { return f.probe.cancelled == 1; }));
  }
  {
    grpc::ClientContext context;
    auto stream = stub->Chat(&context);
    stream->Write(NoteOf("hello"));
    test::Note reply;
    ASSERT_TRUE(stream->Read(&reply));
    context.TryCancel();
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(Eventually([&] { return f.probe.cancelled == 2; }));
  }
  EXPECT_TRUE(Eventually([&] { return f.probe.destroyed == 2; }));
}

TEST(ServerTest, UnknownMethodsAreUnimplemented) {
  ServingFixture f;
  f.Start();
  auto missing = test::Missing::NewStub(Channel(f.socket_path));
  grpc::ClientContext context;
  test::Note reply;
  grpc::Status status = missing->Nope(&context, NoteOf("x"), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "unknown service test.Missing");

  auto raw = RawClient::Connect(f.socket_path);
  int32_t id = raw->Open("/test.Echo/Nope");
  raw->Send(id, RawClient::Frame(NoteBytes("x")), 16384, true);
  ASSERT_TRUE(raw->Pump([&] { return raw->response(id).closed; }));
  EXPECT_EQ(GrpcStatus(raw->response(id)), "12");
  EXPECT_EQ(GrpcMessage(raw->response(id)), "unknown method Nope for service test.Echo");
}

TEST(ServerTest, OversizedMessageEndsOnlyItsCall) {
  ServingFixture f;
  f.Start();
  auto channel = Channel(f.socket_path);
  auto stub = test::Echo::NewStub(channel);
  grpc::ClientContext context;
  auto stream = stub->Chat(&context);
  stream->Write(NoteOf(std::string(5 << 20, 'x')));
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "grpc: received message larger than max (5242885 vs. 4194304)");
  EXPECT_TRUE(Eventually([&] { return f.probe.cancelled == 1; }));

  std::string answer;
  EXPECT_TRUE(ChatOnce(channel, "hello", &answer).ok());
  EXPECT_EQ(answer, "echo:hello");
}

TEST(ServerTest, MessagesAreReassembledAcrossAndWithinDataFrames) {
  ServingFixture f;
  f.Start();
  auto raw = RawClient::Connect(f.socket_path);

  int32_t split = raw->Open(kChat);
  raw->Send(split, RawClient::Frame(NoteBytes("hello")), /*frame_bytes=*/1);
  ASSERT_TRUE(raw->Pump([&] { return Texts(raw->response(split).body).size() == 1; }));
  EXPECT_EQ(Texts(raw->response(split).body)[0], "echo:hello");
  raw->HalfClose(split);
  ASSERT_TRUE(raw->Pump([&] { return raw->response(split).closed; }));
  EXPECT_EQ(GrpcStatus(raw->response(split)), "0");

  // Both messages in one DATA frame: the first is answered, the second refused.
  int32_t shared = raw->Open(kChat);
  raw->Send(shared, RawClient::Frame(NoteBytes("hello")) + RawClient::Frame(NoteBytes("again")));
  ASSERT_TRUE(raw->Pump([&] { return raw->response(shared).closed; }));
  EXPECT_EQ(Texts(raw->response(shared).body), std::vector<std::string>{"echo:hello"});
  EXPECT_EQ(GrpcStatus(raw->response(shared)), "3");
  EXPECT_EQ(GrpcMessage(raw->response(shared)), "second message");
  EXPECT_FALSE(raw->goaway_received());
}

// First message: a shared answer larger than the client's window, so nghttp2
// takes only part of it. Second: another shared answer, then a copied one,
// each queued while the one before is still pending; then the call ends.
class SharedAnswersHandler final : public CallHandler {
 public:
  explicit SharedAnswersHandler(ServerCall& call) : call_(call) {}
  void OnMessage(std::string_view) override {
    if (messages_++ == 0) {
      call_.SendShared(Shared(NoteBytes(std::string(200 * 1024, 'b'))));
      return;
    }
    call_.SendShared(Shared(NoteBytes("middle")));
    call_.Send(NoteBytes("last"));
    call_.Finish({});
  }
  void OnHalfClose() override {}
  void OnCancel() override {}

 private:
  static SharedMessage Shared(std::string bytes) {
    auto owner = std::make_shared<const std::string>(std::move(bytes));
    return {owner, *owner};
  }

  ServerCall& call_;
  int messages_ = 0;
};

TEST(ServerTest, AnswersQueuedBehindAPartlyTakenSharedAnswerFollowItIntact) {
  ServingFixture f;
  constexpr char kShared[] = "/test.Echo/Shared";
  f.server->Register(
      kShared, [](ServerCall& call) { return std::make_unique<SharedAnswersHandler>(call); }, true);
  f.Start();
  auto raw = RawClient::Connect(f.socket_path);
  ExchangeOn(*raw, "handshake");  // what the server sends next is the answer alone

  const int32_t id = raw->Open(kShared);
  raw->Send(id, RawClient::Frame(NoteBytes("first")));
  raw->FlushWrites();
  // Unread, the answer's bytes leave the stream's window shut: the rest of
  // the shared answer waits in the server while the second request arrives.
  ASSERT_TRUE(raw->WaitUnread(20s));
  raw->Send(id, RawClient::Frame(NoteBytes("second")));
  ASSERT_TRUE(raw->Pump([&] { return raw->response(id).closed; }));

  const std::vector<std::string> expected = {std::string(200 * 1024, 'b'), "middle", "last"};
  EXPECT_EQ(Texts(raw->response(id).body), expected);
  EXPECT_EQ(GrpcStatus(raw->response(id)), "0");
}

TEST(ServerTest, MalformedRequestsAreRefusedOneStreamAtATime) {
  ServingFixture f;
  f.Start();
  auto raw = RawClient::Connect(f.socket_path);
  const std::string hello = RawClient::Frame(NoteBytes("hello"));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method, content_type, body;
    std::string http_status, grpc_status, grpc_message;
    uint32_t reset_code = 0;
  };
  const Case cases[] = {
      {"content-type",
       {},
       "POST",
       "text/plain",
       hello,
       "415",
       "13",
       "transport: received unexpected content-type \"text/plain\""},
      {"no content-type",
       {},
       "POST",
       "",
       hello,
       "415",
       "13",
       "transport: received unexpected content-type \"\""},
      {"GET", {}, "GET", "application/grpc", "", "", "", "", NGHTTP2_PROTOCOL_ERROR},
      {"encoding",
       {{"grpc-encoding", "gzip"}},
       "POST",
       "application/grpc",
       hello,
       "200",
       "12",
       "grpc: Decompressor is not installed for grpc-encoding \"gzip\""},
      {"compressed",
       {},
       "POST",
       "application/grpc",
       RawClient::Frame(NoteBytes("x"), true),
       "200",
       "13",
       "grpc: compressed flag set with identity or empty encoding"},
      {"cut short",
       {},
       "POST",
       "application/grpc",
       hello.substr(0, 6),
       "200",
       "13",
       "unexpected EOF"},
      {"header list",
       {{"x-big", std::string(20000, 'h')}},
       "POST",
       "application/grpc",
       hello,
       "200",
       "8",
       "header list larger than max (20328 vs. 16384)"},
  };
  for (const Case& c : cases) {
    int32_t id = raw->Open(kChat, c.headers, c.method, c.content_type);
    raw->Send(id, c.body, 16384, /*end_stream=*/true);
    ASSERT_TRUE(raw->Pump([&] { return raw->response(id).closed; })) << c.name;
    const RawClient::Response& r = raw->response(id);
    if (c.reset_code != 0) {
      EXPECT_EQ(r.close_code, c.reset_code) << c.name;
      continue;
    }
    EXPECT_EQ(r.headers.count(":status") ? r.headers.at(":status") : "", c.http_status) << c.name;
    EXPECT_EQ(GrpcStatus(r), c.grpc_status) << c.name;
    EXPECT_EQ(GrpcMessage(r), c.grpc_message) << c.name;
  }
  // The connection itself is unharmed.
  int32_t id = raw->Open(kChat);
  raw->Send(id, hello, 16384, true);
  ASSERT_TRUE(raw->Pump([&] { return raw->response(id).closed; }));
  EXPECT_EQ(GrpcStatus(raw->response(id)), "0");
  EXPECT_FALSE(raw->goaway_received());
}

TEST(ServerTest, HandlerExceptionEndsOnlyItsCall) {
  ServingFixture f;
  f.Start();
  auto channel = Channel(f.socket_path);
  grpc::Status streaming = ChatOnce(channel, "boom", nullptr);
  EXPECT_EQ(streaming.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(streaming.error_message(), "internal error");

  auto stub = test::Echo::NewStub(channel);
  grpc::ClientContext context;
  test::Note reply;
  grpc::Status unary = stub->Ask(&context, NoteOf("boom"), &reply);
  EXPECT_EQ(unary.error_code(), grpc::StatusCode::INTERNAL);

  std::string answer;
  EXPECT_TRUE(ChatOnce(channel, "hello", &answer).ok());
  EXPECT_EQ(answer, "echo:hello");
  grpc::ClientContext again;
  EXPECT_TRUE(stub->Ask(&again, NoteOf("hi"), &reply).ok());
  EXPECT_EQ(reply.text(), "echo:hi");
}

// Envoy ends each ext_proc stream with a half-close and then RST_STREAM; far
// more resets than nghttp2's default allowance must not cost the connection.
TEST(ServerTest, EnvoyStyleStreamEndsKeepTheConnection) {
  ServingFixture f;
  f.Start();
  auto raw = RawClient::Connect(f.socket_path);
  const std::string hello = RawClient::Frame(NoteBytes("hello"));
  constexpr int kBatches = 30, kPerBatch = 100;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<int32_t> ids;
    for (int i = 0; i < kPerBatch; ++i) {
      ids.push_back(raw->Open(kChat));
      raw->Send(ids.back(), hello);
    }
    ASSERT_TRUE(raw->Pump([&] {
      for (int32_t id : ids) {
        if (raw->response(id).body.empty()) return false;
      }
      return true;
    }));
    for (int32_t id : ids) {
      raw->HalfClose(id);
      raw->Reset(id);
    }
  }
  ASSERT_TRUE(raw->Pump([&] { return f.probe.destroyed == kBatches * kPerBatch; }));
  EXPECT_FALSE(raw->goaway_received());
  EXPECT_FALSE(raw->disconnected());
}

TEST(ServerTest, ManyCancelledStreamsOnOneConnection) {
  ServingFixture f;
  f.Start();
  auto raw = RawClient::Connect(f.socket_path);
  constexpr int kStreams = 5000;
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(raw->Open(kChat));
  ASSERT_TRUE(raw->Pump([&] { return f.probe.created == kStreams; }, 60s));
  for (int32_t id : ids) raw->Reset(id);
  ASSERT_TRUE(raw->Pump([&] { return f.probe.destroyed == kStreams; }, 60s));
  EXPECT_EQ(f.probe.cancelled, kStreams);
  EXPECT_FALSE(raw->goaway_received());

  int32_t id = raw->Open(kChat);
  raw->Send(id, RawClient::Frame(NoteBytes("hello")), 16384, true);
  ASSERT_TRUE(raw->Pump([&] { return raw->response(id).closed; }));
  EXPECT_EQ(GrpcStatus(raw->response(id)), "0");
}

TEST(ServerTest, TenThousandIdleStreamsAreHeldAndReleased) {
  ServingFixture f;
  f.Start();
  auto raw = RawClient::Connect(f.socket_path);
  constexpr int kStreams = 10000;
  const std::string hello = RawClient::Frame(NoteBytes("hello"));
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) {
    ids.push_back(raw->Open(kChat));
    raw->Send(ids.back(), hello);
  }
  ASSERT_TRUE(raw->Pump(
      [&] {
        for (int32_t id : ids) {
          if (raw->response(id).body.empty()) return false;
        }
        return true;
      },
      120s));
  EXPECT_EQ(f.probe.created, kStreams);
  EXPECT_EQ(f.probe.destroyed, 0);
  raw.reset();  // the client goes away with every stream open
  EXPECT_TRUE(Eventually([&] { return f.probe.destroyed == kStreams; }, 60s));
  EXPECT_EQ(f.probe.cancelled, kStreams);
}

TEST(ServerTest, ConcurrentClientsAreAllServed) {
  ServingFixture f;
  f.Start();
  constexpr int kClients = 4, kCalls = 300;
  std::vector<std::future<int>> failures;
  for (int c = 0; c < kClients; ++c) {
    failures.push_back(std::async(std::launch::async, [&, c] {
      grpc::ChannelArguments args;
      args.SetInt("morv.test.channel", c);  // a connection of its own
      auto channel = grpc::CreateCustomChannel("unix:" + f.socket_path,
                                               grpc::InsecureChannelCredentials(), args);
      int failed = 0;
      for (int i = 0; i < kCalls; ++i) {
        std::string answer;
        if (!ChatOnce(channel, "hello", &answer).ok() || answer != "echo:hello") ++failed;
      }
      return failed;
    }));
  }
  for (auto& f : failures) EXPECT_EQ(f.get(), 0);
  EXPECT_TRUE(Eventually([&] { return f.probe.destroyed == kClients * kCalls; }));
}

TEST(ServerTest, CountsFollowConnectionsAndStreamsOnEveryLoopOnlyWhenCounting) {
  for (const bool count : {true, false}) {
    ServerOptions options;
    options.loop_threads = 2;
    options.count = count;
    ServingFixture f(std::move(options));
    f.Start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int c = 0; c < 2; ++c) {  // round-robin: one connection on each loop
      clients.push_back(RawClient::Connect(f.socket_path));
      clients.back()->Open(kChat);
      clients.back()->FlushWrites();
    }
    ASSERT_TRUE(Eventually([&] { return f.probe.created == 2; }));
    const TransportCounts open = f.server->Counts();  // read while the loops run
    EXPECT_EQ(open.connections, count ? 2 : 0) << count;
    EXPECT_EQ(open.streams, count ? 2 : 0) << count;
    clients.clear();  // gone without a call ended: no close of the server's
    EXPECT_TRUE(Eventually([&] {
      const TransportCounts now = f.server->Counts();
      return now.connections == 0 && now.streams == 0;
    }));
    const TransportCounts gone = f.server->Counts();
    for (size_t r = 0; r < kCloseReasons; ++r) EXPECT_EQ(gone.closed[r], 0u) << r;
  }
}

TEST(ServerTest, ClientThatStopsReadingHoldsUpNoOne) {
  ServerOptions one_loop;
  one_loop.loop_threads = 1;  // the same loop serves both clients
  ServingFixture f(std::move(one_loop));
  f.Start();
  auto slow = RawClient::Connect(f.socket_path, RawClient::Windows::kHuge);
  for (int i = 0; i < 8; ++i) {
    int32_t id = slow->Open(kChat);
    slow->Send(id, RawClient::Frame(NoteBytes("big")));
  }
  slow->FlushWrites();  // and never reads its 8 MiB of answers
  ASSERT_TRUE(Eventually([&] { return f.probe.created == 8; }));

  auto channel = Channel(f.socket_path);
  std::string answer;
  EXPECT_TRUE(ChatOnce(channel, "hello", &answer).ok());
  EXPECT_EQ(answer, "echo:hello");
}

TEST(ServerTest, ConnectionsThatNeverCompleteTheHandshakeAreClosed) {
  ServerOptions options;
  options.handshake_timeout = 300ms;
  ServingFixture f(std::move(options));
  f.Start();
  const std::string magic = NGHTTP2_CLIENT_MAGIC;
  // Silent; half the client magic; the magic without the first SETTINGS.
  std::vector<base::UniqueFd> stalled;
  for (const std::string& sent : {std::string(), magic.substr(0, 10), magic}) {
    stalled.push_back(ConnectRaw(f.socket_path));
    ASSERT_TRUE(stalled.back());
    ASSERT_EQ(::send(stalled.back().get(), sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
  }
  auto raw = RawClient::Connect(f.socket_path);  // a complete handshake
  ASSERT_TRUE(raw);
  ExchangeOn(*raw, "before");
  for (size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_TRUE(ClosedByServer(stalled[i].get(), 20s)) << "client " << i;
  }
  std::this_thread::sleep_for(400ms);  // past the timeout: the handshaken client stays
  ExchangeOn(*raw, "after");
  EXPECT_FALSE(raw->disconnected());
}

// Three connections fill the cap: an idle one, one with an open call and one
// that never completed its handshake, all past the grace a newcomer gets.
// Each newcomer is served; the first sends the idle one a GOAWAY, the second
// (the first still within its grace) closes the unfinished handshake; the
// open call is untouched. The WARN line
// is written once.
TEST(ServerTest, AtTheConnectionCapIdleConnectionsMakeRoomForNewClients) {
  std::mutex mu;
  std::string logged;
  log::Logger log(log::LogFormat::kJson, log::kLevelInfo, [&](std::string_view lines) {
    std::lock_guard lock(mu);
    logged.append(lines);
  });
  ServerOptions options;
  options.loop_threads = 1;  // one loop chooses among all connections
  options.logger = &log;
  options.max_connections = 3;
  // A newcomer's grace of 500 ms; the silent connection is closed for room
  // long before its handshake timeout would close it.
  options.handshake_timeout = 5s;
  ServingFixture f(std::move(options));
  f.Start();
  auto idle = RawClient::Connect(f.socket_path);
  ExchangeOn(*idle, "idle");
  auto busy = RawClient::Connect(f.socket_path);
  const int32_t call = busy->Open(kChat);
  busy->Send(call, RawClient::Frame(NoteBytes("busy")));
  ASSERT_TRUE(busy->Pump([&] { return !busy->response(call).body.empty(); }));
  base::UniqueFd silent = ConnectRaw(f.socket_path);
  ASSERT_TRUE(silent);
  std::this_thread::sleep_for(600ms);

  auto first = RawClient::Connect(f.socket_path);
  ExchangeOn(*first, "first");
  EXPECT_TRUE(idle->Pump([&] { return idle->goaway_received(); }));
  EXPECT_FALSE(ClosedByServer(silent.get(), 50ms));

  // The first newcomer is within its grace: the silent one goes.
  auto second = RawClient::Connect(f.socket_path);
  ExchangeOn(*second, "second");
  EXPECT_TRUE(ClosedByServer(silent.get(), 2s));
  EXPECT_FALSE(first->Pump([&] { return first->goaway_received(); }, 100ms));

  busy->HalfClose(call);
  ASSERT_TRUE(busy->Pump([&] { return busy->response(call).closed; }));
  EXPECT_EQ(GrpcStatus(busy->response(call)), "0");
  EXPECT_FALSE(busy->goaway_received());

  std::lock_guard lock(mu);
  EXPECT_NE(logged.find(R"("level":"WARN","msg":"connection_limit","reason":"connection_cap")"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("connection_limit"), logged.rfind("connection_limit")) << logged;
}

// At the cap, newcomers arriving together within their grace never make
// room by closing each other: all are served, above the cap for a moment.
TEST(ServerTest, NewcomersAtTheCapDoNotCloseEachOther) {
  ServerOptions options;
  options.loop_threads = 1;
  options.max_connections = 1;
  ServingFixture f(std::move(options));
  f.Start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(RawClient::Connect(f.socket_path));
    ASSERT_NE(clients.back(), nullptr);
  }
  for (size_t i = 0; i < clients.size(); ++i) ExchangeOn(*clients[i], "n" + std::to_string(i));
  for (auto& client : clients) EXPECT_FALSE(client->goaway_received());
}

TEST(ServerStopTest, StopBeforeServeReportsAlreadyStopped) {
  for (bool graceful : {true, false}) {
    ServingFixture f;
    if (graceful) {
      f.server->GracefulStop(1s);
    } else {
      f.server->Stop();
    }
    base::Error served = f.server->Serve(f.listener);
    EXPECT_TRUE(served.Is(kErrServerStopped));
    EXPECT_EQ(served.text(), "already stopped");
  }
}

TEST(ServerStopTest, GracefulStopWaitsForTheOpenCall) {
  ServingFixture f;
  f.Start();
  auto stub = test::Echo::NewStub(Channel(f.socket_path));
  grpc::ClientContext context;
  auto stream = stub->Chat(&context);
  stream->Write(NoteOf("hello"));
  test::Note reply;
  ASSERT_TRUE(stream->Read(&reply));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    f.server->GracefulStop();
    stopped = true;
  });
  // Told of the stop, the call is served on to its end.
  ASSERT_TRUE(Eventually([&] { return f.probe.stopping == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped);  // the call is still open

  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  stopper.join();
  EXPECT_TRUE(f.Join().ok());
  EXPECT_EQ(f.probe.cancelled, 0);
}

TEST(ServerStopTest, GracefulStopForcesAHeldCallAfterItsLimit) {
  ServingFixture f;
  f.Start();
  auto stub = test::Echo::NewStub(Channel(f.socket_path));
  grpc::ClientContext context;
  auto stream = stub->Chat(&context);
  stream->Write(NoteOf("hello"));
  test::Note reply;
  ASSERT_TRUE(stream->Read(&reply));

  f.server->GracefulStop(300ms);
  EXPECT_EQ(f.probe.cancelled, 1);
  EXPECT_EQ(f.probe.destroyed, 1);
  EXPECT_TRUE(f.Join().ok());
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

// During a graceful stop a client frame (a PING, a WINDOW_UPDATE, Envoy's
// RST_STREAM after its half-close) can leave the client after the server has
// sent the last call's trailers and finished the connection, before the
// client has read them. That write must not meet a closed socket: the client
// would fail its transport, and the answered call with it.
TEST(ServerStopTest, ClientFramesAfterTheLastAnswerDoNotFailTheCall) {
  ServingFixture f;
  f.Start();
  auto raw = RawClient::Connect(f.socket_path);
  const int32_t id = raw->Open(kChat);
  raw->Send(id, RawClient::Frame(NoteBytes("hello")));
  ASSERT_TRUE(raw->Pump([&] { return !raw->response(id).body.empty(); }));

  std::thread stopper([&] { f.server->GracefulStop(); });
  ASSERT_TRUE(raw->Pump([&] { return raw->goaway_received(); }));
  raw->HalfClose(id);
  raw->FlushWrites();  // written, the trailers it brings left unread
  ASSERT_TRUE(Eventually([&] { return f.probe.destroyed == 1; }));
  std::this_thread::sleep_for(100ms);  // room for the server to finish the connection
  raw->Ping();
  raw->FlushWrites();
  EXPECT_FALSE(raw->disconnected()) << "the client's PING met a closed connection";
  EXPECT_TRUE(raw->Pump([&] { return raw->response(id).closed; }));
  EXPECT_EQ(GrpcStatus(raw->response(id)), "0");

  raw.reset();  // the client closes its side: the server's connection ends
  stopper.join();
  EXPECT_TRUE(f.Join().ok());
}

// A client that had queued a stream when the GOAWAY came may cancel it with a
// RST_STREAM although its HEADERS never left (gRPC C++ 1.51 does). The stream
// is above the GOAWAY's last stream id; the frame is dropped, rather than
// taken as a protocol error that ends the connection with its open calls.
// Written whole and cut into pieces, so that frame headers reach the server
// split at every offset.
TEST(ServerStopTest, ResetOfAStreamNeverOpenedAfterTheGoAwayEndsNoOtherCall) {
  for (size_t piece : {0, 1, 7}) {
    SCOPED_TRACE(piece);
    ServingFixture f;
    f.Start();
    auto raw = RawClient::Connect(f.socket_path);
    raw->set_write_piece(piece);
    const int32_t answered = raw->Open(kChat, {{"x-note", std::string(300, 'n')}});
    raw->Send(answered, RawClient::Frame(NoteBytes("hello")));
    ASSERT_TRUE(raw->Pump([&] { return !raw->response(answered).body.empty(); }));
    EXPECT_EQ(Texts(raw->response(answered).body), std::vector<std::string>{"echo:hello"});

    std::thread stopper([&] { f.server->GracefulStop(); });
    ASSERT_TRUE(raw->Pump([&] { return raw->goaway_received(); }));
    // After a GOAWAY nghttp2 holds the new stream's HEADERS back; only the
    // reset is written.
    const int32_t never_opened = raw->Open(kChat);
    raw->FlushWrites();
    raw->Reset(never_opened);
    raw->Ping();
    raw->HalfClose(answered);
    EXPECT_TRUE(raw->Pump([&] { return raw->response(answered).closed; }));
    EXPECT_EQ(GrpcStatus(raw->response(answered)), "0");
    EXPECT_EQ(f.probe.cancelled, 0);

    raw.reset();
    stopper.join();
    EXPECT_TRUE(f.Join().ok());
  }
}

// A client that opens a stream after the server's first GOAWAY left, before
// the client has read it, is served: the final GOAWAY follows the answer to
// the PING, which the client sends after that stream.
TEST(ServerStopTest, AStreamOpenedBeforeTheClientSawTheFirstGoAwayIsServed) {
  ServingFixture f;
  f.Start();
  auto raw = RawClient::Connect(f.socket_path);
  const int32_t held = raw->Open(kChat);
  raw->Send(held, RawClient::Frame(NoteBytes("held")));
  ASSERT_TRUE(raw->Pump([&] { return !raw->response(held).body.empty(); }));
  raw->Pump([] { return false; }, 100ms);  // nothing left unread

  std::thread stopper([&] { f.server->GracefulStop(); });
  ASSERT_TRUE(raw->WaitUnread(20s));  // the first GOAWAY has come, unread
  const int32_t late = raw->Open(kChat);
  raw->Send(late, RawClient::Frame(NoteBytes("late")), 16384, /*end_stream=*/true);
  // (While a call is open: with none, nghttp2 ignores frames after a GOAWAY.)
  ASSERT_TRUE(raw->Pump(
      [&] { return raw->response(late).closed && raw->goaway_last_stream_ids().size() == 2; }));
  EXPECT_EQ(raw->response(late).close_code, 0u);
  EXPECT_EQ(GrpcStatus(raw->response(late)), "0");
  EXPECT_EQ(Texts(raw->response(late).body), std::vector<std::string>{"echo:late"});
  EXPECT_EQ(raw->goaway_last_stream_ids(), (std::vector<int32_t>{0x7fffffff, late}));
  raw->HalfClose(held);
  ASSERT_TRUE(raw->Pump([&] { return raw->response(held).closed; }));
  EXPECT_EQ(GrpcStatus(raw->response(held)), "0");
  // Each call was told of the stop once: the held one as it began, the late
  // one as it opened.
  EXPECT_EQ(f.probe.stopping, 2);

  raw.reset();
  stopper.join();
  EXPECT_TRUE(f.Join().ok());
}

// Once a graceful stop has begun, connecting fails at once (instead of
// waiting in the backlog for a server that no longer serves), while the open
// call is served on; the socket file stays for the listener's owner.
TEST(ServerStopTest, NewConnectionsAreRefusedOnceTheStopBegan) {
  ServingFixture f;
  f.Start();
  auto raw = RawClient::Connect(f.socket_path);
  const int32_t held = raw->Open(kChat);
  raw->Send(held, RawClient::Frame(NoteBytes("held")));
  ASSERT_TRUE(raw->Pump([&] { return !raw->response(held).body.empty(); }));

  std::thread stopper([&] { f.server->GracefulStop(); });
  EXPECT_TRUE(Eventually([&] { return !ConnectRaw(f.socket_path); }, 5s));
  EXPECT_TRUE(std::filesystem::exists(f.socket_path));
  raw->HalfClose(held);
  ASSERT_TRUE(raw->Pump([&] { return raw->response(held).closed; }));
  EXPECT_EQ(GrpcStatus(raw->response(held)), "0");

  raw.reset();
  stopper.join();
  EXPECT_TRUE(f.Join().ok());
  f.listener.Close();
  EXPECT_FALSE(std::filesystem::exists(f.socket_path));
}

TEST(ServerStopTest, IdleConnectionsDoNotDelayAGracefulStop) {
  ServingFixture f;
  f.Start();
  auto channel = Channel(f.socket_path);
  std::string answer;
  ASSERT_TRUE(ChatOnce(channel, "hello", &answer).ok());
  f.server->GracefulStop();  // no limit: returns only because nothing is open
  EXPECT_TRUE(f.Join().ok());
}

}  // namespace
}  // namespace morv::transport
