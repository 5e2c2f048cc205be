// The check-config test fixture: a processor configuration with two bindings
// over a private credential root, a gateway export that agrees with it, and a
// logger that keeps every line it writes (each checked for the credential
// value at tear-down). Shared by the check's own tests and the command's.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "checkconfig/check_config.h"
#include "testkit/temp_dir.h"

namespace morv::checkconfig::testing {

constexpr const char* kSocket = "/run/morv/ext_proc.sock";
// Written into the envelopes as the credential value, and distinctive enough that finding it in a
// log line means a leak.
constexpr const char* kSecret = "tok-SECRET-4f1c";

// A test changes the outcome by reassigning config_ or gateway_ before Check, which reads both at
// the time of the call.
class CheckConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must exist before PutEnvelopes, which writes into creds/ without creating it.
    root_ = dir_ / "creds";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    config_ = Write("config.json", R"({"schema_version":1,"credential_root":")" + root_ +
                                       R"(","bindings":[)" + Binding("pay", "payments", "") + "," +
                                       Binding("bill", "billing", "ops") + "]}");
    // The payments namespace is "default" here and empty in the processor configuration, so
    // agreement relies on the two being treated alike. The web service has mode none and must not
    // count as a binding.
    gateway_ = WriteGateway(kSocket, "terminating-gateway",
                            Service("payments", "default", "pay") + "," +
                                Service("billing", "ops", "bill") + "," +
                                R"({"Name":"web","Credential":{"Mode":"none"}})");
  }
  // A derived fixture that overrides this must call it, or its log lines go unchecked.
  void TearDown() override {
    for (const std::string& line : Lines()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    }
  }

  // The file name is the id plus .json, the same name PutEnvelopes writes. Arguments are pasted in
  // unescaped, so they must not hold quotes or backslashes.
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
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << data;
    // Set explicitly because the mode of a newly created file depends on the process umask.
    chmod(path.c_str(), mode);
    return path;
  }
  // The services argument is the inside of a JSON array, already joined with commas. SetUp takes
  // gateway-1.json, so a test's first call writes gateway-2.json.
  std::string WriteGateway(const std::string& socket, const std::string& kind,
                           const std::string& services) {
    // A new file each time, so that a table can hold several.
    return Write("gateway-" + std::to_string(++gateways_) + ".json",
                 R"({"Kind":")" + kind + R"(","CredentialInjection":{"UDSPath":")" + socket +
                     R"(","MessageTimeout":"500ms"},"Services":[)" + services + "]}");
  }
  // Kept out of SetUp so that a test can run with no loadable credentials. Call it before Check to
  // avoid the warning.
  void PutEnvelopes() {
    for (const char* id : {"pay", "bill"}) {
      Write(std::string("creds/") + id + ".json",
            R"({"schema_version":1,"kv_version":1,"value":")" + std::string(kSecret) +
                R"(","rotation_deadline":"2999-01-01T00:00:00Z","expires_at":""})");
    }
  }

  base::Error Check(const std::string& socket = kSocket) {
    return CheckConfig(config_, gateway_, socket, logger_);
  }
  // The lines logged so far.
  std::vector<std::string> Lines() {
    // Returns a copy, so callers iterate without holding the lock.
    base::MutexLock lock(&mu_);
    return lines_;
  }

  testkit::TempDir dir_;
  std::string root_, config_, gateway_;
  int gateways_ = 0;
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  // Declared after mu_ and lines_, which its sink uses, so it is destroyed before them. The sink
  // stores a copy because the view need not outlive the call.
  log::Logger logger_{log::LogFormat::kJson, log::kLevelInfo, [this](std::string_view line) {
                        base::MutexLock lock(&mu_);
                        lines_.emplace_back(line);
                      }};
};

}  // namespace morv::checkconfig::testing
