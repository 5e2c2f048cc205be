/*
 * Runs the credential query guard on hand-built header messages and compares its verdict, the path
 * it finds or the decoded text with tables of expected results. Table rows become an HttpHeaders
 * message through HeadersOf; VerdictOf passes the message to RejectCredentialQuery and turns the
 * returned error into an enum value. The path lookup and the unescaping are also called directly,
 * so that a failure can be placed in one step of the guard. The tests share no state, and each
 * failing row is reported by its path, name or input.
 */
#include "extproc/query_guard.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morv::extproc {
namespace {

using envoy::service::ext_proc::v3::HttpHeaders;

// The guard's outcomes as plain values, so that a table can state them and gtest can compare them.
enum class Verdict { kAccept, kCredential, kMissingPath };

// An error that is neither sentinel still comes back as kMissingPath, but the failed expectation
// marks the test as failed even where the row wants kMissingPath.
Verdict VerdictOf(const HttpHeaders* headers) {
  const base::Error err = RejectCredentialQuery(headers);
  if (err.ok()) return Verdict::kAccept;
  if (err.Is(kErrCredentialQuery)) return Verdict::kCredential;
  EXPECT_TRUE(err.Is(kErrMissingPath)) << err.text();
  return Verdict::kMissingPath;
}

// One header entry. Leaving value or raw_value empty works like leaving it unset, because
// RequestPath only tests whether the text is empty.
struct Entry {
  std::string key;
  std::string value;
  std::string raw_value;
};

// Keeps the order and the duplicates of the entries; the path lookup depends on both.
HttpHeaders HeadersOf(const std::vector<Entry>& entries) {
  HttpHeaders h;
  // Creates the map even for an empty list, so has_headers() holds for every message built here.
  auto* map = h.mutable_headers();
  for (const Entry& e : entries) {
    auto* v = map->add_headers();
    v->set_key(e.key);
    v->set_value(e.value);
    v->set_raw_value(e.raw_value);
  }
  return h;
}

// In "/p?a=1;key=2" the first field ends at ';' and the second has its '=' after "key", which
// matches. "%254B%45%59" decodes once to "%4BEY" and folds to "%4bey", which is no credential key,
// whereas a second decoding would have made it "key".
TEST(QueryGuard, QueryFields) {
  const struct {
    std::string path;
    Verdict want;
  } cases[] = {
      {"/p", Verdict::kAccept},
      {"/p?", Verdict::kAccept},
      {"/p?&&;", Verdict::kAccept},
      {"/p?page=2&sort=asc", Verdict::kAccept},
      {"/p?API_KEY=abc", Verdict::kCredential},
      {"/p?a=1;key=2", Verdict::kCredential},
      {"/p?a=1&&key", Verdict::kCredential},
      {"/p?x-api-key", Verdict::kCredential},
      {"/p?X-Goog-Api-Key=1", Verdict::kCredential},
      {"/p?access_token=t", Verdict::kCredential},
      {"/p?apikey=", Verdict::kCredential},
      {"/p?api-key=1&b=2", Verdict::kCredential},
      // Escapes, hex digits in either case.
      {"/p?ap%69_key=x", Verdict::kCredential},
      {"/p?api%5Fkey=x", Verdict::kCredential},
      {"/p?api%5fkey=x", Verdict::kCredential},
      {"/p?%4B%45%59", Verdict::kCredential},
      // KELVIN SIGN and LATIN CAPITAL LETTER I WITH DOT ABOVE, raw and escaped.
      {"/p?\xE2\x84\xAA"
       "ey=1",
       Verdict::kCredential},
      {"/p?%E2%84%AAey=1", Verdict::kCredential},
      {"/p?%e2%84%aa%45%59", Verdict::kCredential},
      {"/p?AP\xC4\xB0_KEY=1", Verdict::kCredential},
      {"/p?ap%C4%B0key", Verdict::kCredential},
      // Other non-ASCII never matches: ANGSTROM SIGN, a stray lead byte
      // before a KELVIN SIGN, a truncated KELVIN SIGN, invalid UTF-8.
      {"/p?\xE2\x84\xAB"
       "ey=1",
       Verdict::kAccept},
      {"/p?\xF0\xE2\x84\xAA"
       "ey",
       Verdict::kAccept},
      {"/p?\xE2\x84"
       "ey",
       Verdict::kAccept},
      {"/p?key\xFF", Verdict::kAccept},
      // "+" is a blank; %2B is a literal plus; a decoded '%' is not decoded again.
      {"/p?api+key=x", Verdict::kAccept},
      {"/p?api%2Bkey=x", Verdict::kAccept},
      {"/p?%254B%45%59", Verdict::kAccept},
      {"/p?%%4B%45%59", Verdict::kAccept},
      // Whole keys only, values ignored, lone and short escapes literal.
      {"/p?keyx=1", Verdict::kAccept},
      {"/p?a=key", Verdict::kAccept},
      {"/p?a=key=1", Verdict::kAccept},
      {"/p?%=1", Verdict::kAccept},
      {"/p?ke%7", Verdict::kAccept},
      {"/p?ke%7=1", Verdict::kAccept},
      {"/p?key%", Verdict::kAccept},
      {"/p?%6Bey%00", Verdict::kAccept},
      // Only the first '?' starts the query; '#' is an ordinary byte.
      {"/p?x=1?key=2", Verdict::kAccept},
      {"/p??key=2", Verdict::kAccept},
      {"/p?a=1#&key=2", Verdict::kCredential},
      {"/p#frag?key=1", Verdict::kCredential},
  };
  for (const auto& c : cases) {
    // The path goes into raw_value, a bytes field, because some rows hold invalid UTF-8, which a
    // proto3 string field such as value must not carry.
    const HttpHeaders h = HeadersOf({{":path", "", c.path}});
    EXPECT_EQ(VerdictOf(&h), c.want) << c.path;
  }
}

TEST(QueryGuard, LongKeysAndManyFields) {
  // A credential key after many harmless fields, and after a long key that
  // is refused without decoding.
  std::string path = "/p?";
  // The trailing '&' matters: it ends the last field, so that the "KEY=1" appended below starts a
  // new one.
  for (int i = 0; i < 10000; ++i) path += "f" + std::to_string(i) + "=v&";
  // The longest credential key has 14 characters, so the limit for a raw key is 14 * 3 * 3 = 126
  // bytes; this one is far beyond it and must be skipped without ending the scan.
  path += std::string(100000, 'k') + "=1&";
  const HttpHeaders accepted = HeadersOf({{":path", "", path}});
  EXPECT_EQ(VerdictOf(&accepted), Verdict::kAccept);
  const HttpHeaders refused = HeadersOf({{":path", "", path + "KEY=1"}});
  EXPECT_EQ(VerdictOf(&refused), Verdict::kCredential);
}

// Order counts: an empty path entry before a non-empty one is passed over, but once a non-empty
// one is taken, a further path entry of any content makes the lookup fail.
TEST(QueryGuard, RequestPath) {
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::string> want;  // none: no path found
  } cases[] = {
      {"no path entry", {{"host", "h", ""}}, std::nullopt},
      {"raw_value", {{":path", "", "/r"}}, "/r"},
      {"value when raw_value is empty", {{":path", "/v", ""}}, "/v"},
      {"raw_value preferred", {{":path", "/v", "/r?key=1"}}, "/r?key=1"},
      {"key in any case", {{":PATH", "", "/r"}}, "/r"},
      {"key must match whole", {{":path2", "", "/r"}, {"path", "", "/s"}}, std::nullopt},
      {"both empty", {{":path", "", ""}}, std::nullopt},
      {"two non-empty", {{":path", "", "/a"}, {":path", "", "/b"}}, std::nullopt},
      {"same path twice", {{":path", "", "/a"}, {":Path", "/a", ""}}, std::nullopt},
      {"empty then non-empty", {{":path", "", ""}, {":path", "", "/b"}}, "/b"},
      {"any path entry after a non-empty one",
       {{":path", "", "/a"}, {":path", "", ""}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const HttpHeaders h = HeadersOf(c.entries);
    // Views bytes inside h, so it is only usable while h lives.
    std::string_view path;
    const bool found = RequestPath(&h, &path);
    EXPECT_EQ(found, c.want.has_value()) << c.name;
    // Testing c.want as well keeps a wrongly found path from dereferencing an empty optional after
    // the expectation above has failed.
    if (found && c.want) {
      EXPECT_EQ(path, *c.want) << c.name;
    } else {
      // Every missing path is the missing-path verdict.
      EXPECT_EQ(VerdictOf(&h), Verdict::kMissingPath) << c.name;
    }
  }
}

// Three different ways to have no path: a null message, a message whose map was never set, and a
// map that is present but has no entries.
TEST(QueryGuard, MissingHeaders) {
  EXPECT_EQ(VerdictOf(nullptr), Verdict::kMissingPath);
  const HttpHeaders no_map;
  EXPECT_EQ(VerdictOf(&no_map), Verdict::kMissingPath);
  HttpHeaders empty_map;
  empty_map.mutable_headers();
  EXPECT_EQ(VerdictOf(&empty_map), Verdict::kMissingPath);
}

// The query inspected must be that of the path RequestPath settles on, here the second entry's,
// and not that of the first entry with a matching key.
TEST(QueryGuard, PathSuppliedBySecondEntryIsChecked) {
  const HttpHeaders h = HeadersOf({{":path", "", ""}, {":path", "", "/p?key=1"}});
  EXPECT_EQ(VerdictOf(&h), Verdict::kCredential);
}

// In "%2541" the "%25" becomes '%' and the loop moves past it, so "41" is copied as it stands and
// the result is "%41". In "%%41" the first '%' is not followed by two hex digits and stays
// literal, while the second starts a valid escape.
TEST(LenientUnescape, Decoding) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},     {"plain", "plain"}, {"a+b", "a b"},   {"%41%62", "Ab"},
      {"%2B", "+"}, {"%25", "%"},       {"%2541", "%41"}, {"%", "%"},
      {"%4", "%4"}, {"%4g", "%4g"},     {"%%41", "%A"},   {"%00%ff", std::string("\x00\xff", 2)},
  };
  for (const auto& c : cases) {
    // Exactly the input's size, the smallest buffer the function's precondition allows.
    std::string out(c.in.size(), '?');
    EXPECT_EQ(LenientUnescape(c.in, out), c.want) << c.in;
  }
}

}  // namespace
}  // namespace morv::extproc
