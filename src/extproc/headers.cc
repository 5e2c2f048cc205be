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
  const credentials::AnswerFrame frame = MutationFrame(name, value.size());
  std::string out;
  out.reserve(frame.head.size() + value.size() + frame.tail.size());
  return out.append(frame.head).append(value).append(frame.tail);
}

credentials::AnswerFrame MutationFrame(std::string_view name, size_t value_size) {
  constexpr auto kAppendAction = HeaderValueOption::OVERWRITE_IF_EXISTS_OR_ADD;
  const size_t value_field = value_size == 0 ? 0 : DelimitedSize(value_size);
  const size_t header_value = StringFieldSize(name) + value_field;
  const size_t option = DelimitedSize(header_value) + 1 + VarintSize(kAppendAction);
  size_t mutation = DelimitedSize(option);
  for (std::string_view h : kRemovedHeaders) mutation += DelimitedSize(h.size());
  const size_t common = DelimitedSize(mutation);
  const size_t headers_response = DelimitedSize(common);
  const size_t total = DelimitedSize(headers_response);
  // Fields in number order, as protobuf serializes them: the value is the
  // HeaderValue's last field, and what follows it does not depend on it.
  const size_t tail_size = 1 + VarintSize(kAppendAction) + (mutation - DelimitedSize(option));
  credentials::AnswerFrame frame;
  frame.head.resize(total - value_size - tail_size);
  WireWriter head(frame.head.data());
  head.DelimitedHeader(ProcessingResponse::kRequestHeadersFieldNumber, headers_response);
  head.DelimitedHeader(HeadersResponse::kResponseFieldNumber, common);
  head.DelimitedHeader(CommonResponse::kHeaderMutationFieldNumber, mutation);
  head.DelimitedHeader(HeaderMutation::kSetHeadersFieldNumber, option);
  head.DelimitedHeader(HeaderValueOption::kHeaderFieldNumber, header_value);
  head.String(HeaderValue::kKeyFieldNumber, name);
  if (value_size > 0) head.DelimitedHeader(HeaderValue::kRawValueFieldNumber, value_size);
  assert(head.position() == frame.head.data() + frame.head.size());
  frame.tail.resize(tail_size);
  WireWriter tail(frame.tail.data());
  tail.Varint(HeaderValueOption::kAppendActionFieldNumber, kAppendAction);
  for (std::string_view h : kRemovedHeaders) {
    tail.String(HeaderMutation::kRemoveHeadersFieldNumber, h);
  }
  assert(tail.position() == frame.tail.data() + frame.tail.size());
  return frame;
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
