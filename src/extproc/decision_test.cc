// The decision table and the Process call that drives it.
#include "extproc/decision.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/fake_store.h"
#include "extproc/headers.h"
#include "extproc/process_call.h"
#include "transport/fake_call.h"

namespace morv::extproc {
namespace {

using envoy::service::ext_proc::v3::HttpHeaders;
using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;
using transport::Metadata;
using transport::Status;
using transport::StatusCode;
using transport::testing::FakeCall;

// Checks which answer Decider picks for a request, what it logs and what it asks of the store. A
// decision case builds stream metadata and request headers, gives the decider a scripted store and
// a logger that keeps its lines, and compares the answer byte for byte with one made by
// BuildMutation or ImmediateResponse. The decider uses the same two builders, so these cases test
// the choice of answer and not its encoding. The ProcessStream cases put the decider behind
// NewProcessCall and feed the handler messages, half-closes and cancels.
constexpr std::string_view kSecret = "s3cr3t-Value";
// Put into scripted error texts, so that a search for it shows whether the store's error text
// reached the log or the answer.
constexpr std::string_view kErrorMarker = "error-text-marker";

// A store knowing binding "b1" and answering every lookup with `result`
// (no error: the credential), remembering what it was asked.
struct ScriptedStore {
  // The callback keeps this, so a copy would go on recording into the original; build each one in
  // place. The same result answers each lookup whatever the ID. known does not limit the answers:
  // with an empty set a lookup can still inject.
  explicit ScriptedStore(base::Error result = {},
                         std::set<std::string, std::less<>> known = {"b1"}) {
    fake.header_value = "Bearer " + std::string(kSecret);
    fake.known = std::move(known);
    fake.answer = [this, result](std::string_view binding_id, const config::Identity& destination) {
      asked_id = std::string(binding_id);
      asked_destination = destination;
      return result;
    };
  }
  int calls() const { return fake.lookups.load(); }

