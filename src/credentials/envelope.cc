#include "credentials/envelope.h"

// The low-level SHA-256 routines (deprecated in OpenSSL 3, still part of its
// API): the EVP interface sets up OpenSSL's provider machinery on first use,
// about 2 MiB of resident memory for this one digest.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>

#include "base/utf8.h"
#include "config/json_reader.h"

namespace morv {
namespace {

Error invalidEnvelope() { return unavailableError("invalid envelope"); }

// The Unicode White_Space property.
bool isWhiteSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Reads count decimal digits at text[pos].
bool digits(std::string_view text, size_t pos, size_t count, int* out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

// SHA-256 of value NUL deadline NUL expiry, hashed in pieces so that the
// value is never copied.
Fingerprint fingerprintOf(std::string_view value, Instant deadline, Instant expiry) {
  const std::string deadline_text = FormatRFC3339Nano(deadline);
  const std::string expiry_text = FormatRFC3339Nano(expiry);
  static_assert(std::tuple_size_v<Fingerprint> == SHA256_DIGEST_LENGTH);
  Fingerprint digest{};
  SHA256_CTX context;
  // These routines only fail on a null argument.
  SHA256_Init(&context);
  SHA256_Update(&context, value.data(), value.size());
  SHA256_Update(&context, "", 1);
  SHA256_Update(&context, deadline_text.data(), deadline_text.size());
  SHA256_Update(&context, "", 1);
  SHA256_Update(&context, expiry_text.data(), expiry_text.size());
  SHA256_Final(digest.data(), &context);
  OPENSSL_cleanse(&context, sizeof context);
  return digest;
}

bool stringMember(const JsonValue& object, std::string_view key, const std::string** out) {
  const JsonValue* member = object.Find(key);
  if (member == nullptr || member->kind != JsonValue::Kind::kString) return false;
  *out = &member->text;
  return true;
}

}  // namespace

bool validCredential(std::string_view value) {
  if (value.empty() || value.size() > credentialMaxLen) return false;
  for (size_t pos = 0; pos < value.size();) {
    size_t width = 0;
    const char32_t rune = DecodeRune(value.substr(pos), &width);
    // Invalid UTF-8 decodes as a one-byte U+FFFD; it never goes into a header.
    if ((rune == kRuneError && width == 1) || isWhiteSpace(rune) || isControl(rune)) {
      return false;
    }
    pos += width;
  }
  return true;
}

bool parseUTCTime(std::string_view value, bool allowEmpty, Instant* out) {
  if (value.empty()) {
    *out = Instant{};
    return allowEmpty;
  }
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(value, 0, 4, &year) || value.size() < 20 || value[4] != '-' ||
      !digits(value, 5, 2, &month) || value[7] != '-' || !digits(value, 8, 2, &day) ||
      value[10] != 'T' || !digits(value, 11, 2, &hour) || value[13] != ':' ||
      !digits(value, 14, 2, &minute) || value[16] != ':' || !digits(value, 17, 2, &second)) {
    return false;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (value[pos] == '.') {
    ++pos;
    size_t count = 0;
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') {
      if (++count > 9) return false;
      nanos = nanos * 10 + (value[pos++] - '0');
    }
    if (count == 0) return false;
    for (; count < 9; ++count) nanos *= 10;
  }
  if (pos + 1 != value.size() || value[pos] != 'Z') return false;

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  out->unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  out->nanos = nanos;
  return true;
}

Instant effectiveDeadline(const envelope& env) {
  if (env.expiresAt.IsZero() || env.rotationDeadline < env.expiresAt) {
    return env.rotationDeadline;
  }
  return env.expiresAt;
}

Error parseEnvelope(std::string_view data, envelope* out) {
  if (static_cast<int64_t>(data.size()) > envelopeMaxBytes) return invalidEnvelope();
  JsonValue root;
  if (decodeJSONDocument(data, &root)) return invalidEnvelope();
  if (root.kind != JsonValue::Kind::kObject ||
      !hasOnlyFields(root, {"schema_version", "kv_version", "value", "rotation_deadline",
                            "expires_at"})) {
    return invalidEnvelope();
  }
  int32_t schemaVersion = 0;
  envelope env;
  const std::string* value = nullptr;
  const std::string* deadline = nullptr;
  const std::string* expiry = nullptr;
  if (!jsonInt(*root.Find("schema_version"), &schemaVersion) ||
      !jsonInt(*root.Find("kv_version"), &env.kvVersion) || !stringMember(root, "value", &value) ||
      !stringMember(root, "rotation_deadline", &deadline) ||
      !stringMember(root, "expires_at", &expiry) || schemaVersion != 1 || env.kvVersion <= 0 ||
      !validCredential(*value) || !parseUTCTime(*deadline, false, &env.rotationDeadline) ||
      !parseUTCTime(*expiry, true, &env.expiresAt)) {
    return invalidEnvelope();
  }
  env.value = *value;
  env.fingerprint = fingerprintOf(env.value, env.rotationDeadline, env.expiresAt);
  *out = std::move(env);
  return {};
}

}  // namespace morv
