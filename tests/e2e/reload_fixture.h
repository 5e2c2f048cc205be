// A processor whose configuration the test rewrites and reloads: the
// configuration path is a link into a directory of its own, so that only a
// SIGHUP (not the watch of the path's directory) starts a reload, and each
// reload the test asks for is exactly one config_reload line.
#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "processor_fixture.h"

namespace morv::e2e {

// A binding as the configuration names it: its ID (service "svc-<id>") and
// its envelope file.
struct Named {
  std::string id;
  std::string file;
};

inline std::string ConfigOf(const std::string& root, const std::vector<Named>& bindings) {
  std::string json = R"({"schema_version":1,"credential_root":")" + root + R"(","bindings":[)";
  for (size_t i = 0; i < bindings.size(); ++i) {
    json += std::string(i > 0 ? "," : "") + R"({"id":")" + bindings[i].id + R"(","service":"svc-)" +
            bindings[i].id + R"(","namespace":"default","partition":"default","file":")" +
            bindings[i].file + R"(","header_name":"authorization","header_scheme":"Bearer"})";
  }
  return json + "]}";
}

class ReloadFixture : public ProcessorFixture {
 protected:
  void SetUp() override {
    ProcessorFixture::SetUp();
    std::filesystem::create_directory(dir_ / "real");
    real_config_ = dir_ / "real/config.json";
    WriteConfig("{}");
    std::filesystem::create_symlink(real_config_, dir_ / "config.json");
  }

  // Replaces the configuration the link names (a rename onto it).
  void WriteConfig(const std::string& text) {
    WriteFile(real_config_ + ".tmp", text, 0644);
    std::filesystem::rename(real_config_ + ".tmp", real_config_);
  }
  // An envelope "<value>" at version 1, deadline an hour away.
  void Envelope(const std::string& file, const std::string& value) {
    WriteFile(root_ + "/" + file, EnvelopeJson(1, value));
  }

  // Sends SIGHUP and waits for the config_reload line that answers it, which
  // begins with `line` (after "outcome":").
  bool Reload(Child& child, const std::string& line) {
    child.Signal(SIGHUP);
    return child.WaitForStderrAfter(R"("msg":"config_reload","outcome":")" + line, &log_at_,
                                    std::chrono::seconds(20));
  }

  std::string real_config_;
  size_t log_at_ = 0;  // how far the test has read the log
};

}  // namespace morv::e2e
