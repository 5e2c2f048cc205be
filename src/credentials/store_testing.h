// Fixtures for the credential store's tests and benchmarks: a logger that
// captures its lines, and file, envelope and configuration builders (the
// clock, temporary directories and envelope text come from testkit/).
// The log capture is thread-safe; the rest is for the test's own thread.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "config/config.h"
#include "log/logger.h"
#include "testkit/envelope_text.h"
#include "testkit/fake_clock.h"
#include "testkit/temp_dir.h"

namespace morv::credentials::testing {

using testkit::EnvelopeJson;
using testkit::FakeClock;
using testkit::kStart;
using testkit::TempDir;

// Part of every test credential value; must never appear in a log line or
// an error text.
inline constexpr std::string_view kSecretMarker = "Zq9Xsecret";

// A JSON logger (threshold DEBUG) whose lines are kept in memory.
class LogCapture {
 public:
  LogCapture()
      : logger_(
            log::LogFormat::kJson, log::kLevelDebug,
            // A batch hands over several lines at once.
            [this](std::string_view lines) {
              base::MutexLock lock(&mu_);
              for (size_t end; (end = lines.find('\n')) != std::string_view::npos;) {
                lines_.emplace_back(lines.substr(0, end + 1));
                lines.remove_prefix(end + 1);
              }
            },
            [] {
              return log::Logger::Now{kStart, 0};
            }) {}

  const log::Logger* logger() const { return &logger_; }

  std::vector<std::string> Lines() const {
    base::MutexLock lock(&mu_);
    return lines_;
  }
  // Each line without its time, braces and newline, e.g.
  // "level":"INFO","msg":"credential_root","outcome":"reopened"
  // so that tests compare level, message and attributes in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const std::string& line : Lines()) {
      const size_t start = line.find("\"level\"");
      events.push_back(line.substr(start, line.size() - start - 2));
    }
    return events;
  }
  void Clear() {
    base::MutexLock lock(&mu_);
    lines_.clear();
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  log::Logger logger_;
};

// Writes content to path through a temporary name and a rename, as a
// rotation agent does, and gives it the mode.
inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(temporary.c_str(), mode);
  std::filesystem::rename(temporary, path);
}

// RFC 3339 text of kStart + offset.
inline std::string At(base::Duration offset) {
  return base::FormatRFC3339Nano(base::Add(kStart, offset));
}

// A distinctive credential value for a binding and version.
inline std::string SecretFor(std::string_view id, int64_t kv_version) {
  return std::string(id) + "-" + std::string(kSecretMarker) + "-" + std::to_string(kv_version);
}

// A binding for service <id>-svc in the default namespace and partition,
// injected as "authorization: Bearer <value>", read from <id>.json.
inline config::Binding BindingFor(std::string_view id) {
  config::Binding b;
  b.id = std::string(id);
  b.identity = config::Identity{std::string(id) + "-svc", "default", "default"};
  b.file = std::string(id) + ".json";
  b.header_name = "authorization";
  b.header_scheme = "Bearer";
  return b;
}

inline config::Config ConfigFor(const std::string& root, std::vector<config::Binding> bindings) {
  config::Config cfg;
  cfg.schema_version = 1;
  cfg.credential_root = root;
  cfg.bindings = std::move(bindings);
  return cfg;
}

// The configuration as its file holds it.
inline std::string ConfigJson(const config::Config& cfg) {
  std::string text =
      R"({"schema_version":1,"credential_root":")" + cfg.credential_root + R"(","bindings":[)";
  for (size_t i = 0; i < cfg.bindings.size(); ++i) {
    const config::Binding& b = cfg.bindings[i];
    text += std::string(i == 0 ? "" : ",") + R"({"id":")" + b.id + R"(","service":")" +
            b.identity.service + R"(","namespace":")" + b.identity.namespace_name +
            R"(","partition":")" + b.identity.partition + R"(","file":")" + b.file +
            R"(","header_name":")" + b.header_name + R"(","header_scheme":")" + b.header_scheme +
            R"("})";
  }
  return text + "]}";
}

}  // namespace morv::credentials::testing
