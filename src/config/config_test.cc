#include "config/config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace morv {
namespace {

std::string jsonText(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// A JSON object written member by member from raw JSON texts, so that tests
// can drop, add or mistype any key.
class Obj {
 public:
  Obj& set(const std::string& key, std::string raw) {
    for (auto& m : members_) {
      if (m.first == key) {
        m.second = std::move(raw);
        return *this;
      }
    }
    members_.emplace_back(key, std::move(raw));
    return *this;
  }
  Obj& str(const std::string& key, std::string_view value) { return set(key, jsonText(value)); }
  Obj& drop(const std::string& key) {
    std::erase_if(members_, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  std::string json() const {
    std::string out = "{";
    for (const auto& [k, v] : members_) {
      if (out.size() > 1) out += ",";
      out += jsonText(k) + ":" + v;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

Obj binding(std::string_view id, std::string_view service = "svc") {
  Obj b;
  b.str("id", id).str("service", service).str("namespace", "").str("partition", "");
  b.str("file", std::string(id) + ".json").str("header_name", "authorization");
  b.str("header_scheme", "Bearer");
  return b;
}

std::string bindingList(const std::vector<Obj>& bindings) {
  std::string out = "[";
  for (const Obj& b : bindings) out += (out.size() > 1 ? "," : "") + b.json();
  return out + "]";
}

Obj document(const std::vector<Obj>& bindings) {
  Obj d;
  d.set("schema_version", "1").str("credential_root", "/run/creds");
  d.set("bindings", bindingList(bindings));
  return d;
}

std::string doc(const std::vector<Obj>& bindings) { return document(bindings).json(); }
std::string withBinding(Obj b) { return doc({binding("first", "first-svc"), std::move(b)}); }

constexpr const char* kOk = "";
constexpr const char* kInvalid = "credential binding error: invalid configuration";
constexpr const char* kDuplicate = "credential binding error: duplicate binding";

struct Case {
  const char* name;
  std::string document;
  const char* want;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ParseConfigTable : public testing::TestWithParam<Case> {};

TEST_P(ParseConfigTable, Verdict) {
  const Case& c = GetParam();
  Config cfg;
  Error err = ParseConfigBytes(c.document, &cfg);
  if (std::string_view(c.want).empty()) {
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(cfg.Bindings.empty());
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrBinding));
  EXPECT_EQ(err.text(), c.want);
  EXPECT_TRUE(cfg.Bindings.empty()) << "no Config with an error";
}

INSTANTIATE_TEST_SUITE_P(
    Document, ParseConfigTable,
    testing::Values(
        Case{"minimal", doc({binding("a")}), kOk},
        Case{"root_slash_only", document({binding("a")}).str("credential_root", "/").json(), kOk},
        Case{"root_relative", document({binding("a")}).str("credential_root", "run").json(),
             kInvalid},
        Case{"root_empty", document({binding("a")}).str("credential_root", "").json(), kInvalid},
        Case{"root_not_string", document({binding("a")}).set("credential_root", "null").json(),
             kInvalid},
        Case{"schema_2", document({binding("a")}).set("schema_version", "2").json(), kInvalid},
        Case{"schema_string", document({binding("a")}).str("schema_version", "1").json(),
             kInvalid},
        Case{"schema_fraction", document({binding("a")}).set("schema_version", "1.0").json(),
             kInvalid},
        Case{"schema_exponent", document({binding("a")}).set("schema_version", "1e0").json(),
             kInvalid},
        Case{"schema_missing", document({binding("a")}).drop("schema_version").json(), kInvalid},
        Case{"extra_top_key", document({binding("a")}).set("extra", "null").json(), kInvalid},
        Case{"bindings_empty", doc({}), kInvalid},
        Case{"bindings_null", document({}).set("bindings", "null").json(), kInvalid},
        Case{"bindings_object", document({}).set("bindings", "{}").json(), kInvalid},
        Case{"root_array", "[" + doc({binding("a")}) + "]", kInvalid},
        Case{"trailing_data", doc({binding("a")}) + "{}", kInvalid},
        Case{"bad_utf8", doc({binding("a")}) + " \xff", kInvalid},
        Case{"duplicate_json_key", document({binding("a")}).json().insert(1, R"("bindings":[],)"),
             kInvalid},
        // Identifiers and scopes.
        Case{"ids_differ_in_case", doc({binding("Pay", "s1"), binding("pay", "s2")}), kOk},
        Case{"scope_characters", withBinding(binding("A-z_0.9", "svc-1.x_Y")), kOk},
        Case{"id_empty", withBinding(binding("")), kInvalid},
        Case{"id_space", withBinding(binding("a b")), kInvalid},
        Case{"service_empty", withBinding(binding("a", "")), kInvalid},
        Case{"id_non_ascii", withBinding(binding("caf\xc3\xa9")), kInvalid},
        Case{"service_non_ascii", withBinding(binding("a", "caf\xc3\xa9")), kInvalid},
        Case{"namespace_non_ascii", withBinding(binding("a").str("namespace", "\xc3\xa9")),
             kInvalid},
        Case{"partition_non_ascii", withBinding(binding("a").str("partition", "\xc3\xa9")),
             kInvalid},
        Case{"namespace_null", withBinding(binding("a").set("namespace", "null")), kInvalid},
        Case{"partition_null", withBinding(binding("a").set("partition", "null")), kInvalid},
        Case{"id_key_capitalised", withBinding(binding("a").drop("id").str("ID", "a")), kInvalid},
        Case{"extra_binding_key", withBinding(binding("a").str("note", "")), kInvalid},
        Case{"value_not_string", withBinding(binding("a").set("file", "1")), kInvalid},
        Case{"element_not_object", document({}).set("bindings", R"(["a"])").json(), kInvalid},
        // Header table.
        Case{"authorization_apikey", withBinding(binding("a").str("header_scheme", "apikey")),
             kOk},
        Case{"x_api_key_empty",
             withBinding(binding("a").str("header_name", "x-api-key").str("header_scheme", "")),
             kOk},
        Case{"api_key_empty",
             withBinding(binding("a").str("header_name", "api-key").str("header_scheme", "")),
             kOk},
        Case{"goog_empty",
             withBinding(
                 binding("a").str("header_name", "x-goog-api-key").str("header_scheme", "")),
             kOk},
        Case{"scheme_lower_bearer", withBinding(binding("a").str("header_scheme", "bearer")),
             kInvalid},
        Case{"scheme_upper_apikey", withBinding(binding("a").str("header_scheme", "APIKEY")),
             kInvalid},
        Case{"authorization_no_scheme", withBinding(binding("a").str("header_scheme", "")),
             kInvalid},
        Case{"x_api_key_bearer", withBinding(binding("a").str("header_name", "x-api-key")),
             kInvalid},
        Case{"x_api_key_apikey",
             withBinding(
                 binding("a").str("header_name", "x-api-key").str("header_scheme", "apikey")),
             kInvalid},
        Case{"header_capitalised", withBinding(binding("a").str("header_name", "Authorization")),
             kInvalid},
        Case{"header_unknown", withBinding(binding("a").str("header_name", "cookie")), kInvalid},
        Case{"scheme_key_missing", withBinding(binding("a").drop("header_scheme")), kInvalid},
        Case{"scheme_key_missing_empty_only",
             withBinding(binding("a").str("header_name", "x-api-key").drop("header_scheme")),
             kInvalid},
        // Credential file names.
        Case{"file_leading_dot", withBinding(binding("a").str("file", ".hidden")), kOk},
        Case{"file_space_non_ascii",
             withBinding(binding("a").str("file", "cl\xc3\xa9 \xe2\x82\xac.json")), kOk},
        Case{"file_slash", withBinding(binding("a").str("file", "a/b")), kInvalid},
        Case{"file_backslash", withBinding(binding("a").str("file", "a\\b")), kInvalid},
        Case{"file_line_feed", withBinding(binding("a").str("file", "a\nb")), kInvalid},
        Case{"file_del", withBinding(binding("a").str("file", "a\x7f")), kInvalid},
        Case{"file_c1_control", withBinding(binding("a").str("file", "a\xc2\x85")), kInvalid},
        Case{"file_dot", withBinding(binding("a").str("file", ".")), kInvalid},
        Case{"file_dot_dot", withBinding(binding("a").str("file", "..")), kInvalid},
        Case{"file_empty", withBinding(binding("a").str("file", "")), kInvalid},
        // Uniqueness.
        Case{"duplicate_id", doc({binding("a", "s1"), binding("a", "s2")}), kDuplicate},
        Case{"duplicate_destination", doc({binding("a"), binding("b")}), kDuplicate},
        Case{"namespace_empty_vs_default",
             doc({binding("a"), binding("b").str("namespace", "default")}), kDuplicate},
        Case{"partition_empty_vs_default",
             doc({binding("a"), binding("b").str("partition", "default")}), kDuplicate},
        Case{"destination_differs_by_namespace",
             doc({binding("a"), binding("b").str("namespace", "other")}), kOk},
        // The first faulty binding decides between the two messages ...
        Case{"duplicate_before_bad_header",
             doc({binding("a", "s1"), binding("b", "s2"), binding("a", "s3"),
                  binding("d", "s4").str("header_name", "cookie")}),
             kDuplicate},
        Case{"bad_header_before_duplicate",
             doc({binding("a", "s1"), binding("b", "s2"),
                  binding("d", "s4").str("header_name", "cookie"), binding("a", "s3")}),
             kInvalid},
        // ... but the structure of every binding is judged first.
        Case{"structure_after_duplicate_missing_key",
             doc({binding("a", "s1"), binding("a", "s2"), binding("c", "s3").drop("file")}),
             kInvalid},
        Case{"structure_after_duplicate_extra_key",
             doc({binding("a", "s1"), binding("a", "s2"), binding("c", "s3").str("x", "")}),
             kInvalid},
        Case{"structure_after_duplicate_non_string",
             doc({binding("a", "s1"), binding("a", "s2"), binding("c", "s3").set("id", "true")}),
             kInvalid},
        Case{"structure_after_duplicate_not_object",
             document({}).set("bindings", "[" + binding("a", "s1").json() + "," +
                                              binding("a", "s2").json() + ",[]]")
                 .json(),
             kInvalid}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ParseConfig, FillsRecordsInFileOrder) {
  const std::string text =
      doc({binding("b2", "pay").str("namespace", "ns").str("partition", "p1"),
           binding("b1", "ship").str("header_name", "x-api-key").str("header_scheme", "")});
  Config cfg;
  ASSERT_FALSE(ParseConfigBytes(text, &cfg));
  EXPECT_EQ(cfg.SchemaVersion, 1);
  EXPECT_EQ(cfg.CredentialRoot, "/run/creds");
  ASSERT_EQ(cfg.Bindings.size(), 2u);
  EXPECT_EQ(cfg.Bindings[0], (Binding{"b2", {"pay", "ns", "p1"}, "b2.json", "authorization",
                                      "Bearer"}));
  EXPECT_EQ(cfg.Bindings[1],
            (Binding{"b1", {"ship", "default", "default"}, "b1.json", "x-api-key", ""}));
}

// A memory file holding data, positioned at its start.
class MemFile {
 public:
  explicit MemFile(const std::string& data) : fd_(memfd_create("config", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    lseek(fd_, 0, SEEK_SET);
  }
  ~MemFile() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(ParseConfig, SizeLimitFromDescriptor) {
  const std::string base = doc({binding("a")});
  const std::string exact = base + std::string(configMaxBytes - base.size(), ' ');
  Config cfg;
  MemFile at_limit(exact);
  EXPECT_FALSE(ParseConfig(at_limit.fd(), &cfg));

  MemFile over(exact + " ");
  Error err = ParseConfig(over.fd(), &cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), kInvalid);
  EXPECT_FALSE(ParseConfigBytes(exact, &cfg));
  EXPECT_EQ(ParseConfigBytes(exact + " ", &cfg).text(), kInvalid);
}

TEST(ParseConfig, ReadFailureIsInvalidConfiguration) {
  const int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Config cfg;
  Error err = ParseConfig(dir, &cfg);
  close(dir);
  EXPECT_EQ(err.text(), kInvalid);
  EXPECT_TRUE(err.Is(ErrBinding));
}

TEST(ValidateConfig, ChecksScopesOnlyWhenFilled) {
  Config cfg{1, "/r", {Binding{"a", {"svc", "", ""}, "f", "x-api-key", ""}}};
  EXPECT_FALSE(validateConfig(cfg));
  // Without normalisation the triples are compared as given.
  cfg.Bindings.push_back(Binding{"b", {"svc", "default", ""}, "f", "x-api-key", ""});
  EXPECT_FALSE(validateConfig(cfg));
  cfg.Bindings.push_back(Binding{"c", {"svc", "default", ""}, "f", "x-api-key", ""});
  EXPECT_EQ(validateConfig(cfg).text(), kDuplicate);
  cfg.SchemaVersion = 0;
  EXPECT_EQ(validateConfig(cfg).text(), kInvalid);
}

TEST(BindingError, WrapsKind) {
  Error err = bindingError("missing clock");
  EXPECT_TRUE(err.Is(ErrBinding));
  EXPECT_FALSE(err.Is(ErrCanceled));  // no other kind
  EXPECT_EQ(err.text(), "credential binding error: missing clock");
}

}  // namespace
}  // namespace morv
