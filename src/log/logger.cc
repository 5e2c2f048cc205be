#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

#include "base/quote.h"
#include "base/utf8.h"

namespace morv::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether an ASCII byte may stand unescaped inside a JSON string: everything
// but the C0 controls, '"' and '\'.
bool JsonSafe(unsigned char b) { return b >= 0x20 && b != '"' && b != '\\'; }

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (JsonSafe(b)) {
        out += char(b);
      } else {
        out += '\\';
        switch (b) {
          case '"':
          case '\\':
            out += char(b);
            break;
          case '\n':
            out += 'n';
            break;
          case '\r':
            out += 'r';
            break;
          case '\t':
            out += 't';
            break;
          default:
            out += "u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
      }
      ++i;
      continue;
    }
    size_t width = 1;
    const char32_t r = base::DecodeRune(s.substr(i), &width);
    if (r == base::kRuneError && width == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but line terminators to JavaScript readers.
      out += "\\u202";
      out += kHex[r & 0xF];
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

// Whether a text-format key or value must be quoted: empty, or holding a
// blank, '=', a character JSON would escape (other than '\'), white space,
// a non-printable character or invalid UTF-8 (U+FFFD included).
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b == ' ' || b == '=' || !JsonSafe(b))) return true;
      ++i;
      continue;
    }
    size_t width = 1;
    const char32_t r = base::DecodeRune(s.substr(i), &width);
    // Every non-ASCII white-space rune is also non-printable.
    if (r == base::kRuneError || !base::IsPrintRune(r)) return true;
    i += width;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// "YYYY/MM/DD HH:MM:SS " in the zone of the given offset.
void AppendTextTime(std::string& out, const Logger::Now& now) {
  // Reuse the RFC 3339 formatter for the civil fields: "YYYY-MM-DDTHH:MM:SS".
  const std::string rfc =
      base::FormatRFC3339Nano(base::Instant{now.instant.unix_seconds, 0}, now.utc_offset_seconds);
  const size_t t = rfc.find('T');
  std::string date = rfc.substr(0, t);
  for (size_t i = 1; i < date.size(); ++i) {
    if (date[i] == '-') date[i] = '/';
  }
  out += date;
  out += ' ';
  out.append(rfc, t + 1, 8);
  out += ' ';
}

template <typename AppendString>
void AppendValue(std::string& out, const LogAttr& attr, AppendString append_string) {
  if (const auto* s = std::get_if<std::string_view>(&attr.value)) {
    append_string(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&attr.value)) {
    AppendInt(out, *i);
  } else {
    out += std::get<bool>(attr.value) ? "true" : "false";
  }
}

}  // namespace

namespace {
std::atomic<uint64_t> lost_lines{0};
}  // namespace

uint64_t LostLines() { return lost_lines.load(std::memory_order_relaxed); }

void CountLostLines(std::string_view lines) {
  const auto count = std::count(lines.begin(), lines.end(), '\n');
  lost_lines.fetch_add(static_cast<uint64_t>(std::max<ptrdiff_t>(count, 1)),
                       std::memory_order_relaxed);
}

Logger::Sink Logger::FdSink(int fd) {
  return [fd](std::string_view lines) {
    // Lines that cannot be written (a reader gone, a closed descriptor) are
    // dropped and counted; logging never fails its caller.
    while (!lines.empty()) {
      const ssize_t n = ::write(fd, lines.data(), lines.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        CountLostLines(lines);
        return;
      }
      lines.remove_prefix(size_t(n));
    }
  };
}

Logger::Now Logger::SystemNow() {
  const base::Instant now = base::SystemWallNow();
  return Now{now, base::LocalUtcOffsetSeconds(now)};
}

Logger::Logger(LogFormat format, int threshold, Sink sink, TimeSource now)
    : format_(format), threshold_(threshold), sink_(std::move(sink)), now_(std::move(now)) {}

void Logger::Log(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (!Enabled(level)) return;
  const Now now = now_();
  std::string line;
  line.reserve(128);
  if (format_ == LogFormat::kJson) {
    line += "{\"time\":\"";
    line += base::FormatRFC3339Nano(now.instant, now.utc_offset_seconds);
    line += "\",\"level\":";
    AppendJsonString(line, LevelName(level));
    line += ",\"msg\":";
    AppendJsonString(line, msg);
    for (const LogAttr& attr : attrs) {
      line += ',';
      AppendJsonString(line, attr.key);
      line += ':';
      AppendValue(line, attr, AppendJsonString);
    }
    line += "}\n";
  } else {
    AppendTextTime(line, now);
    line += LevelName(level);
    line += ' ';
    line += msg;
    for (const LogAttr& attr : attrs) {
      line += ' ';
      AppendTextString(line, attr.key);
      line += '=';
      AppendValue(line, attr, AppendTextString);
    }
    if (line.back() != '\n') line += '\n';
  }
  if (LogBatch* batch = LogBatch::Current()) {
    batch->Add(*this, line);
    return;
  }
  Write(line);
}

