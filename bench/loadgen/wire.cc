/*
 * Prepares the request for each kind of stream ahead of the load and sorts the answers with a
 * small protobuf reader. The Requests constructor calls BuildRequest once per kind, which fills
 * the header strings, the nghttp2 array pointing into them and the framed message.
 * ClassifyResponse walks the top-level fields of an answer with Reader and hands an immediate
 * response to ImmediateStatusCode, which opens nested Readers over the same bytes. Nothing is
 * copied while decoding, so the input buffer must outlive the call.
 */
#include "wire.h"

#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "transport/client_session.h"
#include "transport/grpc_wire.h"

namespace morv::loadgen {

namespace {

using envoy::service::ext_proc::v3::ImmediateResponse;
using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;
using envoy::type::v3::HttpStatus;

// The request line and headers of the forwarded HTTP request, as the ext_proc
// filter reports them: Envoy fills raw_value and leaves value empty.
std::string ProcessingRequestBytes(const std::string& path) {
  ProcessingRequest request;
  auto* headers = request.mutable_request_headers();
  // The forwarded GET has no body, so its headers already end the stream.
  headers->set_end_of_stream(true);
  const std::pair<const char*, std::string> header_fields[] = {
      {":authority", "api.example.com"},
      {":path", path},
      {":method", "GET"},
      {":scheme", "https"},
      {"user-agent", "morv-loadgen/1"},
      {"accept", "application/json"},
      {"x-forwarded-proto", "https"},
      {"x-request-id", "5f0c6b1e-4a1f-4e8b-9d3c-2b7a51e0c9aa"},
  };
  for (const auto& [key, value] : header_fields) {
    auto* header = headers->mutable_headers()->add_headers();
    header->set_key(key);
    header->set_raw_value(value);
  }
  std::string frame;
  transport::AppendMessage(frame, request.SerializeAsString());
  return frame;
}

void BuildRequest(Request* out, const std::string& binding, const Options& o,
                  const std::string& path) {
  out->headers = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", "/envoy.service.ext_proc.v3.ExternalProcessor/Process"},
      {":authority", "morv-auth-processor"},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"x-morv-auth-binding", binding},
      {"x-morv-auth-service", o.service},
      {"x-morv-auth-namespace", o.ns},
      {"x-morv-auth-partition", o.partition},
  };
  // Runs only after headers is complete: the no-copy flags leave nghttp2 reading these strings in
  // place, so growing or editing headers afterwards would leave nv dangling. Entries are appended,
  // so out must start empty.
  for (const auto& [name, value] : out->headers) {
    out->nv.push_back(transport::HeaderField(
        name, value, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE));
  }
  out->frame = ProcessingRequestBytes(path);
}

// Protobuf wire format, only as far as the classification needs it.
class Reader {
 public:
  // Next sets only the member that matches wire_type; the others keep values from earlier fields,
  // so check wire_type before reading one. data points into the input.
  struct Field {
    uint32_t number = 0;
    uint32_t wire_type = 0;
    uint64_t varint = 0;            // wire type 0
    const uint8_t* data = nullptr;  // wire type 2
    size_t size = 0;
  };

  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool done() const { return p_ == end_; }

  // Reads the next field; false when the bytes do not decode.
  bool Next(Field* f) {
    uint64_t tag = 0;
    // A tag holds the field number above three bits of wire type: 0x1A is field 3, wire type 2.
    // Field number 0 is invalid in protobuf.
    if (!Varint(&tag) || (tag >> 3) == 0 || (tag >> 3) > UINT32_MAX) return false;
    f->number = static_cast<uint32_t>(tag >> 3);
    f->wire_type = static_cast<uint32_t>(tag & 7);
    switch (f->wire_type) {
      case 0:
        return Varint(&f->varint);
      case 1:
        return Skip(8);
      case 5:
        return Skip(4);
      case 2: {
        uint64_t n = 0;
        // Comparing with the bytes left before advancing keeps p_ from passing end_, however large
        // the encoded length is.
        if (!Varint(&n) || n > static_cast<uint64_t>(end_ - p_)) return false;
        f->data = p_;
        f->size = n;
        p_ += n;
        return true;
      }
      default:
        return false;
    }
  }

 private:
  // Seven bits per byte, lowest group first: 0x96 0x01 gives 22 + (1 << 7) = 150. Fails when the
  // input ends mid-number or the tenth byte still has its continuation bit set.
  bool Varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64 && p_ < end_; shift += 7) {
      const uint8_t b = *p_++;
      *v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  bool Skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

constexpr uint32_t kLengthDelimited = 2;

// The code of ImmediateResponse.status (an HttpStatus); 0 when absent.
bool ImmediateStatusCode(const uint8_t* data, size_t size, uint64_t* code) {
  Reader immediate(data, size);
  Reader::Field f;
  while (!immediate.done()) {
    if (!immediate.Next(&f)) return false;
    if (f.number != ImmediateResponse::kStatusFieldNumber || f.wire_type != kLengthDelimited) {
      continue;
    }
    Reader status(f.data, f.size);
    Reader::Field g;
    while (!status.done()) {
      if (!status.Next(&g)) return false;
      // A repeated code overwrites the earlier one; without any, the caller's initial 0 stays.
      if (g.number == HttpStatus::kCodeFieldNumber && g.wire_type == 0) *code = g.varint;
    }
  }
  return true;
}

}  // namespace

Requests::Requests(const Options& o) {
  // "/a" becomes "/a?api_key=x", and "/a?b=1" becomes "/a?b=1&api_key=x".
  const std::string bad_path =
      o.path + (o.path.find('?') == std::string::npos ? "?" : "&") + "api_key=x";
  BuildRequest(&by_kind_[static_cast<size_t>(Kind::kOk)], o.binding, o, o.path);
  // Each refused kind differs from kOk in one input only, here the binding and below the path.
  BuildRequest(&by_kind_[static_cast<size_t>(Kind::kForbidden)], kWrongBinding, o, o.path);
  BuildRequest(&by_kind_[static_cast<size_t>(Kind::kBadRequest)], o.binding, o, bad_path);
}

Reply ClassifyResponse(const uint8_t* data, size_t size) {
  Reader reader(data, size);
  Reader::Field f;
  // Stays in place for an empty message or one with only unrelated fields.
  Reply reply = Reply::kMalformed;
  // The answer is a oneof: as in protobuf, the last member on the wire wins.
  while (!reader.done()) {
    if (!reader.Next(&f)) return Reply::kMalformed;
    if (f.wire_type != kLengthDelimited) continue;
    switch (f.number) {
      case ProcessingResponse::kRequestHeadersFieldNumber:
        reply = Reply::kInjected;
        break;
      case ProcessingResponse::kImmediateResponseFieldNumber: {
        uint64_t code = 0;
        if (!ImmediateStatusCode(f.data, f.size, &code)) return Reply::kMalformed;
        reply = code == 400   ? Reply::kImmediate400
                : code == 403 ? Reply::kImmediate403
                : code == 503 ? Reply::kImmediate503
                              : Reply::kImmediateOther;
        break;
      }
      case ProcessingResponse::kResponseHeadersFieldNumber:
        reply = Reply::kMalformed;  // the wrong phase for a request
        break;
      default:
        break;
    }
  }
  return reply;
}

}  // namespace morv::loadgen
