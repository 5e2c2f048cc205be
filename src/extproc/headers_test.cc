/*
 * Pins the hand-encoded answers to protobuf's own output, byte for byte, and then parses them back
 * to check that they mean the same. Expected messages are built through the generated classes,
 * serialized, and compared with what the encoders return. A last test ties the stripped header
 * names to the configuration's own validity check, so that the two cannot drift apart unnoticed.
 */
#include "extproc/headers.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace morv::extproc {
namespace {

using envoy::config::core::v3::HeaderValueOption;
using envoy::service::ext_proc::v3::ProcessingResponse;
using google::protobuf::util::MessageDifferencer;

// What protobuf itself makes of the same message, for comparison.
ProcessingResponse ExpectedMutation(const std::string& name, const std::string& value) {
  // The status is left unset because CONTINUE is the enum's zero value, which proto3 does not
  // write; the encoder must omit it too.
  ProcessingResponse r;
  auto* mutation = r.mutable_request_headers()->mutable_response()->mutable_header_mutation();
  auto* option = mutation->add_set_headers();
  option->mutable_header()->set_key(name);
  option->mutable_header()->set_raw_value(value);
  option->set_append_action(HeaderValueOption::OVERWRITE_IF_EXISTS_OR_ADD);
  // Spelled out instead of looping over kRemovedHeaders, so that a change to that array's content
  // or order fails the comparison. Order counts because a repeated field is serialized in
  // sequence.
  for (const char* h :
       {"authorization", "x-goog-api-key", "x-api-key", "api-key", "x-morv-auth-binding",
        "x-morv-auth-service", "x-morv-auth-namespace", "x-morv-auth-partition"}) {
    mutation->add_remove_headers(h);
  }
  return r;
}

std::string Serialized(const ProcessingResponse& r) {
  std::string out;
  EXPECT_TRUE(r.SerializeToString(&out));
  return out;
}

// BuildMutation, and the frame the store builds its answer in, which must
// give the same bytes around any value of the size it was made for.
TEST(BuildMutation, MatchesProtobufEncoding) {
  // The sizes straddle varint boundaries: length 127 fits one byte (7F), 128 takes two (80 01) and
  // 70000 takes three. An empty raw_value is a proto3 default, so its field must be missing
  // altogether.
  const struct {
    const char* name;
    std::string header;
    // A std::string, since one case holds a NUL byte and needs its explicit length of 13 to keep
    // what follows.
    std::string value;
  } cases[] = {
      {"bearer", "authorization", "Bearer abc.def"},
      {"api key", "x-api-key", "k"},
      {"bytes outside ASCII", "authorization", std::string("Bearer \xC3\xA9\xFF\x00\x80z", 13)},
      {"127-byte value", "api-key", std::string(127, 'v')},
      {"128-byte value", "api-key", std::string(128, 'v')},
      {"long value", "x-goog-api-key", std::string(70000, 'v')},
      {"empty value", "x-api-key", ""},
  };
  for (const auto& c : cases) {
    const std::string bytes = BuildMutation(c.header, c.value);
    const ProcessingResponse want = ExpectedMutation(c.header, c.value);
    EXPECT_EQ(bytes, Serialized(want)) << c.name;
    // The frame gets only the size: the length prefixes ahead of the value depend on it, but not
    // on the value's bytes.
    const credentials::AnswerFrame frame = MutationFrame(c.header, c.value.size());
    EXPECT_EQ(frame.head + c.value + frame.tail, bytes) << c.name;

    ProcessingResponse got;
    ASSERT_TRUE(got.ParseFromString(bytes)) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << c.name << "\n" << got.DebugString();
    const auto& common = got.request_headers().response();
    EXPECT_EQ(common.status(), envoy::service::ext_proc::v3::CommonResponse::CONTINUE);
    const auto& header = common.header_mutation().set_headers(0).header();
    EXPECT_EQ(header.raw_value(), c.value) << c.name;
    // The credential travels in raw_value alone; value is a string field, where bytes that are not
    // UTF-8 would fail to parse.
    EXPECT_TRUE(header.value().empty()) << c.name;
  }
}

TEST(ImmediateResponse, MatchesProtobufEncoding) {
  // Each status needs a two-byte varint: 400 is 3 * 128 + 16, written 90 03.
  for (int status : {400, 403, 503}) {
    ProcessingResponse want;
    want.mutable_immediate_response()->mutable_status()->set_code(
        static_cast<envoy::type::v3::StatusCode>(status));
    want.mutable_immediate_response()->set_details("credential_injection");
    const std::string bytes = ImmediateResponse(status);
    EXPECT_EQ(bytes, Serialized(want)) << status;

    ProcessingResponse got;
    ASSERT_TRUE(got.ParseFromString(bytes));
    EXPECT_EQ(got.response_case(), ProcessingResponse::kImmediateResponse);
    EXPECT_EQ(got.immediate_response().status().code(), status);
    EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << got.DebugString();
  }
}

// A client's own copy of any header the configuration lets a binding inject
// is stripped, whatever the binding injects; so are the metadata keys.
TEST(RemovedHeaders, CoverEveryHeaderABindingMayInject) {
  // The match is exact and case-sensitive, so a valid binding named "Authorization" would fail the
  // test.
  const auto removed = [](std::string_view name) {
    return std::find(kRemovedHeaders.begin(), kRemovedHeaders.end(), name) != kRemovedHeaders.end();
  };
  // Counted so that the test cannot pass emptily if ValidBinding refused all 40 combinations.
  int accepted = 0;
  for (const char* name :
       {"authorization", "x-goog-api-key", "x-api-key", "api-key", "proxy-authorization", "cookie",
        "x-auth-token", "Authorization", "x-api-key ", ""}) {
    for (const char* scheme : {"", "Bearer", "apikey", "Basic"}) {
      const config::Binding binding{"b", {"svc", "", ""}, "b.json", name, scheme};
      if (!config::ValidBinding(binding)) continue;
      ++accepted;
      EXPECT_TRUE(removed(name)) << name << " / " << scheme;
    }
  }
  EXPECT_EQ(accepted, 5);  // authorization twice, each other header once
  for (std::string_view key : kMetadataKeys) EXPECT_TRUE(removed(key)) << key;
}

}  // namespace
}  // namespace morv::extproc
