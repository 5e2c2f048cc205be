// Fuzzes the envelope parse on arbitrary file contents, as a broken or hostile
// rotation agent could write them.
//
// A refused envelope gets the one fixed error (nothing of the file, so no
// secret, reaches a log). An accepted one holds a value that is safe to put
// in a header, and writing it back in the file format, under any version and
// with canonical timestamps, gives the same credential and fingerprint. The
// timestamp parser is also run on the raw input and must round-trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "config/config.h"
#include "credentials/envelope.h"
#include "fuzz_check.h"
#include "reference_utf8.h"

namespace {

using morv::base::Instant;
using morv::credentials::Envelope;

std::string EnvelopeText(int64_t kv_version, const std::string& value, const std::string& deadline,
                         const std::string& expiry) {
  const nlohmann::json doc = {{"schema_version", 1},
                              {"kv_version", kv_version},
                              {"value", value},
                              {"rotation_deadline", deadline},
                              {"expires_at", expiry}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

void CheckTime(std::string_view text) {
  morv::base::Instant t;
  if (!morv::credentials::ParseUtcTime(text, /*allow_empty=*/false, &t)) return;
  FUZZ_CHECK(text.ends_with('Z'));
  FUZZ_CHECK(t.nanos >= 0 && t.nanos <= 999'999'999);
  const std::string canonical = morv::base::FormatRFC3339Nano(t);
  morv::base::Instant again;
  FUZZ_CHECK(morv::credentials::ParseUtcTime(canonical, false, &again));
  FUZZ_CHECK(again == t);
  FUZZ_CHECK(morv::base::FormatRFC3339Nano(again) == canonical);
}

void CheckEnvelope(std::string_view data) {
  morv::credentials::Envelope env;
  const morv::base::Error err = morv::credentials::ParseEnvelope(data, &env);
  if (err) {
    FUZZ_CHECK(err.Is(morv::credentials::kErrUnavailable));
    FUZZ_CHECK(!err.Is(morv::config::kErrBinding) && !err.Is(morv::credentials::kErrExpired));
    FUZZ_CHECK(err.text() == "credential unavailable: invalid envelope");
    return;
  }
  FUZZ_CHECK(env.kv_version >= 1);
  FUZZ_CHECK(morv::credentials::ValidCredential(env.value));
  FUZZ_CHECK(!env.value.empty() && env.value.size() <= morv::credentials::kCredentialMaxLen);
  FUZZ_CHECK(fuzzref::ReferenceUTF8(env.value));
  for (const char c : env.value) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b > 0x20 && b != 0x7F);  // no ASCII blank or control in a header value
  }
  // The earlier of the two instants; no expiry leaves the rotation deadline.
  const morv::base::Instant effective = morv::credentials::EffectiveDeadline(env);
  if (env.expires_at.IsZero()) {
    FUZZ_CHECK(effective == env.rotation_deadline);
  } else {
    FUZZ_CHECK(effective == std::min(env.rotation_deadline, env.expires_at));
  }

  // Canonical timestamps and another version: same credential, same
  // fingerprint (the version is not part of it).
  const std::string deadline = morv::base::FormatRFC3339Nano(env.rotation_deadline);
  const std::string expiry =
      env.expires_at.IsZero() ? "" : morv::base::FormatRFC3339Nano(env.expires_at);
  const int64_t other_version = env.kv_version == INT32_MAX ? 1 : env.kv_version + 1;
  morv::credentials::Envelope again;
  FUZZ_CHECK(!morv::credentials::ParseEnvelope(
      EnvelopeText(other_version, env.value, deadline, expiry), &again));
  FUZZ_CHECK(again.kv_version == other_version && again.value == env.value);
  FUZZ_CHECK(again.rotation_deadline == env.rotation_deadline &&
             again.expires_at == env.expires_at);
  FUZZ_CHECK(again.fingerprint == env.fingerprint);

  // Another value changes the fingerprint.
  std::string changed = env.value;
  if (changed.size() < morv::credentials::kCredentialMaxLen) {
    changed.push_back('x');
  } else {
    changed.back() = changed.back() == 'x' ? 'y' : 'x';
    if (!morv::credentials::ValidCredential(changed)) return;  // cut a multi-byte character
  }
  FUZZ_CHECK(!morv::credentials::ParseEnvelope(
      EnvelopeText(env.kv_version, changed, deadline, expiry), &again));
  FUZZ_CHECK(again.fingerprint != env.fingerprint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckEnvelope(input);
  CheckTime(input);
  return 0;
}
