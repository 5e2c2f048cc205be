#include "config/config_file.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/huge_file_testing.h"
#include "testkit/temp_dir.h"

namespace morv::config {
namespace {

TEST(ReadProcessorConfig, OpenAndParseErrors) {
  const testkit::TempDir temp;
  const std::string& dir = temp.path();
  Config cfg;
  EXPECT_EQ(ReadProcessorConfig(dir + "/missing.json", &cfg).text(),
            "open config: open " + dir + "/missing.json: no such file or directory");

  std::ofstream(dir + "/bad.json") << "{}";
  base::Error err = ReadProcessorConfig(dir + "/bad.json", &cfg);
  EXPECT_EQ(err.text(), "parse config: credential binding error: invalid configuration");
  EXPECT_TRUE(err.Is(kErrBinding));

  std::ofstream(dir + "/good.json")
      << R"({"schema_version":1,"credential_root":"/c","bindings":[{"id":"b1","service":"pay",)"
         R"("namespace":"","partition":"","file":"f","header_name":"x-api-key","header_scheme":""}]})";
  ASSERT_FALSE(ReadProcessorConfig(dir + "/good.json", &cfg));
  EXPECT_EQ(cfg.bindings.at(0).identity.namespace_name, "default");
}

TEST(ReadProcessorConfig, FileReportingTheLargestSizeIsInvalid) {
  base::HugeFileDir huge;
  if (std::string why = huge.Make("config.json"); !why.empty()) GTEST_SKIP() << why;
  Config cfg;
  EXPECT_EQ(ReadProcessorConfig(huge / "config.json", &cfg).text(),
            "parse config: credential binding error: invalid configuration: is larger than the "
            "67108864-byte limit (9223372036854775807 bytes)");
}

}  // namespace
}  // namespace morv::config
