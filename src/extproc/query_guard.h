// The credential query guard: refuses a request whose query string carries a
// field named like a credential, and a request without a usable path.
//
// Only field names are inspected, never values. Every function is pure and
// safe to call from any number of threads at once.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "base/error.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace morv::extproc {

// Lower-case query field names that carry credentials.
inline constexpr std::array<std::string_view, 7> kCredentialQueryKeys = {
    "key", "api_key", "access_token", "api-key", "apikey", "x-api-key", "x-goog-api-key",
};

// Verdicts of RejectCredentialQuery, told apart by identity.
inline constexpr base::Sentinel kErrMissingPath{"missing request path"};
inline constexpr base::Sentinel kErrCredentialQuery{"credential query parameter"};

// The request's ":path" (key compared without regard to case; raw_value
// preferred over value). Found only when exactly one path entry is non-empty.
// The view points into *headers, which may be null.
bool RequestPath(const envoy::service::ext_proc::v3::HttpHeaders* headers, std::string_view* path);

// No error (accept), kErrMissingPath or kErrCredentialQuery. Fields of the query
// (after the first '?') are split at '&' and ';'; a field's key (before its
// first '=') is percent-decoded leniently and lower-cased by the Unicode simple
// mapping before it is compared with kCredentialQueryKeys as a whole.
base::Error RejectCredentialQuery(const envoy::service::ext_proc::v3::HttpHeaders* headers);

// `in` percent-decoded into `out`, which must hold at least in.size() bytes
// (the output is never longer); the result views `out`. "%XY" with two hex
// digits becomes one byte, '+' a blank, any other '%' stays literal. A decoded
// byte is never decoded again. Never fails.
std::string_view LenientUnescape(std::string_view in, std::span<char> out);

constexpr bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value 0..15 of a hex digit (IsHex(c) must hold).
constexpr int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace morv::extproc
