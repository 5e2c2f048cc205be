/*
 * Each encoder works in two passes: it computes sizes from the innermost field outwards, because a
 * length prefix must count everything nested inside it, then fills a string of exactly that size
 * from front to back through one WireWriter. The writer checks no bounds, so the size arithmetic
 * and the write calls must agree on every field, including the ones left out. The assert at the
 * end of each encoder compares the two passes in builds that keep asserts.
 */
#include "extproc/headers.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace morv::extproc {
namespace {

using envoy::config::core::v3::HeaderValue;
using envoy::config::core::v3::HeaderValueOption;
using envoy::service::ext_proc::v3::CommonResponse;
using envoy::service::ext_proc::v3::HeaderMutation;
using envoy::service::ext_proc::v3::HeadersResponse;
using envoy::service::ext_proc::v3::ImmediateResponse;
using envoy::service::ext_proc::v3::ProcessingResponse;
using envoy::type::v3::HttpStatus;

constexpr std::string_view kImmediateDetails = "credential_injection";

constexpr int kWireVarint = 0;
constexpr int kWireLengthDelimited = 2;

// A varint holds seven bits per byte: 127 takes one byte, 128 takes two, and zero still takes one.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Tag, length and payload of a length-delimited field (every field number
// used here is below 16, so its tag is one byte).
size_t DelimitedSize(size_t payload) { return 1 + VarintSize(payload) + payload; }

// Proto3 leaves empty strings off the wire.
size_t StringFieldSize(std::string_view s) { return s.empty() ? 0 : DelimitedSize(s.size()); }

// Writes fields into a buffer sized beforehand.
class WireWriter {
 public:
  explicit WireWriter(char* out) : p_(out) {}

  void Varint(int field, uint64_t v) {
    Tag(field, kWireVarint);
    Raw(v);
  }
  void DelimitedHeader(int field, size_t payload) {
    Tag(field, kWireLengthDelimited);
    Raw(payload);
  }
  void String(int field, std::string_view s) {
    if (s.empty()) return;
    DelimitedHeader(field, s.size());
    p_ = std::copy(s.begin(), s.end(), p_);
  }
  const char* position() const { return p_; }

 private:
  // Writes a single byte, which holds for fields up to 15: field 15 with wire type 2 gives 122,
  // while field 16 would give 128, whose high bit means that more bytes follow.
  void Tag(int field, int wire_type) { *p_++ = static_cast<char>(field << 3 | wire_type); }
  // Low seven bits go first, with the high bit set on every byte but the last: 300 becomes 0xAC
  // 0x02.
  void Raw(uint64_t v) {
    for (; v >= 0x80; v >>= 7) *p_++ = static_cast<char>((v & 0x7f) | 0x80);
    *p_++ = static_cast<char>(v);
  }

  char* p_;
};

}  // namespace

std::string BuildMutation(std::string_view name, std::string_view value) {
  constexpr auto kAppendAction = HeaderValueOption::OVERWRITE_IF_EXISTS_OR_ADD;
  const size_t header_value = StringFieldSize(name) + StringFieldSize(value);
  const size_t option = DelimitedSize(header_value) + 1 + VarintSize(kAppendAction);
  size_t mutation = DelimitedSize(option);
  // Names in this list must not be empty: two bytes would be counted here for an empty one, but
  // String would write nothing.
  for (std::string_view h : kRemovedHeaders) mutation += DelimitedSize(h.size());
  const size_t common = DelimitedSize(mutation);
  const size_t headers_response = DelimitedSize(common);

  std::string out(DelimitedSize(headers_response), '\0');
  WireWriter w(out.data());
  // Fields in number order, as protobuf serializes them.
  w.DelimitedHeader(ProcessingResponse::kRequestHeadersFieldNumber, headers_response);
  w.DelimitedHeader(HeadersResponse::kResponseFieldNumber, common);
  w.DelimitedHeader(CommonResponse::kHeaderMutationFieldNumber, mutation);
  w.DelimitedHeader(HeaderMutation::kSetHeadersFieldNumber, option);
  w.DelimitedHeader(HeaderValueOption::kHeaderFieldNumber, header_value);
  w.String(HeaderValue::kKeyFieldNumber, name);
  w.String(HeaderValue::kRawValueFieldNumber, value);
  w.Varint(HeaderValueOption::kAppendActionFieldNumber, kAppendAction);
  for (std::string_view h : kRemovedHeaders) w.String(HeaderMutation::kRemoveHeadersFieldNumber, h);
  assert(w.position() == out.data() + out.size());
  return out;
}

std::string ImmediateResponse(int http_status) {
  // Enums travel as sign-extended 64-bit varints; a zero code is left off.
  const auto code = static_cast<uint64_t>(static_cast<int64_t>(http_status));
  // For 403 the code takes two bytes and its tag one, so status is 3. With the 20-byte details,
  // immediate is 5 + 22 = 27 and the whole answer 29 bytes. A zero code still leaves an empty
  // status message on the wire, header included.
  const size_t status = http_status == 0 ? 0 : 1 + VarintSize(code);
  const size_t immediate = DelimitedSize(status) + DelimitedSize(kImmediateDetails.size());

  std::string out(DelimitedSize(immediate), '\0');
  WireWriter w(out.data());
  w.DelimitedHeader(ProcessingResponse::kImmediateResponseFieldNumber, immediate);
  w.DelimitedHeader(ImmediateResponse::kStatusFieldNumber, status);
  if (http_status != 0) w.Varint(HttpStatus::kCodeFieldNumber, code);
  w.String(ImmediateResponse::kDetailsFieldNumber, kImmediateDetails);
  assert(w.position() == out.data() + out.size());
  return out;
}

}  // namespace morv::extproc