  credentials::FakeStore fake;
  std::string asked_id;
  config::Identity asked_destination;
};

// The logger's callback writes to lines through this, so lines is declared first and outlives the
// logger, and the object must not be copied. Nothing locks lines, so log from one thread. The INFO
// threshold makes Enabled true in Decide, so the logged ID goes through LoggableBindingId.
struct LogCapture {
  std::vector<std::string> lines;
  log::Logger logger{log::LogFormat::kJson, log::kLevelInfo,
                     [this](std::string_view line) { lines.emplace_back(line); },
                     [] {
                       // 1709294400 is 2024-03-01T12:00:00Z, the time written out in LogLine;
                       // change both together.
                       return log::Logger::Now{base::Instant{1709294400, 0}, 0};
                     }};
};

// The whole line as the logger must write it, with attribute order and final newline. Arguments
// are pasted in without JSON escaping, so pass only text that needs none.
std::string LogLine(std::string_view id, std::string_view outcome, std::string_view reason) {
  return R"({"time":"2024-03-01T12:00:00Z","level":"INFO","msg":"credential_injection",)"
         R"("binding_id":")" +
         std::string(id) + R"(","outcome":")" + std::string(outcome) + R"(","reason":")" +
         std::string(reason) + "\"}\n";
}

// Holds each of the four keys once, which is what TrustedBinding asks for. An ID such as "zz" is
// therefore still trusted metadata, even when the store does not know it.
Metadata FullMetadata(std::string_view id = "b1") {
  Metadata md;
  md.Add(extproc::kBindingKey, std::string(id));
  md.Add(extproc::kServiceKey, "api");
  md.Add(extproc::kNamespaceKey, "default");
  md.Add(extproc::kPartitionKey, "p1");
  return md;
}

HttpHeaders PathHeaders(std::string_view path) {
  HttpHeaders h;
  auto* entry = h.mutable_headers()->add_headers();
  entry->set_key(":path");
  entry->set_raw_value(std::string(path));
  return h;
}

std::string RequestHeadersMessage(std::string_view path) {
  ProcessingRequest r;
  *r.mutable_request_headers() = PathHeaders(path);
  return r.SerializeAsString();
}

// Every row of the decision table, with its exact log line.
TEST(HandleRequestHeaders, DecisionTable) {
  enum class StoreKind { kNone, kKnowsNone, kKnowsB1 };
  const base::Error plain_error = base::Error::New(std::string(kErrorMarker));
  const struct {
    const char* name;
    Metadata metadata;
    std::optional<std::string> path;  // none: no :path header
    StoreKind store;
    base::Error result;
    int want_status;  // 0: the header mutation
    std::string want_log;
  } cases[] = {
      {"missing path, known binding",
       FullMetadata(),
       std::nullopt,
       StoreKind::kKnowsB1,
       {},
       400,
       LogLine("b1", "denied", "missing_path")},
      {"query credential, known binding",
       FullMetadata(),
       "/p?api_key=1",
       StoreKind::kKnowsB1,
       {},
       400,
       LogLine("b1", "denied", "query_credentials")},
      {"query credential, no metadata",
       Metadata(),
       "/p?api_key=1",
       StoreKind::kKnowsB1,
       {},
       400,
       LogLine("unknown", "denied", "query_credentials")},
      {"query credential, unknown binding",
       FullMetadata("zz"),
       "/p?key",
       StoreKind::kKnowsB1,
       {},
       400,
       LogLine("unknown", "denied", "query_credentials")},
      {"no metadata",
       Metadata(),
       "/p",
       StoreKind::kKnowsB1,
       {},
       403,
       LogLine("unknown", "denied", "invalid_metadata")},
      {"no store, bad metadata",
       Metadata(),
       "/p",
       StoreKind::kNone,
       {},
       403,
       LogLine("unknown", "denied", "invalid_metadata")},
      {"no store",
       FullMetadata(),
       "/p",
       StoreKind::kNone,
       {},
       503,
       LogLine("unknown", "unavailable", "store_unavailable")},
      {"injected",
       FullMetadata(),
       "/p?a=1",
       StoreKind::kKnowsB1,
       {},
       0,
       LogLine("b1", "injected", "ok")},
      {"injected, store knowing no binding",
       FullMetadata(),
       "/p",
       StoreKind::kKnowsNone,
       {},
       0,
       LogLine("b1", "injected", "ok")},
      {"binding error, unknown id", FullMetadata("zz"), "/p", StoreKind::kKnowsB1,
       base::Error::Wrap(config::kErrBinding, kErrorMarker), 403,
       LogLine("unknown", "denied", "binding")},
      {"binding error, known id", FullMetadata(), "/p", StoreKind::kKnowsB1,
       base::Error::Wrap(config::kErrBinding, kErrorMarker), 403,
       LogLine("b1", "denied", "binding")},
      {"binding error, store knowing no binding", FullMetadata(), "/p", StoreKind::kKnowsNone,
       base::Error::Wrap(config::kErrBinding, kErrorMarker), 403,
       LogLine("unknown", "denied", "binding")},
      {"unavailable", FullMetadata(), "/p", StoreKind::kKnowsB1,
       base::Error::Wrap(credentials::kErrUnavailable, kErrorMarker).Prefixed("ctx"), 503,
       LogLine("b1", "unavailable", "credential_unavailable")},
      {"unavailable logs the ID as received", FullMetadata("zz"), "/p", StoreKind::kKnowsNone,
       base::Error::Wrap(credentials::kErrUnavailable, kErrorMarker), 503,
       LogLine("zz", "unavailable", "credential_unavailable")},
      {"expired", FullMetadata(), "/p", StoreKind::kKnowsB1,
       base::Error::Wrap(credentials::kErrExpired, kErrorMarker), 503,
       LogLine("b1", "unavailable", "credential_expired")},
      {"other error, known id", FullMetadata(), "/p", StoreKind::kKnowsB1, plain_error, 503,
       LogLine("b1", "unavailable", "store_failure")},
      {"other error, unknown id", FullMetadata("zz"), "/p", StoreKind::kKnowsB1, plain_error, 503,
       LogLine("unknown", "unavailable", "store_failure")},
      {"joined binding and unavailable: binding first", FullMetadata(), "/p", StoreKind::kKnowsB1,
       base::Error::Join({base::Error::Wrap(credentials::kErrUnavailable, "a"),
                          base::Error::Wrap(config::kErrBinding, "b")}),
       403, LogLine("b1", "denied", "binding")},
      {"joined expired and unavailable: unavailable first", FullMetadata(), "/p",
       StoreKind::kKnowsB1,
       base::Error::Join({base::Error::Wrap(credentials::kErrExpired, "a"),
                          base::Error::Wrap(credentials::kErrUnavailable, "b")}),
       503, LogLine("b1", "unavailable", "credential_unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // A store that knows no binding may not name one in the log.
    ScriptedStore store(c.result, c.store == StoreKind::kKnowsNone
                                      ? std::set<std::string, std::less<>>{}
                                      : std::set<std::string, std::less<>>{"b1"});
    const Decider decider(c.store == StoreKind::kNone ? nullptr : &store.fake, &log.logger);
    const HttpHeaders headers = c.path ? PathHeaders(*c.path) : HttpHeaders();
    const std::string bytes(decider.Decide(c.metadata, &headers).bytes());

    const std::string want = c.want_status == 0
                                 ? BuildMutation("authorization", "Bearer " + std::string(kSecret))
                                 : ImmediateResponse(c.want_status);
    EXPECT_EQ(bytes, want);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], c.want_log);
    EXPECT_EQ(log.lines[0].find(kSecret), std::string::npos);
    EXPECT_EQ(log.lines[0].find(kErrorMarker), std::string::npos);
    EXPECT_EQ(bytes.find(kErrorMarker), std::string::npos);
  }
}

TEST(HandleRequestHeaders, DestinationComesFromMetadataUnchanged) {
  LogCapture log;
  ScriptedStore store;
  const Decider decider(&store.fake, &log.logger);
  Metadata md;
  md.Add(extproc::kBindingKey, "b1");
  // The spaces must arrive as they are, since trimming would make this "Svc". The empty namespace
  // below still counts as one value, so the metadata stays trusted.
  md.Add(extproc::kServiceKey, " Svc ");
  md.Add(extproc::kNamespaceKey, "");
  md.Add(extproc::kPartitionKey, "part");
  const HttpHeaders headers = PathHeaders("/p");
  decider.Decide(md, &headers);
  EXPECT_EQ(store.calls(), 1);
  EXPECT_EQ(store.asked_id, "b1");
  EXPECT_EQ(store.asked_destination, (config::Identity{" Svc ", "", "part"}));
}

TEST(HandleRequestHeaders, UntrustedMetadata) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"service twice",
       {{std::string(extproc::kBindingKey), "b1"},
        {std::string(extproc::kServiceKey), "a"},
        {std::string(extproc::kServiceKey), "a"},
        {std::string(extproc::kNamespaceKey), "n"},
        {std::string(extproc::kPartitionKey), "p"}}},
      {"binding missing",
       {{std::string(extproc::kServiceKey), "a"},
        {std::string(extproc::kNamespaceKey), "n"},
        {std::string(extproc::kPartitionKey), "p"}}},
      {"partition missing, unrelated entries present",
       {{std::string(extproc::kBindingKey), "b1"},
        {std::string(extproc::kServiceKey), "a"},
        {std::string(extproc::kNamespaceKey), "n"},
        {"user-agent", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedStore store;
    const Decider decider(&store.fake, &log.logger);
    Metadata md;
    for (const auto& [k, v] : c.entries) md.Add(k, v);
    const HttpHeaders headers = PathHeaders("/p");
    EXPECT_EQ(decider.Decide(md, &headers).bytes(), ImmediateResponse(403));
    EXPECT_EQ(store.calls(), 0);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], LogLine("unknown", "denied", "invalid_metadata"));
  }
}

