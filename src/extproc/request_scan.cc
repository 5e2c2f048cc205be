#include "extproc/request_scan.h"

#include <cstdint>

namespace morv::extproc {
namespace {

using envoy::service::ext_proc::v3::HttpHeaders;

constexpr int kVarint = 0;
constexpr int kLengthDelimited = 2;

// A cursor over protobuf wire bytes that takes varints only in their
// shortest form.
class Wire {
 public:
  explicit Wire(std::string_view bytes) : rest_(bytes) {}

  bool done() const { return rest_.empty(); }

  // A varint of at most max_bytes bytes.
  bool Varint(size_t max_bytes, uint64_t* value) {
    uint64_t v = 0;
    for (size_t i = 0; i < rest_.size() && i < max_bytes; ++i) {
      const auto b = static_cast<uint8_t>(rest_[i]);
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) {
        if (b == 0 && i > 0) return false;  // a longer form than needed
        rest_.remove_prefix(i + 1);
        *value = v;
        return true;
      }
    }
    return false;
  }

  // A field's tag, for field numbers below 2^25 (four bytes at most).
  bool Tag(uint32_t* number, int* wire_type) {
    uint64_t tag = 0;
    if (!Varint(4, &tag) || (tag >> 3) == 0) return false;
    *number = static_cast<uint32_t>(tag >> 3);
    *wire_type = static_cast<int>(tag & 7);
    return true;
  }

  // A length-delimited value (below 2^28 bytes).
  bool Bytes(std::string_view* out) {
    uint64_t size = 0;
    if (!Varint(4, &size) || size > rest_.size()) return false;
    *out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }

  // The value of a field this schema does not declare: a varint or a
  // length-delimited value; the other wire types go to the full parse.
  bool SkipUnknown(int wire_type) {
    uint64_t varint = 0;
    std::string_view bytes;
    if (wire_type == kVarint) return Varint(9, &varint);
    if (wire_type == kLengthDelimited) return Bytes(&bytes);
    return false;
  }

 private:
  std::string_view rest_;
};

// Calls on_field(number, wire_type, wire) for each field of a message, which
// must take the field's value from wire; false at the first field it refuses.
template <typename OnField>
bool ForEachField(std::string_view bytes, OnField on_field) {
  Wire wire(bytes);
  while (!wire.done()) {
    uint32_t number = 0;
    int type = 0;
    if (!wire.Tag(&number, &type) || !on_field(number, type, wire)) return false;
  }
  return true;
}

// Every byte looked at without an early exit: the loop vectorizes, and header
// texts are short enough that stopping at the first high byte saves nothing.
bool IsAscii(std::string_view s) {
  unsigned char any = 0;
  for (const char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// HeaderValue: key = 1, value = 2 (strings), raw_value = 3 (bytes).
bool ScanHeaderValue(std::string_view bytes, HttpHeaders* headers) {
  std::string_view fields[4];
  bool seen[4] = {};
  const bool plain = ForEachField(bytes, [&](uint32_t number, int type, Wire& wire) {
    if (number > 3) return wire.SkipUnknown(type);
    if (type != kLengthDelimited || seen[number] || !wire.Bytes(&fields[number])) return false;
    seen[number] = true;
    return true;
  });
  const std::string_view key = fields[1];
  if (!plain || !IsAscii(key) || !IsAscii(fields[2])) return false;
  if (key.size() == 5 && key[0] == ':') {
    auto* entry = headers->mutable_headers()->add_headers();
    entry->set_key(key.data(), key.size());
    entry->set_value(fields[2].data(), fields[2].size());
    entry->set_raw_value(fields[3].data(), fields[3].size());
  }
  return true;
}

// HeaderMap: headers = 1 (repeated HeaderValue).
bool ScanHeaderMap(std::string_view bytes, HttpHeaders* headers) {
  return ForEachField(bytes, [&](uint32_t number, int type, Wire& wire) {
    if (number != 1) return wire.SkipUnknown(type);
    std::string_view entry;
    return type == kLengthDelimited && wire.Bytes(&entry) && ScanHeaderValue(entry, headers);
  });
}

// HttpHeaders: headers = 1 (HeaderMap), end_of_stream = 3 (bool).
bool ScanHttpHeaders(std::string_view bytes, HttpHeaders* headers) {
  bool map_seen = false;
  return ForEachField(bytes, [&](uint32_t number, int type, Wire& wire) {
    if (number == 1) {
      // A second map would be merged into the first: left to the full parse.
      std::string_view map;
      if (type != kLengthDelimited || map_seen || !wire.Bytes(&map)) return false;
      map_seen = true;
      return ScanHeaderMap(map, headers);
    }
    uint64_t end_of_stream = 0;
    if (number == 3) return type == kVarint && wire.Varint(9, &end_of_stream);
    return wire.SkipUnknown(type);
  });
}

}  // namespace

// ProcessingRequest: request_headers = 2; the other phases 3 to 7.
bool ScanRequestHeaders(std::string_view message, HttpHeaders* headers) {
  bool phase_seen = false;
  const bool plain = ForEachField(message, [&](uint32_t number, int type, Wire& wire) {
    if (number == 2) {
      std::string_view phase;
      if (type != kLengthDelimited || phase_seen || !wire.Bytes(&phase)) return false;
      phase_seen = true;
      return ScanHttpHeaders(phase, headers);
    }
    // Another phase: the full parse decides which one wins.
    if (number >= 3 && number <= 7) return false;
    return wire.SkipUnknown(type);
  });
  return plain && phase_seen;
}

}  // namespace morv::extproc