void Logger::Write(std::string_view lines) const {
  base::MutexLock lock(&write_mu_);
  sink_(lines);
}

namespace {
thread_local LogBatch* current_batch = nullptr;
}  // namespace

LogBatch::LogBatch() : previous_(current_batch) { current_batch = this; }

LogBatch::~LogBatch() {
  Flush();
  current_batch = previous_;
}

LogBatch* LogBatch::Current() { return current_batch; }

void LogBatch::Add(const Logger& logger, std::string_view line) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.logger == &logger; });
  if (it == pending_.end()) it = pending_.insert(pending_.end(), Pending{&logger, {}});
  it->lines += line;
  bytes_ += line.size();
  if (bytes_ > kMaxBytes) Flush();
}

void LogBatch::Flush() {
  if (bytes_ == 0) return;
  for (Pending& p : pending_) {
    if (p.lines.empty()) continue;
    p.logger->Write(p.lines);
    p.lines.clear();
  }
  bytes_ = 0;
}

std::string LevelName(int level) {
  const auto name = [](const char* base, int64_t offset) {
    std::string s = base;
    if (offset != 0) {
      if (offset > 0) s += '+';
      AppendInt(s, offset);
    }
    return s;
  };
  if (level < kLevelInfo) return name("DEBUG", int64_t(level) - kLevelDebug);
  if (level < kLevelWarn) return name("INFO", int64_t(level) - kLevelInfo);
  if (level < kLevelError) return name("WARN", int64_t(level) - kLevelWarn);
  return name("ERROR", int64_t(level) - kLevelError);
}

namespace {

std::string AsciiUpper(std::string_view s) {
  std::string up(s);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return up;
}

// A signed decimal integer in the form strconv.Atoi accepts; its error texts
// are the ones the level parser reports.
morv::base::Error ParseOffset(std::string_view text, int64_t* value) {
  const std::string quoted = base::Quote(text);
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return morv::base::Error::New("strconv.Atoi: parsing " + quoted + ": invalid syntax");
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return morv::base::Error::New("strconv.Atoi: parsing " + quoted + ": invalid syntax");
    }
    if (magnitude > (uint64_t{1} << 63) / 10) overflow = true;
    magnitude = magnitude * 10 + uint64_t(c - '0');
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || magnitude > limit) {
    return morv::base::Error::New("strconv.Atoi: parsing " + quoted + ": value out of range");
  }
  *value = neg ? int64_t(0 - magnitude) : int64_t(magnitude);
  return {};
}

}  // namespace

morv::base::Error ParseLevel(std::string_view raw, int* level) {
  const std::string text = AsciiUpper(raw);
  const auto fail = [&](const morv::base::Error& cause) {
    return cause.Prefixed("slog: level string " + base::Quote(text));
  };
  std::string_view name = text;
  int64_t offset = 0;
  if (const size_t sign = name.find_first_of("+-"); sign != std::string_view::npos) {
    if (morv::base::Error err = ParseOffset(name.substr(sign), &offset)) return fail(err);
    name = name.substr(0, sign);
  }
  int64_t base;
  if (name == "DEBUG") {
    base = kLevelDebug;
  } else if (name == "INFO") {
    base = kLevelInfo;
  } else if (name == "WARN") {
    base = kLevelWarn;
  } else if (name == "ERROR") {
    base = kLevelError;
  } else {
    return fail(morv::base::Error::New("unknown name"));
  }
  // Saturate rather than wrap, so that a huge offset never turns a high
  // threshold into a low one.
  int64_t sum;
  if (__builtin_add_overflow(base, offset, &sum)) sum = offset < 0 ? INT64_MIN : INT64_MAX;
  if (sum > INT_MAX) sum = INT_MAX;
  if (sum < INT_MIN) sum = INT_MIN;
  *level = int(sum);
  return {};
}

morv::base::Error NewLogger(Logger::Sink output, std::string_view level,
                            std::unique_ptr<Logger>* out) {
  int threshold = kLevelInfo;
  if (morv::base::Error err = ParseLevel(level, &threshold)) {
    return err.Prefixed("invalid -log-level");
  }
  *out = std::make_unique<Logger>(LogFormat::kJson, threshold, std::move(output));
  return {};
}

const Logger& DefaultLogger() {
  static const Logger kLogger(LogFormat::kText, kLevelInfo, Logger::FdSink(STDERR_FILENO));
  return kLogger;
}

}  // namespace morv::log
