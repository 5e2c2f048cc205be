// The generator against the in-process responder, plus the pieces whose
// mistakes would silently skew a benchmark: the answer decoder, the latency
// histogram and the --mix grammar.
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "options.h"
#include "responder.h"
#include "run.h"
#include "wire.h"

namespace morv::loadgen {
namespace {

namespace ext_proc = envoy::service::ext_proc::v3;

Reply Classify(const std::string& bytes) {
  return ClassifyResponse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A code of 0 leaves the status message out, so the decoder also meets an immediate response that
// names no status.
std::string ImmediateBytes(int code) {
  ext_proc::ProcessingResponse r;
  auto* immediate = r.mutable_immediate_response();
  immediate->set_details("refused");
  if (code != 0) {
    immediate->mutable_status()->set_code(static_cast<envoy::type::v3::StatusCode>(code));
  }
  immediate->set_body("body");
  return r.SerializeAsString();
}

// Protobuf itself encodes the inputs, so ClassifyResponse is held to the real wire format and not
// to bytes written by hand from the same assumptions.
TEST(ClassifyResponse, ReadsTheDecisionFromEncodedResponses) {
  ext_proc::ProcessingResponse injected;
  auto* set = injected.mutable_request_headers()
                  ->mutable_response()
                  ->mutable_header_mutation()
                  ->add_set_headers();
  set->mutable_header()->set_key("authorization");
  set->mutable_header()->set_raw_value("Bearer t");
  ext_proc::ProcessingResponse wrong_phase;
  // The mutable call alone selects this member of the oneof; left empty, it still serializes as a
  // tag and a zero length.
  wrong_phase.mutable_response_headers();
  const std::string injected_bytes = injected.SerializeAsString();
  // Field 99 as a varint, then field 98 as fixed64: skipped as unknown.
  const std::string unknown_first =
      std::string("\x98\x06\x01\x91\x06", 5) + std::string(8, '\x07') + injected_bytes;

  // The shortened entries keep a length prefix that promises more bytes than follow, which must
  // come out as malformed and not as the decision read so far.
  const std::pair<std::string, Reply> cases[] = {
      {injected_bytes, Reply::kInjected},
      {ImmediateBytes(403), Reply::kImmediate403},
      {ImmediateBytes(400), Reply::kImmediate400},
      {ImmediateBytes(503), Reply::kImmediate503},
      {ImmediateBytes(404), Reply::kImmediateOther},
      {ImmediateBytes(0), Reply::kImmediateOther},
      {unknown_first, Reply::kInjected},
      {wrong_phase.SerializeAsString(), Reply::kMalformed},
      {"", Reply::kMalformed},
      {injected_bytes.substr(0, injected_bytes.size() - 1), Reply::kMalformed},
      {ImmediateBytes(403).substr(0, 3), Reply::kMalformed},
      {std::string("\x0a\x80", 2), Reply::kMalformed},  // length varint cut short
  };
  // The index goes into the message because the encoded bytes would be unreadable there.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Classify(cases[i].first), cases[i].second) << "case " << i;
  }
}

TEST(Histogram, QuantilesStayWithinTheBucketPrecision) {
  Histogram h;
  EXPECT_EQ(h.Quantile(0.5), 0u);
  for (uint64_t v = 1; v <= 100000; ++v) h.Record(v);
  EXPECT_EQ(h.count(), 100000u);
  EXPECT_EQ(h.max(), 100000u);
  EXPECT_EQ(h.Quantile(1.0), 100000u);
  // Each value from 1 to 100000 occurs once, so the exact quantile is q * 100000. The result is a
  // bucket's upper edge and so never lies below it; 1.008 leaves just over the 1/128 a bucket can
  // add.
  for (double q : {0.001, 0.5, 0.9, 0.99, 0.999}) {
    const double want = q * 100000;
    EXPECT_GE(h.Quantile(q), want) << q;
    EXPECT_LE(h.Quantile(q), want * 1.008) << q;
  }

  Histogram small, big;
  small.Record(3);
  small.Record(3);
  // This value's bucket ends well above it, so the exact result expected below also proves that
  // Quantile caps the edge at the maximum and that Merge carries the maximum over. With three
  // values the median has rank 2, which still falls on a 3.
  big.Record(uint64_t{1} << 63);
  small.Merge(big);
  EXPECT_EQ(small.Quantile(0.5), 3u);
  EXPECT_EQ(small.Quantile(1.0), uint64_t{1} << 63);
}

TEST(ParseMix, AcceptsSharesAndRejectsNonsense) {
  std::string error;
  auto mix = ParseMix("forbidden=0.1,badrequest=0.05", &error);
  ASSERT_TRUE(mix) << error;
  EXPECT_DOUBLE_EQ(mix->forbidden, 0.1);
  EXPECT_DOUBLE_EQ(mix->badrequest, 0.05);
  // Empty text holds no entries, which is a valid mix with both shares at 0.
  ASSERT_TRUE(ParseMix("", &error));
  // In order: no equals sign, a share above 1, one below 0, an unknown name, shares that pass
  // singly but add up to 1.2, and a share that is no number.
  for (const char* bad : {"forbidden", "forbidden=1.5", "forbidden=-0.1", "nope=0.1",
                          "forbidden=0.6,badrequest=0.6", "badrequest=x"}) {
    EXPECT_FALSE(ParseMix(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

class AgainstResponder : public ::testing::Test {
 protected:
  // Runs the generator against a responder and checks what must hold for
  // any run: every counted stream has one outcome and one kind, the server
  // saw well-formed calls, and no stream was half-closed before its answer.
  std::pair<Report, ResponderCounts> Run(Options options, const ResponderOptions& server) {
    // The process ID keeps parallel test processes apart and the counter keeps the runs within one
    // process apart, so no two responders share a socket path.
    static std::atomic<int> n{0};
    options.uds = "/tmp/morv-loadgen-test-" + std::to_string(::getpid()) + "-" +
                  std::to_string(n++) + ".sock";
    std::string error;
    auto responder = Responder::Start(options.uds, server, &error);
    EXPECT_TRUE(responder) << error;
    if (!responder) return {};
    auto report = RunLoad(options, &error);
    // Joins the server thread, so the counts read below are final and are not read while that
    // thread writes them.
    responder->Stop();
    EXPECT_TRUE(report) << error;
    if (!report) return {};
    const Stats& s = report->stats;
    // The indices follow the order of the kinds: ok, forbidden, badrequest.
    EXPECT_EQ(s.sent[0] + s.sent[1] + s.sent[2], s.streams());
    EXPECT_FALSE(report->lost_connection);
    EXPECT_EQ(responder->counts().bad_requests, 0u);
    EXPECT_EQ(responder->counts().early_half_close, 0u);
    return {*report, responder->counts()};
  }

  static uint64_t Count(const Report& r, Outcome o) {
    return r.stats.outcomes[static_cast<size_t>(o)];
  }
};

TEST_F(AgainstResponder, MixedLoadOverThreadsAndConnectionsAddsUp) {
  Options o;
  o.threads = 2;
  o.connections = 3;
  o.concurrency = 12;
  o.streams = 400;
  o.mix = {.forbidden = 0.2, .badrequest = 0.1};
  const auto [r, server] = Run(o, {});
  EXPECT_EQ(r.stats.streams(), 400u);
  // Without a warm-up every stream the server sees is a measured one, so both sides must agree
  // exactly.
  EXPECT_EQ(server.streams, 400u);
  EXPECT_EQ(r.stats.unexpected, 0u);
  EXPECT_EQ(Count(r, Outcome::kInjected), r.stats.sent[0]);
  EXPECT_EQ(Count(r, Outcome::kImmediate403), r.stats.sent[1]);
  EXPECT_EQ(Count(r, Outcome::kImmediate400), r.stats.sent[2]);
  // Shares of 0.2 and 0.1 suggest about 80 and 40 of the 400 streams. The test asks only that both
  // kinds occur, since without them the equalities above would hold trivially.
  EXPECT_GT(r.stats.sent[1], 0u);
  EXPECT_GT(r.stats.sent[2], 0u);
  EXPECT_EQ(r.stats.latency.count(), 400u);
}

TEST_F(AgainstResponder, QueuesStreamsAtTheServersConcurrencyLimit) {
  Options o;
  o.concurrency = 16;
  o.streams = 300;
  ResponderOptions server;
  // The generator wants 16 streams on its one connection, so it has to hold back the rest and
  // still finish all 300. The peak is counted by the server, not taken from the generator's own
  // books.
  server.max_concurrent_streams = 3;
  const auto [r, counts] = Run(o, server);
  EXPECT_EQ(Count(r, Outcome::kInjected), 300u);
  EXPECT_LE(counts.peak_concurrent, 3u);
}

TEST_F(AgainstResponder, ReconnectsWhenTheServerSendsGoaway) {
  Options o;
  o.connections = 2;
  o.concurrency = 2;  // one stream per connection: none is refused by the GOAWAY
  o.streams = 100;
  ResponderOptions server;
  server.streams_per_connection = 10;
  const auto [r, counts] = Run(o, server);
  EXPECT_EQ(Count(r, Outcome::kInjected), 100u);
  // 100 streams at 10 per connection need at least 10 connections. Two are open from the start,
  // which leaves 8 to be reopened.
  EXPECT_GE(r.reconnects, 8u);
}

TEST_F(AgainstResponder, CountsGrpcStatusOfTrailersOnlyAnswers) {
  Options o;
  o.concurrency = 4;
  o.streams = 200;
  ResponderOptions server;
  // Any status other than 0 makes the responder answer with a single HEADERS frame and no message.
  server.grpc_status = 14;
  const auto [r, counts] = Run(o, server);
  EXPECT_EQ(Count(r, Outcome::kGrpcError), 200u);
  EXPECT_EQ(r.stats.grpc_status[14], 200u);
  // A gRPC error counts as unexpected as well as under its own outcome and status code, hence 200
  // in all three places.
  EXPECT_EQ(r.stats.unexpected, 200u);
}

TEST_F(AgainstResponder, CancelsStreamsTheServerNeverAnswers) {
  Options o;
  o.concurrency = 4;
  o.streams = 4;
  // All four streams fit in flight together, so they time out together and the test lasts about
  // one timeout.
  o.timeout = 0.2;
  ResponderOptions server;
  server.silent = true;
  const auto [r, counts] = Run(o, server);
  EXPECT_EQ(Count(r, Outcome::kTimeout), 4u);
  // A cancelled stream has no answer to time, so it must not enter the latency histogram.
  EXPECT_EQ(r.stats.latency.count(), 0u);
}

TEST_F(AgainstResponder, TimedRunCountsOnlyTheMeasuredWindow) {
  Options o;
  o.concurrency = 4;
  o.warmup = 0.1;
  o.duration = 0.3;
  const auto [r, counts] = Run(o, {});
  EXPECT_GT(r.stats.streams(), 0u);
  EXPECT_EQ(Count(r, Outcome::kInjected), r.stats.streams());
  // The rate is taken over the configured window, without the warm-up.
  EXPECT_DOUBLE_EQ(r.seconds, 0.3);
  // Warm-up streams and those still open at the end reached the server but
  // are not counted.
  EXPECT_GT(counts.streams, r.stats.streams());
}

}  // namespace
}  // namespace morv::loadgen
