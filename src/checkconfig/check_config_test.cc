#include "checkconfig/check_config.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands.h"

namespace morv::checkconfig {
namespace {

constexpr const char* kSocket = "/run/morv/ext_proc.sock";
constexpr const char* kSecret = "tok-SECRET-4f1c";

// A processor configuration with two bindings over a private credential root,
// and a gateway export that agrees with it.
class CheckConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/check-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/creds";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    config_ = Write("config.json",
                    R"({"schema_version":1,"credential_root":")" + root_ + R"(","bindings":[)" +
                        Binding("pay", "payments", "") + "," + Binding("bill", "billing", "ops") +
                        "]}");
    gateway_ = WriteGateway(kSocket, "terminating-gateway",
                            Service("payments", "default", "pay") + "," +
                                Service("billing", "ops", "bill") + "," +
                                R"({"Name":"web","Credential":{"Mode":"none"}})");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    for (const std::string& line : lines_) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    }
  }

  static std::string Binding(const std::string& id, const std::string& service,
                             const std::string& ns) {
    return R"({"id":")" + id + R"(","service":")" + service + R"(","namespace":")" + ns +
           R"(","partition":"","file":")" + id +
           R"(.json","header_name":"authorization","header_scheme":"Bearer"})";
  }
  static std::string Service(const std::string& name, const std::string& ns,
                             const std::string& id) {
    return R"({"Name":")" + name + R"(","Namespace":")" + ns +
           R"(","Credential":{"Mode":"inject","BindingID":")" + id + R"("}})";
  }

  std::string Write(const std::string& name, const std::string& data, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string WriteGateway(const std::string& socket, const std::string& kind,
                           const std::string& services) {
    // A new file each time, so that a table can hold several.
    return Write("gateway-" + std::to_string(++gateways_) + ".json", R"({"Kind":")" + kind +
                                     R"(","CredentialInjection":{"UDSPath":")" + socket +
                                     R"(","MessageTimeout":"500ms"},"Services":[)" + services +
                                     "]}");
  }
  void PutEnvelopes() {
    for (const char* id : {"pay", "bill"}) {
      Write(std::string("creds/") + id + ".json",
            R"({"schema_version":1,"kv_version":1,"value":")" + std::string(kSecret) +
                R"(","rotation_deadline":"2999-01-01T00:00:00Z","expires_at":""})");
    }
  }

  Error Check(const std::string& socket = kSocket) {
    return checkConfig(config_, gateway_, socket, logger_);
  }

  std::string dir_, root_, config_, gateway_;
  int gateways_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
  Logger logger_{LogFormat::kJson, kLevelInfo, [this](std::string_view line) {
                   std::lock_guard lock(mu_);
                   lines_.emplace_back(line);
                 }};
};

TEST_F(CheckConfigTest, AgreeingFilesPassQuietly) {
  PutEnvelopes();
  Error err = Check();
  EXPECT_FALSE(err) << err.text();
  for (const std::string& line : lines_) {
    EXPECT_EQ(line.find("credential_check"), std::string::npos) << line;
  }
}

