/*
 * Turns the bytes of one envelope file into an Envelope or a single fixed error. ParseEnvelope
 * bounds the size, decodes the JSON, demands the exact key set and then checks the fields. It
 * works on a local Envelope and moves it out last, so a refused input leaves the caller's object
 * untouched. The fingerprint is taken from the parsed instants, not their text, so two spellings
 * of one time hash alike.
 */
#include "credentials/envelope.h"

// The low-level SHA-256 routines (deprecated in OpenSSL 3, still part of its
// API): the EVP interface sets up OpenSSL's provider machinery on first use,
// about 2 MiB of resident memory for this one digest.
#define OPENSSL_API_COMPAT 0x10100000L
#include <chrono>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/utf8.h"
#include "config/json_reader.h"

namespace morv::credentials {
namespace {

base::Error InvalidEnvelope() { return UnavailableError("invalid envelope"); }

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// 0x09 to 0x0D and 0x85 count as white space too; the overlap does not matter, since
// ValidCredential refuses either class.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Reads count decimal digits at text[pos].
bool Digits(std::string_view text, size_t pos, size_t count, int* out) {
  // Checks its own bounds, so it may be called on text that is too short. A sign is not a digit,
  // so "+030" is no year.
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
Fingerprint FingerprintOf(std::string_view value, base::Instant deadline, base::Instant expiry) {
  const std::string deadline_text = base::FormatRFC3339Nano(deadline);
  const std::string expiry_text = base::FormatRFC3339Nano(expiry);
  // SHA256_Final writes SHA256_DIGEST_LENGTH bytes into the array, so the sizes must agree.
  static_assert(std::tuple_size_v<Fingerprint> == SHA256_DIGEST_LENGTH);
  Fingerprint digest{};
  SHA256_CTX context;
  // These routines only fail on a null argument.
  SHA256_Init(&context);
  SHA256_Update(&context, value.data(), value.size());
  // The NUL marks where the value ends. ParseEnvelope has already refused control characters in
  // the value, so none can occur inside it and shift the boundary.
  SHA256_Update(&context, "", 1);
  SHA256_Update(&context, deadline_text.data(), deadline_text.size());
  SHA256_Update(&context, "", 1);
  SHA256_Update(&context, expiry_text.data(), expiry_text.size());
  SHA256_Final(digest.data(), &context);
  // The context may still buffer bytes of the value; unlike a plain memset, this call is not
  // optimised away.
  OPENSSL_cleanse(&context, sizeof context);
  return digest;
}

// Hands out a pointer into the tree, not a copy: it is valid only while the tree lives.
bool StringMember(const config::JsonValue& object, std::string_view key, const std::string** out) {
  const config::JsonValue* member = object.Find(key);
  if (member == nullptr || member->kind != config::JsonValue::Kind::kString) return false;
  *out = &member->text;
  return true;
}

}  // namespace

// The length limit counts bytes, not characters: 8191 ASCII bytes and a two-byte letter make 8193
// and are refused.
bool ValidCredential(std::string_view value) {
  if (value.empty() || value.size() > kCredentialMaxLen) return false;
  for (size_t pos = 0; pos < value.size();) {
    size_t width = 0;
    const char32_t rune = base::DecodeRune(value.substr(pos), &width);
    // Invalid UTF-8 decodes as a one-byte U+FFFD; it never goes into a header.
    if ((rune == base::kRuneError && width == 1) || IsWhiteSpace(rune) || IsControl(rune)) {
      return false;
    }
    pos += width;
  }
  return true;
}

bool ParseUtcTime(std::string_view value, bool allow_empty, base::Instant* out) {
  // Empty text sets *out even when it is refused; other refusals leave *out alone.
  if (value.empty()) {
    *out = base::Instant{};
    return allow_empty;
  }
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must precede value[4] and the later direct indexing. The shortest accepted text
  // has 20 characters: 19 for date and time, then Z.
  if (!Digits(value, 0, 4, &year) || value.size() < 20 || value[4] != '-' ||
      !Digits(value, 5, 2, &month) || value[7] != '-' || !Digits(value, 8, 2, &day) ||
      value[10] != 'T' || !Digits(value, 11, 2, &hour) || value[13] != ':' ||
      !Digits(value, 14, 2, &minute) || value[16] != ':' || !Digits(value, 17, 2, &second)) {
    return false;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (value[pos] == '.') {
    ++pos;
    size_t count = 0;
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') {
      // A tenth digit is refused before it is added, so nanos stays at or below 999999999 and fits
      // 32 bits.
      if (++count > 9) return false;
      nanos = nanos * 10 + (value[pos++] - '0');
    }
    if (count == 0) return false;
    // Scales to nanoseconds: ".5" gives 5 with count 1, and eight more factors of ten make
    // 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  // If the digits ran to the end of the text, the first test stops value[pos] from reading past
  // it.
  if (pos + 1 != value.size() || value[pos] != 'Z') return false;

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so February 30 fails here. A leap second (:60) is
  // refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  // Days since 1970-01-01, negative before it. 2030-01-01 is day 21915, and 21915 * 86400 =
  // 1893456000.
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  out->unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  out->nanos = nanos;
  return true;
}

base::Instant EffectiveDeadline(const Envelope& env) {
  // The zero instant lies in year 1 and would win the comparison, so a missing expiry is tested
  // first.
  if (env.expires_at.IsZero() || env.rotation_deadline < env.expires_at) {
    return env.rotation_deadline;
  }
  return env.expires_at;
}

base::Error ParseEnvelope(std::string_view data, Envelope* out) {
  if (static_cast<int64_t>(data.size()) > kEnvelopeMaxBytes) return InvalidEnvelope();
  config::JsonValue root;
  if (config::DecodeJsonDocument(data, &root)) return InvalidEnvelope();
  // With the exact key set established, the Find results below can be dereferenced without a null
  // test.
  if (root.kind != config::JsonValue::Kind::kObject ||
      !config::HasOnlyFields(
          root, {"schema_version", "kv_version", "value", "rotation_deadline", "expires_at"})) {
    return InvalidEnvelope();
  }
  int32_t schema_version = 0;
  Envelope env;
  const std::string* value = nullptr;
  const std::string* deadline = nullptr;
  const std::string* expiry = nullptr;
  // The order matters: each StringMember call must succeed before its pointer is dereferenced
  // further down the same condition.
  if (!config::JsonInt(*root.Find("schema_version"), &schema_version) ||
      !config::JsonInt(*root.Find("kv_version"), &env.kv_version) ||
      !StringMember(root, "value", &value) || !StringMember(root, "rotation_deadline", &deadline) ||
      !StringMember(root, "expires_at", &expiry) || schema_version != 1 || env.kv_version <= 0 ||
      !ValidCredential(*value) || !ParseUtcTime(*deadline, false, &env.rotation_deadline) ||
      !ParseUtcTime(*expiry, true, &env.expires_at)) {
    return InvalidEnvelope();
  }
  env.value = *value;
  env.fingerprint = FingerprintOf(env.value, env.rotation_deadline, env.expires_at);
  *out = std::move(env);
  return {};
}

}  // namespace morv::credentials
