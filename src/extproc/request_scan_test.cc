/*
 * Compares the fast scan with protobuf's own parser on messages encoded by hand. The small
 * encoders nest into one another to give the bytes of a ProcessingRequest; ScanAgrees scans them
 * and, if the scan accepts, checks that RequestPath finds the same on the scanned headers as on
 * the fully parsed ones. One table lists shapes the scan has to accept, the other shapes it has to
 * decline.
 */
#include "extproc/request_scan.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "extproc/query_guard.h"

namespace morv::extproc {
namespace {

using envoy::service::ext_proc::v3::HttpHeaders;
using envoy::service::ext_proc::v3::ProcessingRequest;

// Protobuf wire encoding, by hand, for shapes protobuf's serializer never
// writes.
std::string Varint(uint64_t v) {
  // Writes the low seven bits first and sets the high bit while more follow: 300 gives 0xAC 0x02.
  // The loop body runs at least once, so 0 becomes a single zero byte, and the result is the
  // shortest form.
  std::string out;
  do {
    out.push_back(static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
  return out;
}
// The field number sits above the three bits of the wire type, so Tag(2, 2) is the byte 0x12.
std::string Tag(uint32_t number, int wire_type) {
  return Varint(uint64_t{number} << 3 | wire_type);
}
// Strings, bytes and nested messages share wire type 2, so the result of one Field can be the
// content of another. Field(3, "/p") is 1A 02 2F 70.
std::string Field(uint32_t number, std::string_view bytes) {
  return Tag(number, 2) + Varint(bytes.size()) + std::string(bytes);
}
// An empty raw_value is still written, as a field of length zero; value is left out.
std::string Header(std::string_view key, std::string_view raw_value) {
  return Field(1, key) + Field(3, raw_value);
}
// A request_headers phase holding these header entries.
std::string Request(std::string_view entries, std::string_view extra_in_headers = "") {
  // The extra bytes follow the header map inside the phase; they are not part of the map.
  return Field(2, Field(1, entries) + std::string(extra_in_headers));
}

// What the handler would read from the fully parsed message.
struct Reading {
  // Without a request-headers phase the other two members keep their defaults, so two such
  // readings compare equal.
  bool headers_phase = false;
  bool has_path = false;
  std::string path;
  bool operator==(const Reading&) const = default;
};

Reading FullParse(const std::string& bytes) {
  ProcessingRequest request;
  Reading r;
  r.headers_phase = request.ParseFromString(bytes) && request.has_request_headers();
  std::string_view path;
  if (r.headers_phase && RequestPath(&request.request_headers(), &path)) {
    r.has_path = true;
    // Copied, because the view points into request, which is destroyed on return.
    r.path = path;
  }
  return r;
}

// Whether the scan took the message; when it did, it must read it as the
// full parse does.
bool ScanAgrees(const std::string& bytes) {
  // The scan requires an empty message on entry and leaves it unspecified when it declines, so it
  // is not read in that case.
  HttpHeaders headers;
  if (!ScanRequestHeaders(bytes, &headers)) return false;
  Reading scanned;
  scanned.headers_phase = true;
  std::string_view path;
  if (RequestPath(&headers, &path)) {
    scanned.has_path = true;
    scanned.path = path;
  }
  // A disagreement fails the test here but does not change the return value, which only tells
  // whether the scan accepted.
  EXPECT_EQ(scanned, FullParse(bytes)) << "scan and parse disagree";
  return true;
}

// Accepting does not mean that a path exists: with two paths the scan keeps both entries and
// RequestPath rejects them, just as after a full parse. The phase without a header map is accepted
// too and has no path.
TEST(RequestScan, ReadsTheProxysShapeAsTheFullParseDoes) {
  const std::string envoy_like =
      Field(1, Header(":authority", "api.example.com")) + Field(1, Header(":path", "/v1/x?a=1")) +
      Field(1, Header(":method", "GET")) + Field(1, Header(":scheme", "https")) +
      Field(1, Header("user-agent", "curl/8")) + Field(1, Header("authorization", "Bearer c"));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"typical", Request(envoy_like, Tag(3, 0) + Varint(1))},
      {"path in value", Request(Field(1, Field(1, ":path") + Field(2, "/v")))},
      {"raw_value preferred",
       Request(Field(1, Field(1, ":path") + Field(2, "/v") + Field(3, "/r")))},
      {"upper-case key", Request(Field(1, Header(":PATH", "/p")))},
      {"two paths", Request(Field(1, Header(":path", "/a")) + Field(1, Header(":path", "/b")))},
      {"empty path then path",
       Request(Field(1, Header(":path", "")) + Field(1, Header(":path", "/b")))},
      {"no path", Request(Field(1, Header(":method", "GET")))},
      {"no header map", Field(2, "")},
      {"unknown fields everywhere",
       Tag(9, 0) + Varint(300) + Field(12, "x") +
           Field(2, Field(2, "attrs") + Field(1, Field(1, Header(":path", "/p") + Field(7, "u")) +
                                                     Tag(5, 0) + Varint(1)))},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ScanAgrees(c.bytes)) << c.name;
  }
}

// The "truncated" row keeps 6 of 17 bytes: the phase announces 15 bytes but only 4 follow its
// length, so the scan stops there. The ten-byte varint is refused because the scan reads at most
// nine bytes of one.
TEST(RequestScan, LeavesEveryOtherShapeToTheFullParse) {
  const std::string path = Field(1, Header(":path", "/p"));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      // Parsed by protobuf, but not in the plain shape.
      {"phase given twice (merged)", Request(path) + Request(path)},
      {"another phase after it", Request(path) + Field(4, "")},
      {"another phase before it", Field(3, "") + Request(path)},
      {"header map given twice (merged)", Field(2, Field(1, path) + Field(1, path))},
      {"key given twice",
       Request(Field(1, Field(1, ":path") + Field(1, ":path") + Field(3, "/p")))},
      {"non-ASCII key", Request(Field(1, Header(":p\xC3\xA4th", "/p")))},
      {"non-ASCII value", Request(Field(1, Field(1, ":path") + Field(2, "/\xC3\xA4")))},
      {"fixed32 unknown field", Tag(9, 5) + "abcd" + Request(path)},
      {"fixed64 unknown field", Request(path, Tag(9, 1) + "abcdefgh")},
      {"group", Tag(9, 3) + Tag(9, 4) + Request(path)},
      {"known field as varint", Tag(2, 0) + Varint(1) + Request(path)},
      {"longer varint than needed", Tag(2, 2) + "\x85\x00" + Field(1, path)},
      {"ten-byte varint", Request(path, Tag(3, 0) + std::string(9, '\xFF') + "\x01")},
      // Refused by protobuf too.
      {"empty message", ""},
      {"truncated", Request(path).substr(0, 6)},
      {"field number zero", Tag(0, 2) + Varint(0) + Request(path)},
      {"invalid UTF-8 key", Request(Field(1, Header(":pa\xFFh", "/p")))},
      {"end-group tag", Request(path) + Tag(9, 4)},
  };
  for (const auto& c : cases) {
    // False means that the scan declined before any comparison, so these rows check the refusal
    // alone and not what protobuf makes of the bytes.
    EXPECT_FALSE(ScanAgrees(c.bytes)) << c.name;
  }
}

}  // namespace
}  // namespace morv::extproc
