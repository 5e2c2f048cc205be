#include "checkconfig/gateway_export.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/huge_file_testing.h"
#include "testkit/temp_dir.h"

namespace morv::checkconfig {
namespace {

// The failure is not fatal, so a caller still gets a record to inspect; after a refused decode it
// is an empty one.
GatewayExport Decoded(std::string_view text) {
  GatewayExport out;
  base::Error err = DecodeGatewayExport(text, &out);
  EXPECT_FALSE(err) << err.text() << " for " << text;
  return out;
}

// The Kind inside Meta is a number, which would be refused if it were taken for the real field.
// Meta opens one skip frame whose depth goes 1, 2, 3 for the object, array and inner object, then
// back to 0, where the frame is popped.
TEST(DecodeGatewayExport, ReadsKnownFieldsAndIgnoresTheRest) {
  const GatewayExport g = Decoded(R"({
    "Kind": "terminating-gateway", "Name": "tgw", "Meta": {"a": [1, {"Kind": 2}]},
    "CredentialInjection": {"UDSPath": "/run/p.sock", "MessageTimeout": "2s", "Extra": null},
    "Services": [
      {"Name": "pay", "Namespace": "ns", "Partition": "p", "CAFile": "",
       "Credential": {"Mode": "inject", "BindingID": "b1", "Note": [[]]}},
      {"Name": "web"},
      null
    ],
    "CreateIndex": 12.5e3, "Enabled": true
  })");
  EXPECT_EQ(g.kind, "terminating-gateway");
  // Fatal, because the next lines dereference the optional.
  ASSERT_TRUE(g.credential_injection);
  EXPECT_EQ(g.credential_injection->uds_path, "/run/p.sock");
  EXPECT_EQ(g.credential_injection->message_timeout, "2s");
  ASSERT_EQ(g.services.size(), 3u);
  EXPECT_EQ(g.services[0].name, "pay");
  EXPECT_EQ(g.services[0].namespace_name, "ns");
  EXPECT_EQ(g.services[0].partition, "p");
  ASSERT_TRUE(g.services[0].credential);
  EXPECT_EQ(g.services[0].credential->mode, "inject");
  EXPECT_EQ(g.services[0].credential->binding_id, "b1");
  EXPECT_EQ(g.services[1].name, "web");
  EXPECT_FALSE(g.services[1].credential);
  EXPECT_EQ(g.services[2].name, "");  // a null element is an empty service
}

TEST(DecodeGatewayExport, KeysMatchWithoutCase) {
  const GatewayExport g =
      Decoded(R"({"kind":"k","credentialinjection":{"udspath":"/s","MESSAGETIMEOUT":"1s"},)"
              R"("services":[{"nAmE":"n","credential":{"mode":"none","bindingid":"x"}}]})");
  EXPECT_EQ(g.kind, "k");
  ASSERT_TRUE(g.credential_injection);
  EXPECT_EQ(g.credential_injection->uds_path, "/s");
  EXPECT_EQ(g.credential_injection->message_timeout, "1s");
  ASSERT_EQ(g.services.size(), 1u);
  EXPECT_EQ(g.services[0].name, "n");
  EXPECT_EQ(g.services[0].credential->binding_id, "x");
}

TEST(DecodeGatewayExport, LaterDuplicateWinsAndNullRules) {
  // Both spelling orders are tried, to show that position decides and an exact-case key gets no
  // preference.
  EXPECT_EQ(Decoded(R"({"Kind":"a","kind":"b"})").kind, "b");
  EXPECT_EQ(Decoded(R"({"kind":"a","Kind":"b"})").kind, "b");
  EXPECT_EQ(Decoded(R"({"Kind":"a","Kind":null})").kind, "a");  // null leaves a string
  EXPECT_EQ(Decoded(R"({"Kind":null})").kind, "");
  EXPECT_FALSE(Decoded(R"({"CredentialInjection":{"UDSPath":"/a"},"CredentialInjection":null})")
                   .credential_injection);
  const GatewayExport replaced =
      Decoded(R"({"CredentialInjection":{"UDSPath":"/a"},"CredentialInjection":{}})");
  ASSERT_TRUE(replaced.credential_injection);
  EXPECT_EQ(replaced.credential_injection->uds_path, "");  // replaced whole
  EXPECT_TRUE(Decoded(R"({"Services":[{}],"Services":null})").services.empty());
  // The second array clears the list before filling it, so two services followed by one leave one,
  // not three.
  EXPECT_EQ(Decoded(R"({"Services":[{},{}],"Services":[{}]})").services.size(), 1u);
  EXPECT_FALSE(
      Decoded(R"({"Services":[{"Credential":{},"Credential":null}]})").services[0].credential);
  const GatewayExport top_null = Decoded(" null \n");
  EXPECT_EQ(top_null.kind, "");
  EXPECT_FALSE(top_null.credential_injection);
  EXPECT_TRUE(top_null.services.empty());
}

// Replacement goes byte by byte: ff gives one character, and the cut-off sequence e2 82 gives two,
// three in all before the z. The bad byte under the unknown key x must not fail the decode either.
TEST(DecodeGatewayExport, InvalidUTF8InStringsBecomesReplacementCharacters) {
  const GatewayExport g = Decoded("{\"Kind\":\"a\xff\xe2\x82z\",\"x\":\"\xc0\"}");
  EXPECT_EQ(g.kind, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
}

// A single skip frame counts up to 200000 and back down, where a frame or a recursive call for
// each bracket would grow with the input.
TEST(DecodeGatewayExport, DeepUnknownNestingIsSkipped) {
  const int depth = 200000;
  const std::string text =
      R"({"Kind":"k","Deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(Decoded(text).kind, "k");
}

// Covers input with no value, a top level that is neither object nor null, wrong types for known
// fields, broken syntax, and trailing data. A stray ff outside a string is replaced like any
// other, but U+FFFD is no JSON token, so the refusal stands.
TEST(DecodeGatewayExport, Refusals) {
  const char* cases[] = {
      "",
      "   ",
      "[]",
      R"("terminating-gateway")",
      "1",
      "true",
      R"({"Kind":1})",
      R"({"Kind":true})",
      R"({"Kind":{}})",
      R"({"Services":"x"})",
      R"({"Services":{}})",
      R"({"Services":[1]})",
      R"({"Services":[[]]})",
      R"({"CredentialInjection":[]})",
      R"({"CredentialInjection":"x"})",
      R"({"CredentialInjection":{"UDSPath":5}})",
      R"({"CredentialInjection":{"MessageTimeout":5}})",
      R"({"Services":[{"Name":[]}]})",
      R"({"Services":[{"Credential":"inject"}]})",
      R"({"Services":[{"Credential":{"Mode":false}}]})",
      R"({"Services":[{"Credential":{"BindingID":0}}]})",
      R"({"Kind":"a",})",
      R"({"Kind":"a")",
      "{} {}",
      "{}{}",
      "null null",
      "{} x",
      "{}\f",
      "\xff{}",
      "{\"a\":1}\xff",
      "\xef\xbb\xbf{}",  // a byte-order mark is not white space
  };
  for (const char* text : cases) {
    GatewayExport out;
    // Preset so that the last expectation proves the output is cleared on failure too.
    out.kind = "stale";
    base::Error err = DecodeGatewayExport(text, &out);
    // PrintToString escapes the unprintable bytes that some cases contain.
    ASSERT_TRUE(err) << testing::PrintToString(text);
    EXPECT_EQ(err.text(), "invalid gateway config");
    EXPECT_EQ(out.kind, "");
  }
}

TEST(DecodeGatewayExport, TrailingWhitespaceAccepted) {
  EXPECT_EQ(Decoded("{\"Kind\":\"k\"} \t\r\n  ").kind, "k");
}

// Each stream holds only the remainder, as if the first value had been consumed. In "[1] 2" one
// complete value is enough for the trailing data verdict; the 2 after it is not looked at.
TEST(RequireJSONEOF, JudgesTheRest) {
  struct Case {
    const char* rest;
    const char* want;  // nullptr: success
  };
  const Case cases[] = {
      {"", nullptr},
      {" \n\t\r", nullptr},
      {" {}", "trailing data"},
      {"[1] 2", "trailing data"},
      {" x", "invalid JSON after the value"},
      {" {", "invalid JSON after the value"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.rest);
    base::Error err = RequireJsonEof(in);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.rest;
    } else {
      EXPECT_EQ(err.text(), c.want) << c.rest;
    }
  }
}

class ReadGatewayConfigTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  testkit::TempDir dir_;
};