TEST_F(CheckConfigTest, UnloadableCredentialsAreOnlyReported) {
  Error err = Check();  // no envelope written
  EXPECT_FALSE(err) << err.text();
  int warnings = 0;
  for (const std::string& line : lines_) {
    if (line.find(R"("msg":"credential_check")") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("outcome":"bindings_unusable","error":")"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(CheckConfigTest, RelativeSocketFailsBeforeAnyFileIsRead) {
  config_ = dir_ + "/missing.json";
  EXPECT_EQ(Check("run/p.sock").text(), "processor uds path must be absolute");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(CheckConfigTest, StoreErrorsPassUnchanged) {
  const std::string good_config = config_;
  config_ = dir_ + "/missing.json";
  EXPECT_EQ(Check().text(), "open config: open " + config_ + ": no such file or directory");

  config_ = Write("bad.json", "{}");
  EXPECT_EQ(Check().text(), "parse config: credential binding error: invalid configuration");

  config_ = good_config;
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);  // writable by others, not sticky
  Error err = Check();
  EXPECT_TRUE(err.Is(ErrUnavailable)) << err.text();
}

TEST_F(CheckConfigTest, GatewayFaults) {
  PutEnvelopes();
  const std::string services = Service("payments", "", "pay") + "," + Service("billing", "ops", "bill");
  struct Case {
    const char* name;
    std::string gateway;
    std::string want;
  };
  const std::string missing = dir_ + "/missing-gateway.json";
  const Case cases[] = {
      {"missing_file", missing,
       "open gateway config: open " + missing + ": no such file or directory"},
      {"trailing_object", Write("g1.json", "{}\n{}"), "invalid gateway config"},
      {"no_injection", Write("g2.json", R"({"Kind":"ingress-gateway"})"),
       "gateway credential injection UDS path does not match processor socket"},
      {"other_socket", WriteGateway("/run/other.sock", "terminating-gateway", services),
       "gateway credential injection UDS path does not match processor socket"},
      {"kind", WriteGateway(kSocket, "ingress-gateway", services),
       "gateway credential injection is not enabled"},
      {"invalid_export", WriteGateway(kSocket, "terminating-gateway", R"({"Name":"x"})"),
       "gateway service credential mode is missing"},
      {"fewer_bindings", WriteGateway(kSocket, "terminating-gateway", Service("payments", "", "pay")),
       "gateway bindings do not match processor bindings"},
      {"other_namespace",
       WriteGateway(kSocket, "terminating-gateway",
                    Service("payments", "", "pay") + "," + Service("billing", "", "bill")),
       "gateway bindings do not match processor bindings"},
  };
  for (const Case& c : cases) {
    gateway_ = c.gateway;
    EXPECT_EQ(Check().text(), c.want) << c.name;
  }
}

// The command front: flags and their order of checks.
TEST_F(CheckConfigTest, CommandFlags) {
  PutEnvelopes();
  std::string stderr_text;
  const cli::Output sink = [&](std::string_view bytes) {
    stderr_text.append(bytes);
    return Error{};
  };
  const auto run = [&](std::vector<std::string> args) {
    stderr_text.clear();
    return cli::runCheckConfig(args, sink);
  };
  const std::string required = "-config-file, -gateway-config-file, and -uds-path are required";
  EXPECT_EQ(run({}).text(), required);
  EXPECT_EQ(run({"-config-file", config_, "-uds-path", kSocket}).text(), required);
  EXPECT_EQ(run({"-config-file", config_, "-gateway-config-file", gateway_, "-uds-path", kSocket,
                 "extra"})
                .text(),
            "unexpected argument \"extra\"");
  EXPECT_EQ(run({"-config-file", config_, "-gateway-config-file", gateway_, "-uds-path", "rel"})
                .text(),
            "processor uds path must be absolute");

  EXPECT_TRUE(run({"-log-level", "debug"}));
  EXPECT_NE(stderr_text.find("Usage of check-config:"), std::string::npos) << stderr_text;

  EXPECT_FALSE(
      run({"-config-file", config_, "-gateway-config-file", gateway_, "-uds-path", kSocket}));
  EXPECT_EQ(stderr_text.find("credential_check"), std::string::npos) << stderr_text;
  ASSERT_EQ(remove((root_ + "/pay.json").c_str()), 0);
  EXPECT_FALSE(
      run({"--uds-path=" + std::string(kSocket), "-config-file", config_, "-gateway-config-file",
           gateway_}));
  EXPECT_NE(stderr_text.find(R"("level":"WARN","msg":"credential_check","outcome":"bindings_unusable")"),
            std::string::npos)
      << stderr_text;
}

}  // namespace
}  // namespace morv::checkconfig
