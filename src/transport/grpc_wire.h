// The gRPC wire format over HTTP/2, apart from HTTP/2 itself: length-prefixed
// messages, the grpc-message percent-encoding and the request content-type.
//
// A message on the wire is one flag byte (1 = compressed), a 4-byte
// big-endian length and the payload; messages may span DATA frames or share
// one. MessageReader undoes that framing for one stream. Not thread-safe;
// everything else here is pure.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/call.h"

namespace morv::transport {

// gRPC's default receive limit.
inline constexpr size_t kMaxReceiveMessageBytes = 4 * 1024 * 1024;
inline constexpr size_t kMessagePrefixBytes = 5;

// Appends the prefix and the payload of one uncompressed message.
void AppendMessage(std::string& out, std::string_view payload);
// Appends the prefix alone, for a payload of that size sent after it.
void AppendMessagePrefix(std::string& out, size_t payload_size);

// grpc-message text: bytes outside printable ASCII, and '%', as %XX.
std::string PercentEncode(std::string_view text);
// The other way; a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text);

// True for "application/grpc", "application/grpc+<subtype>" and
// "application/grpc;<parameters>".
bool IsGrpcContentType(std::string_view content_type);

// Deadlines further away than this are held at this distance (about a
// century): far beyond any call's life, and within the loop clock's range.
inline constexpr std::chrono::milliseconds kMaxDeadline{100LL * 365 * 24 * 3600 * 1000};

// Reads a "grpc-timeout" value: 1 to 8 ASCII digits and one unit, H (hours),
// M (minutes), S (seconds), m (milliseconds), u (microseconds) or n
// (nanoseconds). The result is rounded up to whole milliseconds (a timeout
// of 1n is 1ms, 0 stays 0) and capped at kMaxDeadline. False for any other
// text.
bool ParseTimeout(std::string_view text, std::chrono::milliseconds* timeout);

class MessageReader {
 public:
  explicit MessageReader(size_t max_message_bytes = kMaxReceiveMessageBytes)
      : max_(max_message_bytes) {}

  // Splits `data` into messages and calls on_message(std::string_view) for
  // each complete one, in order; on_message returns false to stop reading
  // (the rest of `data` is dropped). A whole message inside `data` is passed
  // without copying; only a message cut by a frame boundary is buffered.
  // Returns a non-OK status at the first fault (oversized or compressed
  // message); the reader then drops everything.
  template <typename OnMessage>
  Status Feed(std::string_view data, OnMessage&& on_message);

  // True when the bytes received so far end inside a message.
  bool partial() const { return !pending_.empty(); }
  // Bytes held for the unfinished message.
  size_t held() const { return pending_.size(); }
  // Messages completed from held bytes so far.
  uint64_t assembled() const { return assembled_; }
  // Frees the unfinished message; for a stream that has ended.
  void Release() noexcept { std::string().swap(pending_); }

 private:
  Status CheckPrefix(const char* prefix, size_t* length);

  size_t max_;
  bool failed_ = false;
  std::string pending_;        // an unfinished message, prefix included
  size_t pending_length_ = 0;  // its payload length, once the prefix is complete
  uint64_t assembled_ = 0;
};

template <typename OnMessage>
Status MessageReader::Feed(std::string_view data, OnMessage&& on_message) {
  while (!data.empty() && !failed_) {
    if (pending_.empty() && data.size() >= kMessagePrefixBytes) {
      size_t length;
      if (Status s = CheckPrefix(data.data(), &length); !s.ok()) return s;
      if (data.size() - kMessagePrefixBytes >= length) {
        std::string_view message = data.substr(kMessagePrefixBytes, length);
        data.remove_prefix(kMessagePrefixBytes + length);
        if (!on_message(message)) return {};
        continue;
      }
    }
    // A message cut by the end of `data`: gather it.
    if (pending_.size() < kMessagePrefixBytes) {
      size_t take = std::min(kMessagePrefixBytes - pending_.size(), data.size());
      pending_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (pending_.size() < kMessagePrefixBytes) return {};
      if (Status s = CheckPrefix(pending_.data(), &pending_length_); !s.ok()) return s;
    }
    size_t missing = kMessagePrefixBytes + pending_length_ - pending_.size();
    size_t take = std::min(missing, data.size());
    pending_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (take < missing) return {};
    std::string message = std::move(pending_);
    pending_.clear();
    ++assembled_;
    if (!on_message(std::string_view(message).substr(kMessagePrefixBytes))) return {};
  }
  return {};
}

}  // namespace morv::transport
