/*
 * Checks the health answers at two levels: HealthServer::status called directly, and Check, List
 * and Watch called by real gRPC clients over a unix socket against a running server. The tests
 * steer both levels by flipping the fake store's readiness and the live flag, which the server
 * reads by reference. Check sees a flip on its next call, while an open Watch sees it only at its
 * next timed re-evaluation. The Watch tests therefore run in real time, and they read one status
 * before causing the next change.
 */
#include "runtime/health.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "credentials/fake_store.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "runtime/interceptors.h"
#include "transport/raw_client.h"
#include "transport/test_service.h"

namespace morv::runtime {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Each case with a known name gives the two inputs opposite values, so reading the wrong one would
// fail: with ready false and live true, "morv.auth.ready" must be NOT_SERVING and "morv.auth.live"
// SERVING. The unknown names run with both inputs true, so only the name can explain
// SERVICE_UNKNOWN: empty, in another case, or with a trailing space.
TEST(HealthStatusTest, FollowsStoreAndLiveFlagByExactName) {
  credentials::FakeStore store;
  std::atomic<bool> live{false};
  HealthServer health(store, live);
  struct Case {
    bool ready, live;
    std::string name;
    HealthCheckResponse::ServingStatus want;
    bool known;
  };
  const Case cases[] = {
      {false, true, "morv.auth.ready", HealthCheckResponse::NOT_SERVING, true},
      {true, false, "morv.auth.ready", HealthCheckResponse::SERVING, true},
      {true, false, "morv.auth.live", HealthCheckResponse::NOT_SERVING, true},
      {false, true, "morv.auth.live", HealthCheckResponse::SERVING, true},
      {true, true, "", HealthCheckResponse::SERVICE_UNKNOWN, false},
      {true, true, "MORV.AUTH.LIVE", HealthCheckResponse::SERVICE_UNKNOWN, false},
      {true, true, "morv.auth.ready ", HealthCheckResponse::SERVICE_UNKNOWN, false},
  };
  for (const Case& c : cases) {
    store.ready = c.ready;
    live = c.live;
    // May start unset, because status writes it on every path.
    bool known;
    EXPECT_EQ(health.status(c.name, &known), c.want) << c.name;
    EXPECT_EQ(known, c.known) << c.name;
  }
}

// The health service on a running server, as the serving process registers it.
class HealthServiceTest : public ::testing::Test {
 protected:
  // The interceptors go into the options before the server is built from them, and the health
  // methods are registered before Start, so no client can reach a server that lacks them.
  // Readiness is left at the fake store's initial value, which the tests expect to be not ready.
  HealthServiceTest() : health_(store_, live_) {
    transport::ServerOptions options;
    options.stream_interceptors = {RecoveryInterceptor(), DisconnectInterceptor()};
    fixture_ = std::make_unique<transport::testing::ServingFixture>(std::move(options));
    health_.Register(*fixture_->server);
    live_ = true;
    fixture_->Start();
    channel_ =
        grpc::CreateChannel("unix:" + fixture_->socket_path, grpc::InsecureChannelCredentials());
    stub_ = Health::NewStub(channel_);
  }

  // Makes a fresh context for each call, since a ClientContext serves one RPC only. The response
  // means something only when the returned status is ok.
  grpc::Status Check(const std::string& name, HealthCheckResponse* response) {
    grpc::ClientContext context;
    HealthCheckRequest request;
    request.set_service(name);
    return stub_->Check(&context, request, response);
  }

  // The order of these members matters. health_ keeps references to store_ and live_, and the
  // handlers registered on the fixture's server point to health_. Destruction runs in reverse, so
  // the client side goes first, then the server, then health_ and the state it reads.
  credentials::FakeStore store_;
  std::atomic<bool> live_{false};
  HealthServer health_;
  std::unique_ptr<transport::testing::ServingFixture> fixture_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Health::Stub> stub_;
};

TEST_F(HealthServiceTest, CheckAnswersKnownNamesAndRefusesOthers) {
  HealthCheckResponse response;
  ASSERT_TRUE(Check("morv.auth.ready", &response).ok());
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  ASSERT_TRUE(Check("morv.auth.live", &response).ok());
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);  // whatever readiness says
  // Check reads the store anew on each call, so this flip shows at once, with no poll interval to
  // wait for.
  store_.ready = true;
  ASSERT_TRUE(Check("morv.auth.ready", &response).ok());
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);

  // The empty name, which health clients commonly use for the server as a whole, is refused like
  // the rest, and so is the service's own gRPC name.
  for (const char* name : {"", "MORV.AUTH.LIVE", "grpc.health.v1.Health"}) {
    grpc::Status status = Check(name, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << name;
    EXPECT_EQ(status.error_message(), "unknown health service");
  }
}

TEST_F(HealthServiceTest, ListIsNotImplemented) {
  // Calls List by its path with Check's message types. The types do not matter here: the handler
  // ignores the request bytes and fails before it writes a response.
  grpc::TemplatedGenericStub<HealthCheckRequest, HealthCheckResponse> generic(channel_);
  grpc::ClientContext context;
  HealthCheckRequest request;
  HealthCheckResponse response;
  std::promise<grpc::Status> done;
  generic.UnaryCall(&context, "/grpc.health.v1.Health/List", {}, &request, &response,
                    [&](grpc::Status s) { done.set_value(std::move(s)); });
  // UnaryCall returns before the call is done, so this wait also keeps the locals that the
  // callback and the call refer to alive until the status is in.
  grpc::Status status = done.get_future().get();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method List not implemented");
}

