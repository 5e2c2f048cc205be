#include "transport/grpc_wire.h"

#include <vector>

#include <gtest/gtest.h>

namespace morv::transport {
namespace {

std::string Framed(std::string_view payload) {
  std::string out;
  AppendMessage(out, payload);
  return out;
}

struct Collected {
  std::vector<std::string> messages;
  Status status;
};

// Feeds `wire` in pieces of `chunk` bytes.
Collected FeedInChunks(MessageReader& reader, const std::string& wire, size_t chunk) {
  Collected c;
  for (size_t at = 0; at < wire.size() && c.status.ok(); at += chunk) {
    c.status = reader.Feed(std::string_view(wire).substr(at, chunk), [&](std::string_view m) {
      c.messages.emplace_back(m);
      return true;
    });
  }
  return c;
}

TEST(MessageReaderTest, ReassemblesWhateverTheFrameBoundaries) {
  const std::string two = Framed("hello") + Framed("") + Framed(std::string(70000, 'x'));
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{6}, size_t{4096}, two.size()}) {
    MessageReader reader;
    Collected c = FeedInChunks(reader, two, chunk);
    ASSERT_TRUE(c.status.ok()) << chunk;
    ASSERT_EQ(c.messages.size(), 3u) << chunk;
    EXPECT_EQ(c.messages[0], "hello");
    EXPECT_EQ(c.messages[1], "");
    EXPECT_EQ(c.messages[2], std::string(70000, 'x'));
    EXPECT_FALSE(reader.partial());
  }
}

TEST(MessageReaderTest, ReportsAMessageCutShort) {
  MessageReader reader;
  std::string wire = Framed("hello");
  Collected c = FeedInChunks(reader, wire.substr(0, 7), 3);
  EXPECT_TRUE(c.status.ok());
  EXPECT_TRUE(c.messages.empty());
  EXPECT_TRUE(reader.partial());
}

TEST(MessageReaderTest, StopsWhenTheCallbackSaysSo) {
  MessageReader reader;
  int seen = 0;
  Status s = reader.Feed(Framed("a") + Framed("b"), [&](std::string_view) {
    ++seen;
    return false;
  });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(seen, 1);
}

TEST(MessageReaderTest, RefusesOversizedAndCompressedMessages) {
  struct Case {
    std::string wire;
    StatusCode code;
    std::string message;
  };
  const std::string limit_prefix = {0, 0, 0, 0, 16};
  const Case cases[] = {
      {std::string{0, 0, 0, 0, 17}, StatusCode::kResourceExhausted,
       "grpc: received message larger than max (17 vs. 16)"},
      {std::string{1, 0, 0, 0, 1} + "x", StatusCode::kInternal,
       "grpc: compressed flag set with identity or empty encoding"},
      {std::string{2, 0, 0, 0, 1} + "x", StatusCode::kInternal,
       "grpc: received unexpected payload format 2"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, c.wire.size()}) {
      MessageReader reader(16);
      Collected got = FeedInChunks(reader, c.wire, chunk);
      EXPECT_EQ(got.status.code, c.code);
      EXPECT_EQ(got.status.message, c.message);
      EXPECT_TRUE(got.messages.empty());
    }
  }
  // Exactly the limit is accepted.
  MessageReader reader(16);
  Collected at_limit = FeedInChunks(reader, limit_prefix + std::string(16, 'y'), 3);
  EXPECT_TRUE(at_limit.status.ok());
  EXPECT_EQ(at_limit.messages.size(), 1u);
}

TEST(GrpcWireTest, PercentEncodesAllButPrintableAscii) {
  EXPECT_EQ(PercentEncode("plain text: ok"), "plain text: ok");
  EXPECT_EQ(PercentEncode("100%"), "100%25");
  EXPECT_EQ(PercentEncode("a\nb\x7f"), "a%0Ab%7F");
  EXPECT_EQ(PercentEncode("b\xc3\xa4"), "b%C3%A4");
}

TEST(GrpcWireTest, PercentDecodesWhatIsEncodedAndKeepsStrayPercents) {
  for (const std::string text : {"plain text: ok", "100%", "a\nb\x7f", "b\xc3\xa4", ""}) {
    EXPECT_EQ(PercentDecode(PercentEncode(text)), text);
  }
  EXPECT_EQ(PercentDecode("%e2%9C%93 ok"), "\xe2\x9c\x93 ok");
  EXPECT_EQ(PercentDecode("50% off %zz %4"), "50% off %zz %4");
}

TEST(GrpcWireTest, AcceptsOnlyGrpcContentTypes) {
  EXPECT_TRUE(IsGrpcContentType("application/grpc"));
  EXPECT_TRUE(IsGrpcContentType("application/grpc+proto"));
  EXPECT_TRUE(IsGrpcContentType("application/grpc;charset=utf-8"));
  EXPECT_FALSE(IsGrpcContentType(""));
  EXPECT_FALSE(IsGrpcContentType("application/grpc-web"));
  EXPECT_FALSE(IsGrpcContentType("application/json"));
}

TEST(GrpcWireTest, ReadsGrpcTimeoutInEveryUnitAndRefusesOtherText) {
  using std::chrono::milliseconds;
  const struct {
    const char* text;
    int64_t ms;  // -1: refused
  } cases[] = {
      {"1H", 3'600'000},
      {"2M", 120'000},
      {"3S", 3'000},
      {"250m", 250},
      {"0m", 0},
      {"1500u", 2},
      {"1u", 1},
      {"1n", 1},
      {"0n", 0},
      {"99999999m", 99'999'999},
      {"99999999H", kMaxDeadline.count()},  // held at the cap
      {"", -1},
      {"S", -1},
      {"5", -1},
      {"123456789S", -1},
      {"-1S", -1},
      {"1.5S", -1},
      {"1s", -1},
      {"1 S", -1},
      {"1SS", -1},
  };
  for (const auto& c : cases) {
    milliseconds timeout{-7};
    const bool ok = ParseTimeout(c.text, &timeout);
    EXPECT_EQ(ok, c.ms >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(timeout.count(), c.ms) << c.text;
    }
  }
}

TEST(MessageReaderTest, HoldsOnlyWhatHasArrived) {
  MessageReader reader;
  const std::string prefix("\0\x00\x40\x00\x00", 5);  // declares 4 MiB
  int messages = 0;
  auto count = [&](std::string_view) { return ++messages, true; };
  EXPECT_TRUE(reader.Feed(prefix, count).ok());
  EXPECT_EQ(reader.held(), 5u);
  EXPECT_TRUE(reader.Feed(std::string(1000, 'x'), count).ok());
  EXPECT_EQ(reader.held(), 1005u);
  EXPECT_EQ(reader.assembled(), 0u);
  EXPECT_TRUE(reader.Feed(std::string((4 << 20) - 1000, 'x'), count).ok());
  EXPECT_EQ(messages, 1);
  EXPECT_EQ(reader.held(), 0u);
  EXPECT_EQ(reader.assembled(), 1u);
}

}  // namespace
}  // namespace morv::transport
