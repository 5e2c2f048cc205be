// Fixtures for the credential store's tests and benchmarks: a settable
// clock that can also hold a reload pass, a logger that captures its lines, a temporary credential
// root, and envelope and configuration builders. Thread-safe where the store's own threads use them
// (clock, log capture).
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

#include "base/clock.h"
#include "base/mutex.h"
#include "config/config.h"
#include "log/logger.h"

namespace morv::credentials::testing {

// 2030-01-01T00:00:00Z, the fake clock's starting wall time.
inline constexpr base::Instant kStart{1893456000, 0};

// Part of every test credential value; must never appear in a log line or
// an error text.
inline constexpr std::string_view kSecretMarker = "Zq9Xsecret";

class FakeClock final : public base::Clock {
 public:
  base::Instant WallNow() const override {
    base::MutexLock lock(&mu_);
    if (hold_) {
      hold_ = false;
      held_ = true;
      changed_.SignalAll();
      while (held_) changed_.Wait(&mu_);
    }
    return wall_;
  }
  base::Duration MonotonicNow() const override {
    base::MutexLock lock(&mu_);
    return monotonic_;
  }
  void SetWall(base::Instant wall) {
    base::MutexLock lock(&mu_);
    wall_ = wall;
  }
  void SetMonotonic(base::Duration monotonic) {
    base::MutexLock lock(&mu_);
    monotonic_ = monotonic;
  }
  // Moves both clocks forward together, as time passing does.
  void Advance(base::Duration d) {
    base::MutexLock lock(&mu_);
    wall_ = base::Add(wall_, d);
    monotonic_ += d;
  }

  // The next WallNow call waits inside the clock until Release. A reload
  // pass reads the wall clock for each binding, after reading its file, so
  // this holds the next pass at its first binding.
  void HoldNextWallRead() {
    base::MutexLock lock(&mu_);
    hold_ = true;
  }
  // Waits (at most five seconds) until a WallNow call is held.
  bool WaitHeld() {
    base::MutexLock lock(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!held_) {
      if (!changed_.WaitUntil(&mu_, deadline)) break;
    }
    return held_;
  }
  void Release() {
    base::MutexLock lock(&mu_);
    hold_ = held_ = false;
    changed_.SignalAll();
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  mutable bool hold_ GUARDED_BY(mu_) = false;
  mutable bool held_ GUARDED_BY(mu_) = false;
  base::Instant wall_ GUARDED_BY(mu_) = kStart;
  base::Duration monotonic_ GUARDED_BY(mu_) = 0;
};

// A JSON logger (threshold DEBUG) whose lines are kept in memory.
class LogCapture {
 public:
  LogCapture()
      : logger_(
            log::LogFormat::kJson, log::kLevelDebug,
            [this](std::string_view line) {
              base::MutexLock lock(&mu_);
              lines_.emplace_back(line);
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

// A fresh directory (mode 0700) under the temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morv-cred-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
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

inline std::string EnvelopeJson(int64_t kv_version, std::string_view value,
                                std::string_view deadline, std::string_view expiry = "") {
  return R"({"schema_version":1,"kv_version":)" + std::to_string(kv_version) + R"(,"value":")" +
         std::string(value) + R"(","rotation_deadline":")" + std::string(deadline) +
         R"(","expires_at":")" + std::string(expiry) + R"("})";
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

}  // namespace morv::credentials::testing
