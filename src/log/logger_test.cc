/*
 * Checks the exact bytes of both line formats, the level texts, and how lines reach the sink with
 * and without a batch. Where whole lines are compared, a fixed time source makes the output
 * predictable; tests on the system clock look at fragments, sizes or counts. The capturing sink
 * stores one entry per call, so its size counts sink calls, not records, and that difference is
 * what the batch tests measure.
 */
#include "log/logger.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morv::log {
namespace {

constexpr int64_t kNoon = 1709294400;  // 2024-03-01T12:00:00Z

// The sink holds a pointer to this object, so a Capture must outlive its logger and stay in place.
// It copies the line because the view is good for the length of the call alone. It has no lock of
// its own.
struct Capture {
  std::vector<std::string> lines;
  Logger::Sink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

Logger::TimeSource FixedNow(base::Instant at, int32_t offset) {
  return [=] { return Logger::Now{at, offset}; };
}

TEST(JsonLogger, LineFormat) {
  Capture out;
  Logger log(LogFormat::kJson, kLevelInfo, out.sink(), FixedNow({kNoon, 0}, 0));
  // Covers the string, 64-bit, boolean and 32-bit constructors; numbers and booleans must come out
  // without quotes.
  log.Info(
      "credential_reload",
      {{"binding_id", "b1"}, {"kv_version", int64_t{7}}, {"usable", true}, {"n", int32_t{-3}}});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            R"({"time":"2024-03-01T12:00:00Z","level":"INFO","msg":"credential_reload",)"
            R"("binding_id":"b1","kv_version":7,"usable":true,"n":-3})"
            "\n");
}

TEST(JsonLogger, TimeInLocalZoneWithTrimmedFraction) {
  // The offset both shifts the clock and sets the suffix: noon UTC with 7200 reads 14:00 and
  // +02:00, while zero prints Z. 120'000'000 ns trims to .12, but 1 ns needs all nine digits.
  const struct {
    base::Instant at;
    int32_t offset;
    const char* time;
  } cases[] = {
      {{kNoon, 0}, 0, "2024-03-01T12:00:00Z"},
      {{kNoon, 0}, 7200, "2024-03-01T14:00:00+02:00"},
      {{kNoon, 120'000'000}, 7200, "2024-03-01T14:00:00.12+02:00"},
      {{kNoon, 1}, -3600, "2024-03-01T11:00:00.000000001-01:00"},
  };
  for (const auto& c : cases) {
    Capture out;
    Logger(LogFormat::kJson, kLevelInfo, out.sink(), FixedNow(c.at, c.offset)).Info("m");
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0],
              std::string(R"({"time":")") + c.time + R"(","level":"INFO","msg":"m"})" + "\n");
  }
}

TEST(JsonLogger, EscapesStrings) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"<a>&", R"("<a>&")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz\xc3", R"("a\ufffdz\ufffd")"},
  };
  for (const auto& c : cases) {
    Capture out;
    // The same text serves as message, key and value, so one line checks all three places.
    Logger(LogFormat::kJson, kLevelInfo, out.sink(), FixedNow({kNoon, 0}, 0))
        .Info(c.in, {{c.in, c.in}});
    ASSERT_EQ(out.lines.size(), 1u);
    const std::string s = c.want;
    EXPECT_EQ(out.lines[0], R"({"time":"2024-03-01T12:00:00Z","level":"INFO","msg":)" + s + "," +
                                s + ":" + s + "}\n");
  }
}

TEST(JsonLogger, ThresholdAndLevelNames) {
  Capture out;
  // With the threshold at 2, the record at 1 is dropped and the one at exactly 2 is kept.
  Logger log(LogFormat::kJson, kLevelInfo + 2, out.sink(), FixedNow({kNoon, 0}, 0));
  log.Log(kLevelInfo + 1, "dropped");
  log.Log(kLevelInfo + 2, "a");
  // Level 3 is one below WARN but is named INFO+3, since names count upward.
  log.Log(kLevelWarn - 1, "b");
  log.Error("c");
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_NE(out.lines[0].find(R"("level":"INFO+2")"), std::string::npos);
  EXPECT_NE(out.lines[1].find(R"("level":"INFO+3")"), std::string::npos);
  EXPECT_NE(out.lines[2].find(R"("level":"ERROR")"), std::string::npos);

  EXPECT_EQ(LevelName(kLevelDebug), "DEBUG");
  // Nothing lies below DEBUG to count from, so the offset is negative here.
  EXPECT_EQ(LevelName(-6), "DEBUG-2");
  EXPECT_EQ(LevelName(kLevelWarn + 3), "WARN+3");
  EXPECT_EQ(LevelName(kLevelError + 5), "ERROR+5");
}

