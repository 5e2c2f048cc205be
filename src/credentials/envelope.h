// Credential envelopes: the JSON file an outside agent writes for each
// binding (secret value, growing version, rotation deadline, optional
// expiry), and the error constructors every part of the store uses.
//
// All functions are pure and thread-safe. No error text ever holds any part
// of a credential value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "credentials/errors.h"

namespace morv::credentials {

inline constexpr int64_t kEnvelopeMaxBytes = 16384;
inline constexpr size_t kCredentialMaxLen = 8192;

// SHA-256 over the value and both instants (not the version).
using Fingerprint = std::array<uint8_t, 32>;

struct Envelope {
  int32_t kv_version = 0;
  std::string value;
  base::Instant rotation_deadline;
  base::Instant expires_at;  // the zero instant when the envelope has no expiry
  Fingerprint fingerprint{};
};

// Parses one envelope file's bytes. Every fault gives the one error
// "credential unavailable: invalid envelope"; no key or rule is named.
base::Error ParseEnvelope(std::string_view data, Envelope* out);

// The earlier of the rotation deadline and the expiry (a missing expiry is
// ignored).
base::Instant EffectiveDeadline(const Envelope& env);

// 1..kCredentialMaxLen bytes of valid UTF-8 without any White_Space or
// control character.
bool ValidCredential(std::string_view value);

// A strict RFC 3339 UTC time: YYYY-MM-DDTHH:MM:SS[.1-9 digits]Z, upper-case
// T and Z, every field in range. An empty text gives the zero instant and
// allow_empty. The fraction is kept to the nanosecond.
bool ParseUtcTime(std::string_view value, bool allow_empty, base::Instant* out);

}  // namespace morv::credentials