TEST_F(HealthServiceTest, WatchSendsTheStatusThenOnlyItsChanges) {
  grpc::ClientContext context;
  // Bounds every Read below, which would otherwise block for good if a change were not sent. Two
  // changes at one poll of 1000 ms each need about two seconds.
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  HealthCheckRequest request;
  request.set_service("morv.auth.ready");
  auto watch = stub_->Watch(&context, request);
  HealthCheckResponse response;
  // Read before the flip, so that the handler has recorded NOT_SERVING as its last status. With an
  // earlier flip the first message could already be SERVING, and no second one would follow.
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);

  store_.ready = true;  // the store finishes its first load
  // Has to come before the next flip: a poll compares the current status only with the last one
  // sent, so going true and back to false between two polls would send nothing.
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);

  // Every later change is sent as well.
  store_.ready = false;
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  context.TryCancel();
  EXPECT_FALSE(watch->Read(&response));
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(HealthServiceTest, WatchSendsNothingMoreWhileTheStatusHolds) {
  grpc::ClientContext context;
  // With the first status sent near 0 ms, the polls fall near 1000 and 2000 ms and the third would
  // come after the deadline. Both find SERVING again and send nothing, so the next Read ends by
  // the deadline.
  context.set_deadline(std::chrono::system_clock::now() + 2500ms);  // two re-evaluations
  HealthCheckRequest request;
  request.set_service("morv.auth.live");
  auto watch = stub_->Watch(&context, request);
  HealthCheckResponse response;
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  EXPECT_FALSE(watch->Read(&response));
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(HealthServiceTest, WatchOfAnUnknownNameSendsOneMessageAndWaits) {
  grpc::ClientContext context;
  HealthCheckRequest request;
  request.set_service("nope");
  auto watch = stub_->Watch(&context, request);
  HealthCheckResponse response;
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVICE_UNKNOWN);
  // No timer is armed for an unknown name, so the call stays idle until this cancel, and the final
  // status is the client's own.
  context.TryCancel();
  EXPECT_FALSE(watch->Read(&response));
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// Watches never end by themselves; a graceful stop without a limit returns
// only because it ends them: each known name goes NOT_SERVING (once: a name
// already NOT_SERVING is not sent again), and every watch ends UNAVAILABLE,
// one whose request has not come yet too.
TEST_F(HealthServiceTest, GracefulStopEndsEveryWatch) {
  // The statuses a watch receives over its whole life, the first one included.
  struct Case {
    std::string name;
    std::vector<HealthCheckResponse::ServingStatus> want;
  };
  const Case cases[] = {
      {"morv.auth.live", {HealthCheckResponse::SERVING, HealthCheckResponse::NOT_SERVING}},
      {"morv.auth.ready", {HealthCheckResponse::NOT_SERVING}},  // the store has not loaded
      {"nope", {HealthCheckResponse::SERVICE_UNKNOWN}},
  };
  // Held by pointer because a ClientContext can be neither copied nor moved and must stay in place
  // while its reader is in use. It is declared before the reader so that it is destroyed after it.
  struct Open {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> watch;
    std::vector<HealthCheckResponse::ServingStatus> got;
  };
  std::vector<std::unique_ptr<Open>> open;
  for (const Case& c : cases) {
    auto o = std::make_unique<Open>();
    HealthCheckRequest request;
    request.set_service(c.name);
    o->watch = stub_->Watch(&o->context, request);
    HealthCheckResponse response;
    // Shows that the server has taken the request before the stop begins. A watch stopped earlier
    // would end without any status, as the silent one below does.
    ASSERT_TRUE(o->watch->Read(&response)) << c.name;
    o->got.push_back(response.status());
    open.push_back(std::move(o));
  }
  // A watch opened without its request.
  auto raw = transport::RawClient::Connect(fixture_->socket_path);
  ASSERT_TRUE(raw);
  // With no message sent, the handler knows no name, so the stop sends no status and only finishes
  // the call.
  const int32_t silent = raw->Open("/grpc.health.v1.Health/Watch");
  raw->FlushWrites();

  // Runs on its own thread so that the test can give up waiting for a stop that has no limit of
  // its own.
  auto stop = std::async(std::launch::async, [this] { fixture_->server->GracefulStop(); });
  if (stop.wait_for(60s) != std::future_status::ready) {
    // FAIL returns from the test, and the future of std::async waits for its task when destroyed.
    // Stop comes first so that GracefulStop can return.
    fixture_->server->Stop();
    FAIL() << "the graceful stop waits for the watches";
  }
  EXPECT_TRUE(fixture_->Join().ok());
  // The server is gone by now, but what it sent can still be read. open was filled in the order of
  // cases, so one index serves both.
  for (size_t i = 0; i < open.size(); ++i) {
    HealthCheckResponse response;
    while (open[i]->watch->Read(&response)) open[i]->got.push_back(response.status());
    EXPECT_EQ(open[i]->got, cases[i].want) << cases[i].name;
    grpc::Status status = open[i]->watch->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << cases[i].name;
    EXPECT_EQ(status.error_message(), "server is stopping") << cases[i].name;
  }
  ASSERT_TRUE(raw->Pump([&] { return raw->response(silent).closed; }));
  // The raw client shows the status as header text; 14 is the number of UNAVAILABLE.
  EXPECT_EQ(raw->response(silent).headers.at("grpc-status"), "14");
  EXPECT_EQ(raw->response(silent).headers.at("grpc-message"), "server is stopping");
}

}  // namespace
}  // namespace morv::runtime