TEST(TextLogger, LineFormatAndQuoting) {
  Capture out;
  // The 5 ns must not show in the text time, and the offset of 7200 moves the hour to 14 without
  // printing a zone.
  Logger log(LogFormat::kText, kLevelInfo, out.sink(), FixedNow({kNoon, 5}, 7200));
  log.Log(kLevelDebug, "dropped");
  log.Error("ext_proc stream panic recovered",
            {{"method", "/envoy.service.ext_proc.v3.ExternalProcessor/Process"},
             {"panic", "boom"},
             {"stack", "line 1\nline 2"},
             {"empty", ""},
             {"eq", "a=b"},
             {"quote", "say\"x"},
             {"back\\slash", "c:\\x"},
             {"nbsp",
              "a\xc2\xa0"
              "b"},
             {"bad", "\xff"},
             {"accent", "caf\xc3\xa9"},
             {"code", int64_t{14}},
             {"ok", false}});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            "2024/03/01 14:00:00 ERROR ext_proc stream panic recovered"
            " method=/envoy.service.ext_proc.v3.ExternalProcessor/Process panic=boom"
            " stack=\"line 1\\nline 2\" empty=\"\" eq=\"a=b\" quote=\"say\\\"x\""
            " back\\slash=c:\\x nbsp=\"a\\u00a0b\" bad=\"\\xff\" accent=caf\xc3\xa9"
            " code=14 ok=false\n");
}

TEST(ParseLevel, NamesAndOffsets) {
  // The last two entries overflow the 64-bit sum, 8 plus the largest value and -4 plus the
  // smallest, and must end at the int limits instead of wrapping to the other side.
  const struct {
    const char* text;
    int want;
  } ok[] = {{"debug", kLevelDebug},
            {"INFO", kLevelInfo},
            {"Warn", kLevelWarn},
            {"wArN", kLevelWarn},
            {"error", kLevelError},
            {"WARN-1", 3},
            {"info+2", 2},
            {"ERROR+0", kLevelError},
            {"debug-10", -14},
            {"ERROR+9223372036854775807", INT32_MAX},
            {"DEBUG-9223372036854775808", INT32_MIN}};
  for (const auto& c : ok) {
    // No entry expects 99, so a parse that reported success without writing the level would be
    // caught.
    int level = 99;
    EXPECT_TRUE(ParseLevel(c.text, &level).ok()) << c.text;
    EXPECT_EQ(level, c.want) << c.text;
  }
  // The errors quote the upper-cased text. "info+1-1" is cut at its first sign, so the whole
  // "+1-1" is refused as a number, and the blank in " info" is not trimmed.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"verbose", R"(slog: level string "VERBOSE": unknown name)"},
      {"", R"(slog: level string "": unknown name)"},
      {"info+", R"(slog: level string "INFO+": strconv.Atoi: parsing "+": invalid syntax)"},
      {"warn+x", R"(slog: level string "WARN+X": strconv.Atoi: parsing "+X": invalid syntax)"},
      {"info+1-1",
       R"(slog: level string "INFO+1-1": strconv.Atoi: parsing "+1-1": invalid syntax)"},
      {"info+99999999999999999999",
       R"(slog: level string "INFO+99999999999999999999": strconv.Atoi: parsing "+99999999999999999999": value out of range)"},
      {" info", R"(slog: level string " INFO": unknown name)"},
  };
  for (const auto& c : bad) {
    int level = 99;
    const base::Error err = ParseLevel(c.text, &level);
    EXPECT_EQ(err.text(), c.error) << c.text;
    // A failed parse must leave the caller's value alone.
    EXPECT_EQ(level, 99);
  }
}

