#include "transport/grpc_wire.h"

namespace morv::transport {

void AppendMessage(std::string& out, std::string_view payload) {
  AppendMessagePrefix(out, payload.size());
  out.append(payload);
}

void AppendMessagePrefix(std::string& out, size_t payload_size) {
  const uint32_t n = static_cast<uint32_t>(payload_size);
  const char prefix[kMessagePrefixBytes] = {0, static_cast<char>(n >> 24),
                                            static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                            static_cast<char>(n)};
  out.append(prefix, kMessagePrefixBytes);
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) << 4 | hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsGrpcContentType(std::string_view content_type) {
  constexpr std::string_view kBase = "application/grpc";
  if (content_type.substr(0, kBase.size()) != kBase) return false;
  if (content_type.size() == kBase.size()) return true;
  char next = content_type[kBase.size()];
  return next == '+' || next == ';';
}

bool ParseTimeout(std::string_view text, std::chrono::milliseconds* timeout) {
  constexpr size_t kMaxDigits = 8;
  if (text.size() < 2 || text.size() > kMaxDigits + 1) return false;
  int64_t value = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Nanoseconds per unit; below a millisecond the value is rounded up.
  int64_t unit_ns;
  switch (text.back()) {
    case 'H':
      unit_ns = 3'600'000'000'000;
      break;
    case 'M':
      unit_ns = 60'000'000'000;
      break;
    case 'S':
      unit_ns = 1'000'000'000;
      break;
    case 'm':
      unit_ns = 1'000'000;
      break;
    case 'u':
      unit_ns = 1'000;
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return false;
  }
  int64_t ms;
  if (unit_ns >= 1'000'000) {
    ms = value * (unit_ns / 1'000'000);  // at most 99999999 h: no overflow
  } else {
    const int64_t ns = value * unit_ns;
    ms = (ns + 999'999) / 1'000'000;
  }
  *timeout = std::min(std::chrono::milliseconds(ms), kMaxDeadline);
  return true;
}

Status MessageReader::CheckPrefix(const char* prefix, size_t* length) {
  const auto* p = reinterpret_cast<const unsigned char*>(prefix);
  *length = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
  Status fault;
  if (p[0] == 1) {
    // No grpc-encoding is ever accepted, so a compressed message cannot be read.
    fault = {StatusCode::kInternal, "grpc: compressed flag set with identity or empty encoding"};
  } else if (p[0] != 0) {
    fault = {StatusCode::kInternal,
             "grpc: received unexpected payload format " + std::to_string(p[0])};
  } else if (*length > max_) {
    fault = {StatusCode::kResourceExhausted, "grpc: received message larger than max (" +
                                                 std::to_string(*length) + " vs. " +
                                                 std::to_string(max_) + ")"};
  } else {
    return {};
  }
  failed_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  return fault;
}

}  // namespace morv::transport
