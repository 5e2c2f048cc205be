// Fuzzes the ext_proc Process handler on arbitrary request bytes and stream
// metadata, as a proxy (or anything else that reaches the socket) could send
// them.
//
// Input layout:
//   byte 0   control: bits 0-2 the store's answer for its one binding (ok,
//            unavailable, expired, binding error, other error, a joined
//            error), bit 3 no store, bit 4 a store whose binding check
//            knows no binding,
//            bits 5-6 the event after the first message (half-close, a
//            second message, cancel, none)
//   byte 1   number of metadata entries (mod 10); each entry is a key byte
//            (picks one of kKeys) and a length byte followed by the value
//   rest     one serialized ProcessingRequest
//
// Checked: the call sends at most one answer and ends at most once; a message
// that is not a request-headers phase is refused without an answer or a log
// line; otherwise exactly one log line, valid JSON that never holds the
// credential nor any binding ID the store does not know; the answer is either
// the store's header in a mutation (only when the store was asked and said
// yes) or an immediate 400, 403 or 503 that agrees with the logged outcome;
// and the call's answer is byte for byte what the Decider returns
// for the fully parsed message; a message the fast reading takes is one
// protobuf parses, with the same path.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include "credentials/fake_store.h"
#include "extproc/decision.h"
#include "extproc/headers.h"
#include "extproc/process_call.h"
#include "extproc/query_guard.h"
#include "extproc/request_scan.h"
#include "fuzz_check.h"
#include "transport/fake_call.h"

namespace {

namespace ep = morv::extproc;
using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;
using morv::base::Error;
using morv::transport::Metadata;
using morv::transport::StatusCode;

constexpr std::string_view kSecret = "fuzz-secret-Q7x2";
constexpr std::string_view kKnownID = "b1";
const morv::config::Identity kKnownDestination{"api", "default", "default"};

constexpr std::string_view kKeys[] = {
    ep::kBindingKey,   ep::kServiceKey,     ep::kNamespaceKey,
    ep::kPartitionKey, "x-morv-auth-other", ":authority",
};

// A store with one binding, refusing every other ID and destination as the
// real store does; its binding check knows that binding unless told not to.
struct FuzzStore {
  FuzzStore(int verdict, bool knows_binding) {
    fake.header_value = "Bearer " + std::string(kSecret);
    if (knows_binding) fake.known = {std::string(kKnownID)};
    fake.answer = [this, verdict](std::string_view binding_id,
                                  const morv::config::Identity& destination) -> Error {
      if (binding_id != kKnownID || destination != kKnownDestination) {
        return morv::base::Error::Wrap(morv::config::kErrBinding, "no such binding");
      }
      switch (verdict) {
        case 1:
          return morv::base::Error::Wrap(morv::credentials::kErrUnavailable, "not loaded");
        case 2:
          return morv::base::Error::Wrap(morv::credentials::kErrExpired, "deadline reached");
        case 3:
          return morv::base::Error::Wrap(morv::config::kErrBinding, "refused");
        case 4:
          return morv::base::Error::New("disk on fire");
        case 5:
          return morv::base::Error::Join(
              {morv::base::Error::Wrap(morv::credentials::kErrExpired, "a"),
               morv::base::Error::Wrap(morv::credentials::kErrUnavailable, "b")});
        default:
          granted = true;
          return morv::base::Error();
      }
    };
  }