TEST(HandleRequestHeaders, NullHeadersIsMissingPath) {
  LogCapture log;
  ScriptedStore store;
  const Decider decider(&store.fake, &log.logger);
  EXPECT_EQ(decider.Decide(FullMetadata(), nullptr).bytes(), ImmediateResponse(400));
  EXPECT_EQ(store.calls(), 0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], LogLine("b1", "denied", "missing_path"));
}

TEST(HandleRequestHeaders, WarnLevelSilencesEventsNotAnswers) {
  std::vector<std::string> lines;
  const log::Logger quiet(log::LogFormat::kJson, log::kLevelWarn,
                          [&](std::string_view line) { lines.emplace_back(line); });
  ScriptedStore store;
  const Decider decider(&store.fake, &quiet);
  const HttpHeaders ok = PathHeaders("/p");
  const HttpHeaders bad = PathHeaders("/p?key=1");
  EXPECT_EQ(decider.Decide(FullMetadata(), &ok).bytes(),
            BuildMutation("authorization", "Bearer " + std::string(kSecret)));
  EXPECT_EQ(decider.Decide(FullMetadata(), &bad).bytes(), ImmediateResponse(400));
  EXPECT_TRUE(lines.empty());
}

// A store that prebuilds its answer has it sent as it is, shared rather
// than copied: the store's bytes, never a mutation built again.
TEST(HandleRequestHeaders, PrebuiltAnswerIsSentShared) {
  LogCapture log;
  ScriptedStore store;
  store.fake.prebuilt = "the store's prebuilt answer";
  const Decider decider(&store.fake, &log.logger);
  const HttpHeaders headers = PathHeaders("/p");
  const Response response = decider.Decide(FullMetadata(), &headers);
  EXPECT_EQ(response.shared.bytes.data(), store.fake.prebuilt.data());
  EXPECT_EQ(response.bytes(), store.fake.prebuilt);

  FakeCall call(kProcessMethod, FullMetadata());
  NewProcessCall(decider, call)->OnMessage(RequestHeadersMessage("/p"));
  ASSERT_EQ(call.sent.size(), 1u);
  EXPECT_EQ(call.sent[0], store.fake.prebuilt);
  EXPECT_EQ(call.shared, 1u);
}

