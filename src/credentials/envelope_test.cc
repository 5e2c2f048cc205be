/*
 * Checks envelope parsing from whole JSON texts down to the credential, time, deadline and
 * fingerprint rules beneath it. Accepted inputs are compared field by field, while refused
 * envelopes must all give the same kind and text of error. Envelopes come from two builders:
 * EnvelopeJson for well-formed ones, and WithKey, which pastes raw JSON fragments so that a single
 * field can be broken.
 */
#include "credentials/envelope.h"

#include <string>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "testkit/envelope_text.h"

namespace morv::credentials {
namespace {

using testkit::EnvelopeJson;

// Bare text without JSON quotes. Passed to WithKey it gives malformed JSON, which one of the
// refusal cases relies on.
constexpr const char* kDeadline = "2030-01-01T00:00:00Z";

// The arguments are JSON source, so strings bring their own quotes. That lets a case put in a
// wrong type, such as null, or smuggle in a further member after the value, as "extra" does below.
std::string WithKey(std::string_view schema_version, std::string_view kv_version,
                    std::string_view value = R"("tok")",
                    std::string_view deadline = R"("2030-01-01T00:00:00Z")",
                    std::string_view expiry = R"("")") {
  return R"({"schema_version":)" + std::string(schema_version) + R"(,"kv_version":)" +
         std::string(kv_version) + R"(,"value":)" + std::string(value) +
         R"(,"rotation_deadline":)" + std::string(deadline) + R"(,"expires_at":)" +
         std::string(expiry) + "}";
}

TEST(ParseEnvelope, AcceptsWellFormedEnvelope) {
  Envelope env;
  ASSERT_FALSE(ParseEnvelope(
      EnvelopeJson(7, "s3cr\xc3\xa9t", "2030-01-01T00:00:00.123456789Z", "2031-02-03T04:05:06Z"),
      &env));
  EXPECT_EQ(env.kv_version, 7);
  EXPECT_EQ(env.value, "s3cr\xc3\xa9t");
  EXPECT_EQ(env.rotation_deadline, (base::Instant{1893456000, 123456789}));
  // 2031-02-03 is 33 days after 2031-01-01 (1924992000); adding 33 * 86400 and 14706 seconds for
  // 04:05:06 gives 1927857906.
  EXPECT_EQ(env.expires_at, (base::Instant{1927857906, 0}));
}

TEST(ParseEnvelope, EveryFaultIsTheOneInvalidEnvelopeError) {
  // The cases fail at different stages. Two envelopes in a row and a repeated key fail in the JSON
  // decoder, a missing "expires_at" or an added "extra" in the key set check, and 2147483648, one
  // past the 32-bit maximum, in the integer conversion. An empty deadline is refused although an
  // empty expiry is allowed.
  const std::string cases[] = {
      "",
      "[]",
      "not json",
      WithKey("2", "1"),
      WithKey("1", "0"),
      WithKey("1", "-1"),
      WithKey("1", "2147483648"),
      WithKey("1", "1.0"),
      WithKey("1", R"("1")"),
      WithKey("1", "1", "null"),
      WithKey("1", "1", R"("")"),
      WithKey("1", "1", R"("a b")"),
      WithKey("1", "1", R"("tok", "extra": 1)"),
      WithKey("1", "1", R"("tok")", R"("")"),
      WithKey("1", "1", R"("tok")", R"("2030-01-01T00:00:00+00:00")"),
      WithKey("1", "1", R"("tok")", R"("2030-01-01T00:00:00z")"),
      WithKey("1", "1", R"("tok")", kDeadline),
      WithKey("1", "1", R"("tok")", R"("2030-01-01T00:00:00Z")", "null"),
      WithKey("1", "1", R"("tok")", R"("2030-01-01T00:00:00Z")", R"("2030-02-30T00:00:00Z")"),
      R"({"schema_version":1,"kv_version":1,"value":"tok","rotation_deadline":"2030-01-01T00:00:00Z"})",
      WithKey("1", "1") + WithKey("1", "1"),
      R"({"schema_version":1,"schema_version":1,"kv_version":1,"value":"tok",)"
      R"("rotation_deadline":"2030-01-01T00:00:00Z","expires_at":""})",
  };
  for (const std::string& data : cases) {
    Envelope env;
    const base::Error err = ParseEnvelope(data, &env);
    EXPECT_TRUE(err.Is(kErrUnavailable)) << data;
    EXPECT_EQ(err.text(), "credential unavailable: invalid envelope") << data;
  }
}

TEST(ParseEnvelope, VersionLimits) {
  Envelope env;
  // The largest signed 32-bit value; the smallest accepted version, 1, follows.
  ASSERT_FALSE(ParseEnvelope(WithKey("1", "2147483647"), &env));
  EXPECT_EQ(env.kv_version, 2147483647);
  ASSERT_FALSE(ParseEnvelope(WithKey("1", "1"), &env));
  EXPECT_EQ(env.kv_version, 1);
}

TEST(ParseEnvelope, SizeLimit) {
  const std::string base = EnvelopeJson(1, "tok", kDeadline);
  // Trailing spaces are JSON whitespace, so the padding changes nothing but the size: 16384 bytes
  // pass and 16385 do not.
  const std::string at_limit = base + std::string(kEnvelopeMaxBytes - base.size(), ' ');
  Envelope env;
  EXPECT_FALSE(ParseEnvelope(at_limit, &env));
  EXPECT_EQ(ParseEnvelope(at_limit + " ", &env).text(), "credential unavailable: invalid envelope");
}

TEST(ParseEnvelope, PastDeadlineParses) {
  Envelope env;
  // The parser consults no clock; whether a deadline has passed is not its concern.
  EXPECT_FALSE(ParseEnvelope(EnvelopeJson(1, "tok", "1999-01-01T00:00:00Z"), &env));
}

TEST(ValidCredential, Cases) {
  // Some literals are split before "b" because a hex escape takes in every hex digit that follows:
  // "\xa0b" would be one oversized escape. The NUL case passes its length, since the conversion
  // from a literal would stop at the NUL. At the size limit the two-byte letter counts as two:
  // 8190 + 2 = 8192 passes.
  const struct {
    std::string value;
    bool valid;
  } cases[] = {
      {"abc", true},
      {"\xc3\xa9t\xc3\xa9", true},  // non-ASCII letters
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\xc2\xa0"
       "b",
       false},  // U+00A0 no-break space
      {"a\xe3\x80\x80"
       "b",
       false},  // U+3000 ideographic space
      {"a\xe2\x80\xa8"
       "b",
       false},  // U+2028 line separator
      {"a\xc2\x85"
       "b",
       false},  // U+0085
      {"a\x7f"
       "b",
       false},  // DEL
      {"a\xc2\x9f"
       "b",
       false},  // U+009F
      {std::string("a\0b", 3), false},
      {"a\xff"
       "b",
       false},  // invalid UTF-8
      {"a\xc0\xaf"
       "b",
       false},  // overlong
      {std::string(kCredentialMaxLen, 'x'), true},
      {std::string(kCredentialMaxLen + 1, 'x'), false},
      {std::string(kCredentialMaxLen - 2, 'x') + "\xc3\xa9", true},
      {std::string(kCredentialMaxLen - 1, 'x') + "\xc3\xa9", false},  // 8193 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidCredential(c.value), c.valid) << base::Quote(c.value);
  }
}

TEST(ParseUTCTime, Cases) {
  // The leap-year rows cover each rule: 2024 is divisible by 4, 2000 by 400, while 1900 is
  // divisible by 100 but not by 400 and has no February 29. 1709251199 is one second before
  // 2024-03-01. The fraction rows run from one digit to nine, with none and ten refused.
  const struct {
    const char* text;
    bool ok;
    base::Instant want;
  } cases[] = {
      {"2030-01-01T00:00:00Z", true, {1893456000, 0}},
      {"2030-01-01T00:00:00.5Z", true, {1893456000, 500000000}},
      {"2030-01-01T00:00:00.000000001Z", true, {1893456000, 1}},
      {"2030-01-01T00:00:00.123456789Z", true, {1893456000, 123456789}},
      {"2024-02-29T23:59:59Z", true, {1709251199, 0}},
      {"2000-02-29T00:00:00Z", true, {951782400, 0}},
      {"1970-01-01T00:00:00Z", true, {0, 0}},
      {"0001-01-01T00:00:00Z", true, {base::kZeroInstantUnixSeconds, 0}},
      {"2023-02-29T00:00:00Z", false, {}},
      {"1900-02-29T00:00:00Z", false, {}},
      {"2030-04-31T00:00:00Z", false, {}},
      {"2030-13-01T00:00:00Z", false, {}},
      {"2030-00-01T00:00:00Z", false, {}},
      {"2030-01-00T00:00:00Z", false, {}},
      {"2030-01-01T24:00:00Z", false, {}},
      {"2030-01-01T00:60:00Z", false, {}},
      {"2030-01-01T00:00:60Z", false, {}},
      {"2030-01-01t00:00:00Z", false, {}},
      {"2030-01-01 00:00:00Z", false, {}},
      {"2030-01-01T00:00:00z", false, {}},
      {"2030-01-01T00:00:00+00:00", false, {}},
      {"2030-01-01T00:00:00", false, {}},
      {"2030-01-01T00:00:00.Z", false, {}},
      {"2030-01-01T00:00:00.1234567890Z", false, {}},
      {"2030-01-01T00:00:00,5Z", false, {}},
      {"2030-1-01T00:00:00Z", false, {}},
      {"+030-01-01T00:00:00Z", false, {}},
      {"2030-01-01T00:00:00ZZ", false, {}},
      {"Z", false, {}},
  };
  for (const auto& c : cases) {
    base::Instant got;
    EXPECT_EQ(ParseUtcTime(c.text, false, &got), c.ok) << c.text;
    // A refused text gives no instant to compare: ParseUtcTime does not write one for the
    // non-empty texts in this table.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  // Starts nonzero, so IsZero shows that the empty text really wrote the zero instant.
  base::Instant got{1, 1};
  EXPECT_TRUE(ParseUtcTime("", true, &got));
  EXPECT_TRUE(got.IsZero());
  EXPECT_FALSE(ParseUtcTime("", false, &got));
}

// The rows cover a missing expiry, an expiry on either side of the deadline, and a tie, where both
// give the same instant.
TEST(EffectiveDeadline, EarlierOfDeadlineAndExpiry) {
  const struct {
    const char* deadline;
    const char* expiry;
    const char* want;
  } cases[] = {
      {"2030-01-02T00:00:00Z", "", "2030-01-02T00:00:00Z"},
      {"2030-01-02T00:00:00Z", "2030-01-03T00:00:00Z", "2030-01-02T00:00:00Z"},
      {"2030-01-02T00:00:00Z", "2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z"},
      {"2030-01-02T00:00:00Z", "2030-01-02T00:00:00Z", "2030-01-02T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Envelope env;
    ASSERT_FALSE(ParseEnvelope(EnvelopeJson(1, "tok", c.deadline, c.expiry), &env));
    EXPECT_EQ(base::FormatRFC3339Nano(EffectiveDeadline(env)), c.want);
  }
}

// Each comparison changes one input against the same base, so a mismatch points at that input.
TEST(Fingerprint, CoversValueAndInstantsNotVersionOrSpelling) {
  const auto fingerprint = [](int kv, const char* value, const char* deadline, const char* expiry) {
    Envelope env;
    EXPECT_FALSE(ParseEnvelope(EnvelopeJson(kv, value, deadline, expiry), &env));
    return env.fingerprint;
  };
  const Fingerprint base = fingerprint(1, "tok", "2030-01-01T00:00:00Z", "");
  // Only the version differs, and it is not hashed.
  EXPECT_EQ(base, fingerprint(2, "tok", "2030-01-01T00:00:00Z", ""));
  // ".000" parses to the same instant, and the hash covers the instant reformatted, not the text
  // as written.
  EXPECT_EQ(base, fingerprint(1, "tok", "2030-01-01T00:00:00.000Z", ""));
  // This expiry is the zero instant itself, the same value an empty expiry parses to, so the two
  // cannot be told apart.
  EXPECT_EQ(base, fingerprint(1, "tok", "2030-01-01T00:00:00Z", "0001-01-01T00:00:00Z"));
  EXPECT_NE(base, fingerprint(1, "tok2", "2030-01-01T00:00:00Z", ""));
  // One nanosecond is enough to change the digest, since the fraction is kept in full.
  EXPECT_NE(base, fingerprint(1, "tok", "2030-01-01T00:00:00.000000001Z", ""));
  EXPECT_NE(base, fingerprint(1, "tok", "2030-01-01T00:00:00Z", "2031-01-01T00:00:00Z"));
}

TEST(Fingerprint, IsSha256OfCanonicalText) {
  Envelope env;
  // Written as ".500" but hashed as ".5": formatting drops trailing zeros. The missing expiry is
  // hashed as the zero instant's text, not left out.
  ASSERT_FALSE(ParseEnvelope(EnvelopeJson(1, "tok", "2030-01-01T00:00:00.500Z"), &env));
  // sha256 of "tok\0" "2030-01-01T00:00:00.5Z\0" "0001-01-01T00:00:00Z"
  std::string hex;
  // Two hex digits per byte, high half first: a first byte of 0x51 gives "51".
  for (uint8_t b : env.fingerprint) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  EXPECT_EQ(hex, "511c821edf1cbe9cd3b084589e5f0c141ff2add901c4ae118295b4bba46a894b");
}

// Pins both halves of each error, the text and the kind that Is matches. An expired credential
// must not match kErrUnavailable, so that callers can tell the two apart.
TEST(Errors, KindsAndTexts) {
  EXPECT_EQ(UnavailableError("x").text(), "credential unavailable: x");
  EXPECT_TRUE(UnavailableError("x").Is(kErrUnavailable));
  EXPECT_EQ(ExpiredError().text(), "credential expired: deadline reached");
  EXPECT_TRUE(ExpiredError().Is(kErrExpired));
  EXPECT_FALSE(ExpiredError().Is(kErrUnavailable));
}

}  // namespace
}  // namespace morv::credentials
