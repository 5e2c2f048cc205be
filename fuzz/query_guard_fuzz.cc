// Fuzzes the credential query guard on arbitrary :path bytes.
//
// Input: one control byte, then the path. The control byte shapes the header
// map around the path (value or raw_value, the key's letter case, an empty
// path entry before it, a second path entry after it, a decoy value, other
// headers), so the expected path is known from the construction. The verdict
// is compared with a plain reference of the query rule written here: split at
// '&' and ';', key before the first '=', percent-decoded, decoded as UTF-8 and
// lower-cased by the simple mapping (A-Z, U+0130 and U+212A are the only
// characters that lower-case into ASCII), compared whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extproc/query_guard.h"
#include "fuzz_check.h"
#include "reference_utf8.h"

namespace {

using envoy::service::ext_proc::v3::HttpHeaders;
namespace ep = morv::extproc;

std::string ReferenceUnescape(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && ep::IsHex(in[i + 1]) && ep::IsHex(in[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (in[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// The code points of valid UTF-8, or nullopt.
std::optional<std::u32string> DecodeUTF8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const size_t len = fuzzref::ReferenceSequenceLength(s, i);
    if (len == 0) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
    char32_t r = len == 1 ? p[0] : len == 2 ? p[0] & 0x1F : len == 3 ? p[0] & 0x0F : p[0] & 0x07;
    for (size_t k = 1; k < len; ++k) r = (r << 6) | (p[k] & 0x3F);
    out.push_back(r);
    i += len;
  }
  return out;
}

bool ReferenceNamesCredential(std::string_view raw_key) {
  const std::optional<std::u32string> runes = DecodeUTF8(ReferenceUnescape(raw_key));
  if (!runes) return false;
  std::string lowered;
  for (char32_t r : *runes) {
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    if (r == 0x0130) r = 'i';
    if (r == 0x212A) r = 'k';
    if (r >= 0x80) return false;  // stays outside ASCII: no key matches
    lowered.push_back(static_cast<char>(r));
  }
  for (std::string_view key : ep::kCredentialQueryKeys) {
    if (lowered == key) return true;
  }
  return false;
}

bool ReferenceQueryCredential(std::string_view path) {
  const size_t mark = path.find('?');
  if (mark == std::string_view::npos) return false;
  std::string_view query = path.substr(mark + 1);
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t i = 0; i <= query.size(); ++i) {
    if (i == query.size() || query[i] == '&' || query[i] == ';') {
      if (i > start) fields.push_back(query.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view field : fields) {
    if (ReferenceNamesCredential(field.substr(0, field.find('=')))) return true;
  }
  return false;
}

void AddHeader(HttpHeaders& headers, std::string key, std::string value, std::string raw) {
  auto* h = headers.mutable_headers()->add_headers();
  h->set_key(std::move(key));
  h->set_value(std::move(value));
  h->set_raw_value(std::move(raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    FUZZ_CHECK(ep::RejectCredentialQuery(nullptr).Is(ep::kErrMissingPath));
    HttpHeaders empty;
    FUZZ_CHECK(ep::RejectCredentialQuery(&empty).Is(ep::kErrMissingPath));
    return 0;
  }
  const uint8_t control = data[0];
  const std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool in_value = control & 1;        // path in value instead of raw_value
  const bool upper_key = control & 2;       // ":PATH"
  const bool empty_before = control & 4;    // an empty :path entry first
  const bool second_after = control & 8;    // another non-empty :path entry after
  const bool decoy_value = control & 16;    // value holds a credential query
  const bool other_headers = control & 32;  // unrelated headers around

  constexpr std::string_view kDecoy = "/decoy?api_key=1";
  HttpHeaders headers;
  if (other_headers) AddHeader(headers, "x-path", "/x?key=1", "");
  if (empty_before) AddHeader(headers, ":path", "", "");
  const std::string key = upper_key ? ":PATH" : ":path";
  if (in_value) {
    AddHeader(headers, key, path, "");
  } else {
    AddHeader(headers, key, decoy_value ? std::string(kDecoy) : "", path);
  }
  if (other_headers) AddHeader(headers, ":authority", "", "/y?key=2");
  constexpr std::string_view kSecond = "/second?ok=1";
  if (second_after) AddHeader(headers, ":path", std::string(kSecond), "");

  // The path the construction implies: raw_value is preferred over value, an
  // empty entry leaves the choice to a later one, and two non-empty entries
  // leave none.
  std::string first = path;
  if (!in_value && path.empty() && decoy_value) first = kDecoy;
  std::optional<std::string> expected_path;
  if (first.empty()) {
    if (second_after) expected_path = kSecond;
  } else if (!second_after) {
    expected_path = first;
  }

  std::string_view found;
  const bool has_path = ep::RequestPath(&headers, &found);
  FUZZ_CHECK(has_path == expected_path.has_value());
  if (has_path) FUZZ_CHECK(found == *expected_path);

  const morv::base::Error verdict = ep::RejectCredentialQuery(&headers);
  if (!expected_path) {
    FUZZ_CHECK(verdict.Is(ep::kErrMissingPath) && !verdict.Is(ep::kErrCredentialQuery));
  } else if (ReferenceQueryCredential(*expected_path)) {
    FUZZ_CHECK(verdict.Is(ep::kErrCredentialQuery) && !verdict.Is(ep::kErrMissingPath));
  } else {
    FUZZ_CHECK(verdict.ok());
  }

  // The decoder alone, on the whole path.
  std::vector<char> buffer(path.size());
  const std::string_view decoded = ep::LenientUnescape(path, buffer);
  FUZZ_CHECK(decoded.size() <= path.size());
  FUZZ_CHECK(decoded == ReferenceUnescape(path));
  return 0;
}