TEST_F(ReadGatewayConfigTest, SizeLimit) {
  const std::string body = R"({"Kind":"terminating-gateway"})";
  const std::string exact = body + std::string(kGatewayConfigMaxBytes - body.size(), ' ');
  GatewayExport out;
  ASSERT_FALSE(ReadGatewayConfig(Write("exact.json", exact), &out));
  EXPECT_EQ(out.kind, "terminating-gateway");

  base::Error err = ReadGatewayConfig(Write("over.json", exact + " "), &out);
  EXPECT_EQ(err.text(),
            "invalid gateway config: is larger than the 67108864-byte limit (67108865 bytes)");
}

TEST(ReadGatewayConfig, FileReportingTheLargestSizeIsInvalid) {
  base::HugeFileDir huge;
  if (std::string why = huge.Make("export.json"); !why.empty()) GTEST_SKIP() << why;
  GatewayExport out;
  EXPECT_EQ(ReadGatewayConfig(huge / "export.json", &out).text(),
            "invalid gateway config: is larger than the 67108864-byte limit "
            "(9223372036854775807 bytes)");
}

TEST_F(ReadGatewayConfigTest, OpenAndReadFailures) {
  GatewayExport out;
  const std::string missing = dir_ / "missing.json";
  EXPECT_EQ(ReadGatewayConfig(missing, &out).text(),
            "open gateway config: open " + missing + ": no such file or directory");
  EXPECT_EQ(ReadGatewayConfig(dir_.path(), &out).text(), "invalid gateway config: is a directory");
  EXPECT_EQ(ReadGatewayConfig(Write("two.json", "{}\n{}\n"), &out).text(),
            "invalid gateway config");
}

}  // namespace
}  // namespace morv::checkconfig