// The stream sequence, driven as the transport drives it.
TEST(ProcessStream, StreamSequence) {
  // kNoPhase is an empty message, which protobuf parses as one with no field set, while kGarbage
  // does not parse at all.
  enum class Event { kHeaders, kResponseHeaders, kNoPhase, kGarbage, kHalfClose, kCancel };
  const struct {
    const char* name;
    std::vector<Event> events;
    size_t want_sent;
    std::optional<Status> want_finish;  // none: the handler does not finish
    // Equal to want_sent in each row: an answer logs one event, and a message refused by the
    // stream handler logs none.
    size_t want_logs;
  } cases[] = {
      {"closed before any message", {Event::kHalfClose}, 0, Status{}, 0},
      {"cancelled before any message", {Event::kCancel}, 0, std::nullopt, 0},
      {"response headers first",
       {Event::kResponseHeaders},
       0,
       Status{StatusCode::kInvalidArgument, "expected one request headers phase"},
       0},
      {"no phase",
       {Event::kNoPhase},
       0,
       Status{StatusCode::kInvalidArgument, "expected one request headers phase"},
       0},
      {"undecodable message",
       {Event::kGarbage},
       0,
       Status{StatusCode::kInvalidArgument, "expected one request headers phase"},
       0},
      {"answered then closed", {Event::kHeaders, Event::kHalfClose}, 1, Status{}, 1},
      {"answered then cancelled", {Event::kHeaders, Event::kCancel}, 1, std::nullopt, 1},
      {"answered, still open", {Event::kHeaders}, 1, std::nullopt, 1},
      {"second request headers",
       {Event::kHeaders, Event::kHeaders, Event::kHalfClose},
       1,
       Status{StatusCode::kInvalidArgument,
              "received unexpected ext_proc phase after request headers"},
       1},
      {"second message undecodable",
       {Event::kHeaders, Event::kGarbage},
       1,
       Status{StatusCode::kInvalidArgument,
              "received unexpected ext_proc phase after request headers"},
       1},
  };
  // Carries the same headers in the response_headers slot, so that only the phase differs from an
  // accepted message.
  ProcessingRequest response_headers;
  *response_headers.mutable_response_headers() = PathHeaders("/p");
  const std::string garbage = "\xff\xff\xff";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedStore store;
    const Decider decider(&store.fake, &log.logger);
    // Each row gets its own call and handler, because what a message leads to depends on those
    // before it. The call is declared first and so outlives the handler.
    FakeCall call(kProcessMethod, FullMetadata());
    auto handler = NewProcessCall(decider, call);
    // Events go on after a Finish. In the "second request headers" row the repeat ends the call
    // with kInvalidArgument, and the half-close then reaches a handler that must not finish again.
    for (Event e : c.events) {
      switch (e) {
        case Event::kHeaders:
          handler->OnMessage(RequestHeadersMessage("/p"));
          break;
        case Event::kResponseHeaders:
          handler->OnMessage(response_headers.SerializeAsString());
          break;
        case Event::kNoPhase:
          handler->OnMessage("");
          break;
        case Event::kGarbage:
          handler->OnMessage(garbage);
          break;
        case Event::kHalfClose:
          handler->OnHalfClose();
          break;
        case Event::kCancel:
          handler->OnCancel();
          break;
      }
    }
    ASSERT_EQ(call.sent.size(), c.want_sent);
    for (const std::string& s : call.sent) {
      ProcessingResponse r;
      ASSERT_TRUE(r.ParseFromString(s));
      // With full metadata and path /p the answer is the header mutation; an immediate response
      // would leave request_headers unset.
      EXPECT_TRUE(r.has_request_headers());
    }
    // Settles whether the call was finished at all before its code and message are read. After a
    // cancel, or while the stream is still open, finished has to be empty.
    ASSERT_EQ(call.finished.has_value(), c.want_finish.has_value());
    EXPECT_EQ(call.ignored, 0u);  // no Send or Finish after the call ended
    if (c.want_finish) {
      EXPECT_EQ(call.finished->code, c.want_finish->code);
      EXPECT_EQ(call.finished->message, c.want_finish->message);
    }
    EXPECT_EQ(log.lines.size(), c.want_logs);
  }
}

TEST(ProcessStream, AnswersFromTheCallsMetadata) {
  LogCapture log;
  ScriptedStore store;
  const Decider decider(&store.fake, &log.logger);
  // The message sent below is the same one the accepted rows use, so the 403 comes from the call's
  // empty metadata.
  FakeCall call(kProcessMethod);  // no metadata
  auto handler = NewProcessCall(decider, call);
  handler->OnMessage(RequestHeadersMessage("/p"));
  ASSERT_EQ(call.sent.size(), 1u);
  EXPECT_EQ(call.sent[0], ImmediateResponse(403));
}

}  // namespace
}  // namespace morv::extproc
