#include "checkconfig/gateway_export.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/huge_file_testing.h"

namespace morv::checkconfig {
namespace {

gatewayExport decoded(std::string_view text) {
  gatewayExport out;
  Error err = decodeGatewayExport(text, &out);
  EXPECT_FALSE(err) << err.text() << " for " << text;
  return out;
}

TEST(DecodeGatewayExport, ReadsKnownFieldsAndIgnoresTheRest) {
  const gatewayExport g = decoded(R"({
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
  EXPECT_EQ(g.Kind, "terminating-gateway");
  ASSERT_TRUE(g.CredentialInjection);
  EXPECT_EQ(g.CredentialInjection->UDSPath, "/run/p.sock");
  EXPECT_EQ(g.CredentialInjection->MessageTimeout, "2s");
  ASSERT_EQ(g.Services.size(), 3u);
  EXPECT_EQ(g.Services[0].Name, "pay");
  EXPECT_EQ(g.Services[0].namespace_name, "ns");
  EXPECT_EQ(g.Services[0].Partition, "p");
  ASSERT_TRUE(g.Services[0].Credential);
  EXPECT_EQ(g.Services[0].Credential->Mode, "inject");
  EXPECT_EQ(g.Services[0].Credential->BindingID, "b1");
  EXPECT_EQ(g.Services[1].Name, "web");
  EXPECT_FALSE(g.Services[1].Credential);
  EXPECT_EQ(g.Services[2].Name, "");  // a null element is an empty service
}

TEST(DecodeGatewayExport, KeysMatchWithoutCase) {
  const gatewayExport g = decoded(
      R"({"kind":"k","credentialinjection":{"udspath":"/s","MESSAGETIMEOUT":"1s"},)"
      R"("services":[{"nAmE":"n","credential":{"mode":"none","bindingid":"x"}}]})");
  EXPECT_EQ(g.Kind, "k");
  ASSERT_TRUE(g.CredentialInjection);
  EXPECT_EQ(g.CredentialInjection->UDSPath, "/s");
  EXPECT_EQ(g.CredentialInjection->MessageTimeout, "1s");
  ASSERT_EQ(g.Services.size(), 1u);
  EXPECT_EQ(g.Services[0].Name, "n");
  EXPECT_EQ(g.Services[0].Credential->BindingID, "x");
}

TEST(DecodeGatewayExport, LaterDuplicateWinsAndNullRules) {
  EXPECT_EQ(decoded(R"({"Kind":"a","kind":"b"})").Kind, "b");
  EXPECT_EQ(decoded(R"({"kind":"a","Kind":"b"})").Kind, "b");
  EXPECT_EQ(decoded(R"({"Kind":"a","Kind":null})").Kind, "a");  // null leaves a string
  EXPECT_EQ(decoded(R"({"Kind":null})").Kind, "");
  EXPECT_FALSE(decoded(R"({"CredentialInjection":{"UDSPath":"/a"},"CredentialInjection":null})")
                   .CredentialInjection);
  const gatewayExport replaced =
      decoded(R"({"CredentialInjection":{"UDSPath":"/a"},"CredentialInjection":{}})");
  ASSERT_TRUE(replaced.CredentialInjection);
  EXPECT_EQ(replaced.CredentialInjection->UDSPath, "");  // replaced whole
  EXPECT_TRUE(decoded(R"({"Services":[{}],"Services":null})").Services.empty());
  EXPECT_EQ(decoded(R"({"Services":[{},{}],"Services":[{}]})").Services.size(), 1u);
  EXPECT_FALSE(decoded(R"({"Services":[{"Credential":{},"Credential":null}]})")
                   .Services[0]
                   .Credential);
  const gatewayExport top_null = decoded(" null \n");
  EXPECT_EQ(top_null.Kind, "");
  EXPECT_FALSE(top_null.CredentialInjection);
  EXPECT_TRUE(top_null.Services.empty());
}

TEST(DecodeGatewayExport, InvalidUTF8InStringsBecomesReplacementCharacters) {
  const gatewayExport g = decoded("{\"Kind\":\"a\xff\xe2\x82z\",\"x\":\"\xc0\"}");
  EXPECT_EQ(g.Kind, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
}

TEST(DecodeGatewayExport, DeepUnknownNestingIsSkipped) {
  const int depth = 200000;
  const std::string text =
      R"({"Kind":"k","Deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(decoded(text).Kind, "k");
}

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
    gatewayExport out;
    out.Kind = "stale";
    Error err = decodeGatewayExport(text, &out);
    ASSERT_TRUE(err) << testing::PrintToString(text);
    EXPECT_EQ(err.text(), "invalid gateway config");
    EXPECT_EQ(out.Kind, "");
  }
}

TEST(DecodeGatewayExport, TrailingWhitespaceAccepted) {
  EXPECT_EQ(decoded("{\"Kind\":\"k\"} \t\r\n  ").Kind, "k");
}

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
    Error err = requireJSONEOF(in);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.rest;
    } else {
      EXPECT_EQ(err.text(), c.want) << c.rest;
    }
  }
}

class ReadGatewayConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gateway-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  std::string dir_;
};

TEST_F(ReadGatewayConfigTest, SizeLimit) {
  const std::string body = R"({"Kind":"terminating-gateway"})";
  const std::string exact = body + std::string(gatewayConfigMaxBytes - body.size(), ' ');
  gatewayExport out;
  ASSERT_FALSE(readGatewayConfig(Write("exact.json", exact), &out));
  EXPECT_EQ(out.Kind, "terminating-gateway");

  Error err = readGatewayConfig(Write("over.json", exact + " "), &out);
  EXPECT_EQ(err.text(), "invalid gateway config");
}

TEST(ReadGatewayConfig, FileReportingTheLargestSizeIsInvalid) {
  HugeFileDir huge;
  if (std::string why = huge.Make("export.json"); !why.empty()) GTEST_SKIP() << why;
  gatewayExport out;
  EXPECT_EQ(readGatewayConfig(huge / "export.json", &out).text(), "invalid gateway config");
}

TEST_F(ReadGatewayConfigTest, OpenAndReadFailures) {
  gatewayExport out;
  const std::string missing = dir_ + "/missing.json";
  EXPECT_EQ(readGatewayConfig(missing, &out).text(),
            "open gateway config: open " + missing + ": no such file or directory");
  EXPECT_EQ(readGatewayConfig(dir_, &out).text(), "invalid gateway config");  // a directory
  EXPECT_EQ(readGatewayConfig(Write("two.json", "{}\n{}\n"), &out).text(),
            "invalid gateway config");
}

}  // namespace
}  // namespace morv::checkconfig