TEST(NewLogger, ThresholdFromLevelText) {
  for (const char* level : {"warn", "WARN", "Warn"}) {
    Capture out;
    std::unique_ptr<Logger> log;
    // NewLogger takes no time source, so these lines carry the real time and the test searches for
    // the message alone.
    ASSERT_TRUE(NewLogger(out.sink(), level, &log).ok());
    log->Info("dropped");
    log->Warn("kept");
    ASSERT_EQ(out.lines.size(), 1u) << level;
    EXPECT_NE(out.lines[0].find(R"("msg":"kept")"), std::string::npos);
  }
  Capture out;
  std::unique_ptr<Logger> log;
  // The threshold is 8 here, so a warning at 4 is dropped as well.
  ASSERT_TRUE(NewLogger(out.sink(), "error", &log).ok());
  log->Info("i");
  log->Warn("w");
  EXPECT_TRUE(out.lines.empty());

  const base::Error err = NewLogger(out.sink(), "verbose", &log);
  EXPECT_EQ(err.text(), R"(invalid -log-level: slog: level string "VERBOSE": unknown name)");
}

TEST(Logger, ConcurrentLinesStayWhole) {
  // The sink is deliberately unsynchronised: the logger's own lock must
  // serialise it (TSan reports a race otherwise).
  std::vector<std::string> lines;
  // A plain int is enough: calls that take turns see it go from 0 to 1 and back, while a second
  // call entering during the first could find it at 2.
  int in_sink = 0;
  bool overlapped = false;
  Logger log(LogFormat::kJson, kLevelInfo, [&](std::string_view line) {
    if (++in_sink != 1) overlapped = true;
    lines.emplace_back(line);
    --in_sink;
  });
  {
    // The inner scope ends with the jthread destructors, which join, so the checks below read the
    // results after all writers are done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // `t` is copied because the loop variable changes while the threads run.
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.Info("credential_status", {{"t", int64_t{t}}});
      });
    }
  }
  EXPECT_FALSE(overlapped);
  // 4 threads times 200 records; none of them holds a batch, so each record is its own sink call.
  EXPECT_EQ(lines.size(), 800u);
}

TEST(LogBatch, GathersLinesUntilFlushedAndLeavesOtherThreadsAlone) {
  Capture out;
  Logger log(LogFormat::kJson, kLevelInfo, out.sink(), FixedNow({kNoon, 0}, 0));
  log.Info("before");
  ASSERT_EQ(out.lines.size(), 1u);
  {
    LogBatch batch;
    log.Info("a");
    log.Info("b");
    // Still the single line from before the batch: both records are waiting.
    EXPECT_EQ(out.lines.size(), 1u);
    // Another thread has no batch: its line goes out at once.
    std::jthread([&log] { log.Info("elsewhere"); }).join();
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_NE(out.lines[1].find("elsewhere"), std::string::npos);

    batch.Flush();
    // Two records but one more sink call, since the flush joins them into one string, "a" ahead of
    // "b".
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_NE(out.lines[2].find(R"("msg":"a"})"
                                "\n"
                                R"({"time")"),
              std::string::npos);
    EXPECT_NE(out.lines[2].find(R"("msg":"b"})"
                                "\n"),
              std::string::npos);
    batch.Flush();  // nothing gathered: no empty write
    EXPECT_EQ(out.lines.size(), 3u);
    // Left unflushed on purpose, to be written by the destructor.
    log.Info("c");
  }
  // The end of the batch writes what is left and ends the batching.
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_NE(out.lines[3].find(R"("msg":"c")"), std::string::npos);
  // With no enclosing batch, the thread goes back to having none, and the next record is written
  // directly.
  EXPECT_EQ(LogBatch::Current(), nullptr);
  log.Info("after");
  EXPECT_EQ(out.lines.size(), 5u);
}

TEST(LogBatch, WritesEarlyOnceLarge) {
  Capture out;
  Logger log(LogFormat::kJson, kLevelInfo, out.sink());
  LogBatch batch;
  const std::string big(1000, 'x');
  size_t logged = 0;
  // Runs until the batch writes by itself; nothing here calls Flush.
  while (out.lines.empty()) {
    log.Info("big", {{"v", big}});
    logged += 1;
    // Stops the loop if the early write never comes. Each line is longer than 1000 bytes, so 66
    // lines are sure to pass the 65536 limit, well before this bound.
    ASSERT_LT(logged * big.size(), 2 * LogBatch::kMaxBytes);
  }
  // Strictly greater, because the size is tested after the line that crosses the limit was added.
  EXPECT_GT(out.lines[0].size(), LogBatch::kMaxBytes);
  // One newline per record shows that the crossing line went out with the others and none was held
  // back.
  EXPECT_EQ(std::count(out.lines[0].begin(), out.lines[0].end(), '\n'),
            static_cast<std::ptrdiff_t>(logged));
}

}  // namespace
}  // namespace morv::log