  morv::credentials::FakeStore fake;
  bool granted = false;
};

struct Input {
  int verdict = 0;
  bool no_store = false;
  bool reader_only = false;  // the store's binding check knows no binding
  int after = 0;             // 0 half-close, 1 second message, 2 cancel, 3 nothing
  Metadata metadata;
  std::string_view message;
};

Input Split(std::string_view data) {
  Input in;
  if (data.empty()) return in;
  const auto control = static_cast<uint8_t>(data[0]);
  in.verdict = control & 7;
  in.no_store = control & 8;
  in.reader_only = control & 16;
  in.after = (control >> 5) & 3;
  data.remove_prefix(1);
  if (data.empty()) return in;
  const int entries = static_cast<uint8_t>(data[0]) % 10;
  data.remove_prefix(1);
  for (int i = 0; i < entries && data.size() >= 2; ++i) {
    const std::string_view key = kKeys[static_cast<uint8_t>(data[0]) % std::size(kKeys)];
    const size_t len = std::min<size_t>(static_cast<uint8_t>(data[1]), data.size() - 2);
    in.metadata.Add(key, data.substr(2, len));
    data.remove_prefix(2 + len);
  }
  in.message = data;
  return in;
}

struct Logged {
  std::string outcome;
  std::string reason;
};

Logged CheckLogLine(std::string_view line) {
  FUZZ_CHECK(line.find(kSecret) == std::string_view::npos);
  FUZZ_CHECK(line.ends_with('\n'));
  const nlohmann::json j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  FUZZ_CHECK(j.is_object() && j.value("msg", "") == "credential_injection");
  const std::string id = j.value("binding_id", "");
  FUZZ_CHECK(id == "unknown" || id == kKnownID);
  return {j.value("outcome", ""), j.value("reason", "")};
}

// The answer agrees with the logged decision; a mutation carries exactly the
// store's header, only when the store granted it.
void CheckAnswer(const std::string& bytes, const Logged& logged, const FuzzStore* store) {
  ProcessingResponse response;
  FUZZ_CHECK(response.ParseFromString(bytes));
  if (response.has_immediate_response()) {
    const auto& immediate = response.immediate_response();
    FUZZ_CHECK(immediate.details() == "credential_injection");
    const int code = immediate.status().code();
    const std::set<std::string> expected =
        code == 400   ? std::set<std::string>{"missing_path", "query_credentials"}
        : code == 403 ? std::set<std::string>{"invalid_metadata", "binding"}
        : code == 503 ? std::set<std::string>{"store_unavailable", "credential_unavailable",
                                              "credential_expired", "store_failure"}
                      : std::set<std::string>{};
    FUZZ_CHECK(expected.contains(logged.reason));
    FUZZ_CHECK(logged.outcome == (code == 503 ? "unavailable" : "denied"));
    return;
  }
  FUZZ_CHECK(response.has_request_headers());
  FUZZ_CHECK(logged.outcome == "injected" && logged.reason == "ok");
  FUZZ_CHECK(store != nullptr && store->granted);
  const auto& mutation = response.request_headers().response().header_mutation();
  FUZZ_CHECK(mutation.remove_headers_size() == static_cast<int>(ep::kRemovedHeaders.size()));
  for (size_t i = 0; i < ep::kRemovedHeaders.size(); ++i) {
    FUZZ_CHECK(mutation.remove_headers(static_cast<int>(i)) == ep::kRemovedHeaders[i]);
  }
  FUZZ_CHECK(mutation.set_headers_size() == 1);
  FUZZ_CHECK(mutation.set_headers(0).header().key() == "authorization");
  FUZZ_CHECK(mutation.set_headers(0).header().raw_value() == "Bearer " + std::string(kSecret));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Undecodable strings make protobuf log an error per message; the verdict
  // is what matters here.
  static const bool kQuiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)kQuiet;

  const Input in = Split(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> lines;
  const morv::log::Logger logger(morv::log::LogFormat::kJson, morv::log::kLevelInfo,
                                 [&lines](std::string_view line) { lines.emplace_back(line); });
  FuzzStore fuzz_store(in.verdict, /*knows_binding=*/!in.reader_only);
  const FuzzStore* store = in.no_store ? nullptr : &fuzz_store;
  const ep::Decider decider(store != nullptr ? &store->fake : nullptr, &logger);

  morv::transport::testing::FakeCall call(ep::kProcessMethod, in.metadata);
  {
    std::unique_ptr<morv::transport::CallHandler> handler = ep::NewProcessCall(decider, call);
    handler->OnMessage(in.message);
    switch (in.after) {
      case 0:
        handler->OnHalfClose();
        break;
      case 1:
        handler->OnMessage(in.message);
        break;
      case 2:
        handler->OnCancel();
        break;
      default:
        break;
    }
  }
  // Nothing sent after the end, and one end at most.
  FUZZ_CHECK(call.ignored == 0);

  ProcessingRequest request;
  const bool headers_phase =
      request.ParseFromString(std::string(in.message)) && request.has_request_headers();

  // The fast reading takes only messages protobuf parses, and finds the same
  // path in them.
  envoy::service::ext_proc::v3::HttpHeaders scanned;
  if (ep::ScanRequestHeaders(in.message, &scanned)) {
    FUZZ_CHECK(headers_phase);
    std::string_view scanned_path, parsed_path;
    const bool scanned_found = ep::RequestPath(&scanned, &scanned_path);
    FUZZ_CHECK(scanned_found == ep::RequestPath(&request.request_headers(), &parsed_path));
    FUZZ_CHECK(scanned_path == parsed_path);
  }
  if (!headers_phase) {
    FUZZ_CHECK(call.sent.empty() && lines.empty());
    FUZZ_CHECK(call.finished.has_value());
    FUZZ_CHECK(call.finished->code == StatusCode::kInvalidArgument);
    FUZZ_CHECK(call.finished->message == "expected one request headers phase");
    return 0;
  }

  FUZZ_CHECK(call.sent.size() == 1 && lines.size() == 1);
  const Logged logged = CheckLogLine(lines[0]);
  CheckAnswer(call.sent[0], logged, store);
  FUZZ_CHECK(store == nullptr || store->fake.lookups <= 1);
  switch (in.after) {
    case 0:
      FUZZ_CHECK(call.finished.has_value() && call.finished->ok());
      break;
    case 1:
      FUZZ_CHECK(call.finished.has_value() && call.finished->code == StatusCode::kInvalidArgument &&
                 call.finished->message ==
                     "received unexpected ext_proc phase after request headers");
      break;
    default:
      FUZZ_CHECK(!call.finished.has_value());
      break;
  }

  // The plain entry point decides the same for the same message.
  lines.clear();
  const std::string direct(decider.Decide(in.metadata, &request.request_headers()).bytes());
  FUZZ_CHECK(direct == call.sent[0]);
  FUZZ_CHECK(lines.size() == 1);
  return 0;
}
