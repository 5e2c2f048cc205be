#include "extproc/query_guard.h"

#include <algorithm>
#include <cassert>
#include <cstddef>

namespace morv::extproc {
namespace {

using envoy::config::core::v3::HeaderValue;
using envoy::service::ext_proc::v3::HttpHeaders;

// ASCII folding is exact here: no character outside ASCII folds to any of
// the letters of ":path" (the only non-ASCII folds onto ASCII letters are
// U+212A onto k and U+017F onto s).
bool IsPathKey(std::string_view key) {
  constexpr std::string_view kPath = ":path";
  if (key.size() != kPath.size()) return false;
  for (size_t i = 0; i < kPath.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPath[i]) return false;
  }
  return true;
}

constexpr size_t LongestCredentialKey() {
  size_t n = 0;
  for (std::string_view k : kCredentialQueryKeys) n = std::max(n, k.size());
  return n;
}

// Bounds beyond which a key can never match. A lower-cased byte comes from at
// most 3 decoded bytes (U+212A), and a decoded byte from at most 3 raw bytes
// ("%XY"), so longer keys are refused without decoding them.
constexpr size_t kMaxMatchableDecodedKey = 3 * LongestCredentialKey();
constexpr size_t kMaxMatchableRawKey = 3 * kMaxMatchableDecodedKey;

// Lower-cases the decoded key in place by the Unicode simple lower-case
// mapping and tells whether the result is one of kCredentialQueryKeys.
//
// Every credential key is plain ASCII, so a key can only match when each of
// its characters lower-cases to an ASCII letter, digit, '_' or '-'. Besides
// A-Z, exactly two characters do: U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
// (simple mapping i) and U+212A KELVIN SIGN (k). Any other non-ASCII byte,
// including a byte of invalid UTF-8, makes the key a non-match; the two
// sequences below are the only encodings of those characters, so the table is
// exact, not an approximation.
bool IsCredentialKey(std::span<char> key) {
  if (key.size() > kMaxMatchableDecodedKey) return false;
  char* s = key.data();
  const size_t n = key.size();
  size_t w = 0;
  for (size_t r = 0; r < n;) {
    const auto c = static_cast<unsigned char>(s[r]);
    if (c < 0x80) {
      s[w++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      r += 1;
    } else if (std::string_view(s + r, n - r).starts_with("\xC4\xB0")) {
      s[w++] = 'i';
      r += 2;
    } else if (std::string_view(s + r, n - r).starts_with("\xE2\x84\xAA")) {
      s[w++] = 'k';
      r += 3;
    } else {
      return false;
    }
  }
  const std::string_view folded(s, w);
  return std::find(kCredentialQueryKeys.begin(), kCredentialQueryKeys.end(), folded) !=
         kCredentialQueryKeys.end();
}

bool NamesCredential(std::string_view raw_key, std::span<char, kMaxMatchableRawKey> buffer) {
  if (raw_key.size() > kMaxMatchableRawKey) return false;
  const std::string_view decoded = LenientUnescape(raw_key, buffer);
  return IsCredentialKey(buffer.first(decoded.size()));
}

}  // namespace

bool RequestPath(const HttpHeaders* headers, std::string_view* path) {
  if (headers == nullptr || !headers->has_headers()) return false;
  std::string_view taken;
  for (const HeaderValue& entry : headers->headers().headers()) {
    if (!IsPathKey(entry.key())) continue;
    // Two non-empty paths: the request is ambiguous and counts as having none.
    if (!taken.empty()) return false;
    taken = entry.raw_value().empty() ? std::string_view(entry.value())
                                      : std::string_view(entry.raw_value());
  }
  if (taken.empty()) return false;
  *path = taken;
  return true;
}

base::Error RejectCredentialQuery(const HttpHeaders* headers) {
  std::string_view path;
  if (!RequestPath(headers, &path)) return base::Error::Of(kErrMissingPath);
  const size_t mark = path.find('?');
  if (mark == std::string_view::npos) return base::Error();
  // Later '?' and '#' are ordinary bytes of the query.
  const std::string_view query = path.substr(mark + 1);

  // One buffer for every key of this query; longer keys are never decoded.
  char key[kMaxMatchableRawKey];
  const size_t n = query.size();
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    size_t key_end = std::string_view::npos;
    for (; i < n && query[i] != '&' && query[i] != ';'; ++i) {
      if (query[i] == '=' && key_end == std::string_view::npos) key_end = i;
    }
    if (i > start) {  // empty fields are dropped
      if (key_end == std::string_view::npos) key_end = i;
      if (NamesCredential(query.substr(start, key_end - start), key)) {
        return base::Error::Of(kErrCredentialQuery);
      }
    }
    ++i;  // past the separator
  }
  return base::Error();
}

std::string_view LenientUnescape(std::string_view in, std::span<char> out) {
  assert(out.size() >= in.size());
  char* w = out.data();
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = in[i];
    if (c == '%' && n - i > 2 && IsHex(in[i + 1]) && IsHex(in[i + 2])) {
      *w++ = static_cast<char>(Unhex(in[i + 1]) * 16 + Unhex(in[i + 2]));
      i += 2;
    } else if (c == '+') {
      *w++ = ' ';
    } else {
      *w++ = c;
    }
  }
  return std::string_view(out.data(), static_cast<size_t>(w - out.data()));
}

}  // namespace morv::extproc
