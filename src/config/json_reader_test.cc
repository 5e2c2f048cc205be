#include "config/json_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace morv::config {
namespace {

using Kind = JsonValue::Kind;

// A pipe already holding data and closed for writing.
class PipeReader {
 public:
  explicit PipeReader(const std::string& data) {
    base::UniqueFd write_end;
    EXPECT_TRUE(base::MakePipe(&read_end_, &write_end));
    EXPECT_EQ(write(write_end.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  int fd() const { return read_end_.get(); }

 private:
  base::UniqueFd read_end_;
};

TEST(ReadBounded, AcceptsExactlyMaximumAndRefusesOneByteMore) {
  std::string out;
  PipeReader exact(std::string(1000, 'x'));
  ASSERT_FALSE(ReadBounded(exact.fd(), 1000, &out));
  EXPECT_EQ(out.size(), 1000u);

  PipeReader over(std::string(1001, 'x'));
  base::Error err = ReadBounded(over.fd(), 1000, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "input exceeds maximum");
  EXPECT_TRUE(out.empty());
}

TEST(ReadBounded, LargestMaximumReadsToTheEnd) {
  std::string out;
  PipeReader small("abc");
  ASSERT_FALSE(ReadBounded(small.fd(), std::numeric_limits<int64_t>::max(), &out));
  EXPECT_EQ(out, "abc");
}

TEST(ReadBounded, PassesReadErrorOn) {
  const base::UniqueFd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::string out;
  base::Error err = ReadBounded(dir.get(), 10, &out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text(), "input exceeds maximum");
}

TEST(DecodeJSONDocument, BuildsTreeWithLiteralNumbers) {
  JsonValue v;
  ASSERT_FALSE(DecodeJsonDocument(
      R"( {"a": [1, -2, 1.50, 2e3, 18446744073709551615, 123456789012345678901234],
          "b": {"c": null, "d": true, "e": "x\u00e9\n"}, "f": [], "g": null} )"
      "\n",
      &v));
  ASSERT_EQ(v.kind, Kind::kObject);
  const JsonValue& a = *v.Find("a");
  ASSERT_EQ(a.array.size(), 6u);
  const char* literals[] = {
      "1", "-2", "1.50", "2e3", "18446744073709551615", "123456789012345678901234"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(a.array[i].kind, Kind::kNumber);
    EXPECT_EQ(a.array[i].text, literals[i]);
  }
  const JsonValue& b = *v.Find("b");
  EXPECT_EQ(b.Find("c")->kind, Kind::kNull);
  EXPECT_TRUE(b.Find("d")->boolean);
  EXPECT_EQ(b.Find("e")->text, "x\xc3\xa9\n");
  EXPECT_EQ(v.Find("f")->kind, Kind::kArray);
  EXPECT_TRUE(v.Find("f")->array.empty());
  EXPECT_EQ(v.Find("g")->kind, Kind::kNull);
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(a.Find("a"), nullptr);  // not an object
}

TEST(DecodeJSONDocument, AcceptsNestingUpToTheBound) {
  const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  JsonValue v;
  EXPECT_FALSE(DecodeJsonDocument(deep, &v));
}

struct Refusal {
  const char* name;
  std::string input;
  const char* text;  // nullptr: a syntax error, text not fixed
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

class DecodeRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(DecodeRefusal, Refuses) {
  const Refusal& c = GetParam();
  JsonValue v;
  v.kind = Kind::kBool;
  base::Error err = DecodeJsonDocument(c.input, &v);
  ASSERT_TRUE(err) << c.name;
  if (c.text != nullptr) {
    EXPECT_EQ(err.text(), c.text);
  }
  EXPECT_EQ(v.kind, Kind::kNull) << "no partial tree";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeRefusal,
    testing::Values(
        Refusal{"empty", "", nullptr}, Refusal{"whitespace", " \n\t\r", nullptr},
        Refusal{"bom", "\xef\xbb\xbf{}", nullptr},
        Refusal{"bad_utf8_in_string", "{\"a\":\"\xff\"}", "invalid UTF-8"},
        Refusal{"bad_utf8_beats_syntax", "{\"a\":\"\xc0\xaf\" ,,,", "invalid UTF-8"},
        Refusal{"surrogate_bytes", "\"\xed\xa0\x80\"", "invalid UTF-8"},
        Refusal{"duplicate_key", R"({"a":1,"a":2})", "duplicate object key"},
        Refusal{"duplicate_key_by_escape", R"({"ab":1,"\u0061b":2})", "duplicate object key"},
        Refusal{"duplicate_before_bad_value", R"({"a":1,"a":[})", "duplicate object key"},
        Refusal{"duplicate_nested", R"([{"x":{"k":1,"k":1}}])", "duplicate object key"},
        Refusal{"two_values", "{} {}", "trailing data"},
        Refusal{"two_numbers", "1 2", "trailing data"},
        Refusal{"nul_after_value", std::string("{}\0{}", 5), nullptr},
        Refusal{"cut_array", "[1, 2", "invalid array"},
        Refusal{"cut_object", R"({"a": 1)", "invalid object"},
        Refusal{"array_closed_by_brace", "[1}", "invalid array"},
        Refusal{"object_closed_by_bracket", R"({"a":1])", "invalid object"},
        Refusal{"missing_colon", R"({"a" 1})", nullptr},
        Refusal{"non_string_key", R"({1:2})", nullptr}, Refusal{"trailing_comma", "[1,]", nullptr},
        Refusal{"lone_close", "]", nullptr},
        Refusal{"too_deep", std::string(kMaxJsonDepth + 1, '['), "nesting too deep"},
        Refusal{"deep_input", std::string(1 << 20, '['), "nesting too deep"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(DecodeJSONDocument, SyntaxErrorNeverQuotesInput) {
  JsonValue v;
  base::Error err = DecodeJsonDocument("{\"value\":\"hunter2\x01\"}", &v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().find("hunter2"), std::string::npos) << err.text();
}

TEST(JsonInt, Bounds) {
  struct Case {
    JsonValue value;
    bool ok;
    int32_t want;
  };
  auto number = [](const char* text) {
    JsonValue v;
    v.kind = Kind::kNumber;
    v.text = text;
    return v;
  };
  JsonValue digits;
  digits.kind = Kind::kString;
  digits.text = "1";
  JsonValue boolean;
  boolean.kind = Kind::kBool;
  const Case cases[] = {
      {number("1"), true, 1},
      {number("-2147483648"), true, -2147483648},
      {number("2147483647"), true, 2147483647},
      {number("-0"), true, 0},
      {number("2147483648"), false, 0},
      {number("-2147483649"), false, 0},
      {number("99999999999999999999"), false, 0},
      {number("1.0"), false, 0},
      {number("1e2"), false, 0},
      {number("1E0"), false, 0},
      {digits, false, 0},
      {boolean, false, 0},
      {JsonValue{}, false, 0},
  };
  for (const Case& c : cases) {
    int32_t got = 7;
    EXPECT_EQ(JsonInt(c.value, &got), c.ok) << c.value.text;
    EXPECT_EQ(got, c.want) << c.value.text;
  }
}

TEST(JsonInt, ReadsDecodedNumbers) {
  JsonValue v;
  ASSERT_FALSE(DecodeJsonDocument("[-0, 7, 1.0]", &v));
  int32_t n;
  EXPECT_TRUE(JsonInt(v.array[0], &n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(JsonInt(v.array[1], &n));
  EXPECT_EQ(n, 7);
  EXPECT_FALSE(JsonInt(v.array[2], &n));
}

TEST(HasOnlyFields, DemandsExactKeySet) {
  JsonValue v;
  ASSERT_FALSE(DecodeJsonDocument(R"({"a":1,"b":null})", &v));
  EXPECT_TRUE(HasOnlyFields(v, {"a", "b"}));
  EXPECT_TRUE(HasOnlyFields(v, {"b", "a"}));
  EXPECT_FALSE(HasOnlyFields(v, {"a"}));            // one key more than listed
  EXPECT_FALSE(HasOnlyFields(v, {"a", "b", "c"}));  // lacks a listed key
  EXPECT_FALSE(HasOnlyFields(v, {"a", "B"}));
  JsonValue array;
  ASSERT_FALSE(DecodeJsonDocument("[]", &array));
  EXPECT_FALSE(HasOnlyFields(array, {}));
}

}  // namespace
}  // namespace morv::config
