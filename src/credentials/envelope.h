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

namespace morv {

inline constexpr int64_t envelopeMaxBytes = 16384;
inline constexpr size_t credentialMaxLen = 8192;

// SHA-256 over the value and both instants (not the version).
using Fingerprint = std::array<uint8_t, 32>;

struct envelope {
  int32_t kvVersion = 0;
  std::string value;
  Instant rotationDeadline;
  Instant expiresAt;  // the zero instant when the envelope has no expiry
  Fingerprint fingerprint{};
};

// Parses one envelope file's bytes. Every fault gives the one error
// "credential unavailable: invalid envelope"; no key or rule is named.
Error parseEnvelope(std::string_view data, envelope* out);

// The earlier of the rotation deadline and the expiry (a missing expiry is
// ignored).
Instant effectiveDeadline(const envelope& env);

// 1..credentialMaxLen bytes of valid UTF-8 without any White_Space or
// control character.
bool validCredential(std::string_view value);

// A strict RFC 3339 UTC time: YYYY-MM-DDTHH:MM:SS[.1-9 digits]Z, upper-case
// T and Z, every field in range. An empty text gives the zero instant and
// allowEmpty. The fraction is kept to the nanosecond.
bool parseUTCTime(std::string_view value, bool allowEmpty, Instant* out);

}  // namespace morv
