// Structured logger: one record per line, formatted whole and written with a
// single write under the logger's own lock, so concurrent lines never mix.
//
// Two line formats:
//  - Json: {"time":...,"level":...,"msg":...,<attributes in order>}; time in
//    local RFC 3339 with trimmed nanoseconds; level names DEBUG/INFO/WARN/ERROR
//    with a signed offset for levels in between (INFO+2, WARN-1).
//  - Text (the process default logger): "YYYY/MM/DD HH:MM:SS LEVEL msg k=v ...",
//    values quoted (Go %q style) when empty or holding a blank, '=', '"',
//    a control or non-printable character, or invalid UTF-8.
// Records below the threshold are dropped. Thread-safe.
//
// A thread that holds a LogBatch hands its lines over in batches instead: a
// serving loop writes the lines of one pass with one write rather than one
// write per request.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace morv::log {

inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;

// One attribute. Strings, integers and booleans; durations are logged as
// integer nanoseconds, errors as their text (pass error.text()).
struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  LogAttr(std::string_view k, int64_t v) : key(k), value(v) {}
  LogAttr(std::string_view k, int32_t v) : key(k), value(int64_t{v}) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v) {}

  std::string_view key;
  std::variant<std::string_view, int64_t, bool> value;
};

enum class LogFormat { kJson, kText };

class Logger {
 public:
  // Receives one complete line, newline included.
  using Sink = std::function<void(std::string_view line)>;
  // The instant a record is made and the local zone's UTC offset at it.
  struct Now {
    base::Instant instant;
    int32_t utc_offset_seconds;
  };
  using TimeSource = std::function<Now()>;

  // Writes to a file descriptor (one write(2) per line, or per batch); a
  // write that fails drops its lines and counts them (LostLines).
  static Sink FdSink(int fd);
  static Now SystemNow();

  Logger(LogFormat format, int threshold, Sink sink, TimeSource now = SystemNow);

  bool Enabled(int level) const { return level >= threshold_; }
  void Log(int level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(kLevelInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(kLevelWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(kLevelError, msg, attrs);
  }

 private:
  friend class LogBatch;
  void Write(std::string_view lines) const EXCLUDES(write_mu_);

  LogFormat format_;
  int threshold_;
  // Called only under write_mu_, so that concurrent lines never mix.
  Sink sink_ GUARDED_BY(write_mu_);
  TimeSource now_;
  mutable base::Mutex write_mu_;
};

// While a LogBatch lives, the lines its thread logs are gathered and handed
// to each logger's sink together, in order: at Flush, once they pass
// kMaxBytes, and when the batch ends. The holder flushes before anything
// that must not overtake the lines (a serving loop: before it sends the
// answers the lines describe). One per thread at a time; not shared.
class LogBatch {
 public:
  static constexpr size_t kMaxBytes = 64 * 1024;

  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  void Flush();
  // The batch of the calling thread, or null.
  static LogBatch* Current();

 private:
  friend class Logger;
  void Add(const Logger& logger, std::string_view line);

  struct Pending {
    const Logger* logger;
    std::string lines;
  };
  std::vector<Pending> pending_;  // one entry per logger seen
  size_t bytes_ = 0;
  LogBatch* previous_;
};

// The lines the process's sinks dropped because the write failed (standard
// error whose reader went away, say): FdSink counts its own, another sink
// counts with CountLostLines. Any thread.
uint64_t LostLines();
void CountLostLines(std::string_view lines);

// The level name of a level: "INFO", "WARN-1", "INFO+2".
std::string LevelName(int level);
// Parses a -log-level text (any letter case, optional signed offset).
// On failure the error's text names the upper-cased value.
morv::base::Error ParseLevel(std::string_view text, int* level);

// The JSON logger of the commands: "invalid -log-level: <error>" on a bad level.
morv::base::Error NewLogger(Logger::Sink output, std::string_view level,
                            std::unique_ptr<Logger>* out);

// The process-wide default text logger on standard error, threshold INFO.
const Logger& DefaultLogger();

}  // namespace morv::log
