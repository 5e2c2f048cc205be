#include "config/config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.h"

namespace morv::config {
namespace {

std::string JsonText(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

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
  Obj& str(const std::string& key, std::string_view value) { return set(key, JsonText(value)); }
  Obj& drop(const std::string& key) {
    std::erase_if(members_, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  std::string json() const {
    std::string out = "{";
    for (const auto& [k, v] : members_) {
      if (out.size() > 1) out += ",";
      out += JsonText(k) + ":" + v;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

Obj BindingJson(std::string_view id, std::string_view service = "svc") {
  Obj b;
  b.str("id", id).str("service", service).str("namespace", "").str("partition", "");
  b.str("file", std::string(id) + ".json").str("header_name", "authorization");
  b.str("header_scheme", "Bearer");
  return b;
}

std::string BindingList(const std::vector<Obj>& bindings) {
  std::string out = "[";
  for (const Obj& b : bindings) out += (out.size() > 1 ? "," : "") + b.json();
  return out + "]";
}

Obj Document(const std::vector<Obj>& bindings) {
  Obj d;
  d.set("schema_version", "1").str("credential_root", "/run/creds");
  d.set("bindings", BindingList(bindings));
  return d;
}

std::string Doc(const std::vector<Obj>& bindings) { return Document(bindings).json(); }
std::string WithBinding(Obj b) { return Doc({BindingJson("first", "first-svc"), std::move(b)}); }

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
  base::Error err = ParseConfigBytes(c.document, &cfg);
  if (std::string_view(c.want).empty()) {
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(cfg.bindings.empty());
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kErrBinding));
  EXPECT_EQ(err.text(), c.want);
  EXPECT_TRUE(cfg.bindings.empty()) << "no Config with an error";
}

INSTANTIATE_TEST_SUITE_P(
    Document, ParseConfigTable,
    testing::Values(
        Case{"minimal", Doc({BindingJson("a")}), kOk},
        Case{"root_slash_only", Document({BindingJson("a")}).str("credential_root", "/").json(),
             kOk},
        Case{"root_relative", Document({BindingJson("a")}).str("credential_root", "run").json(),
             kInvalid},
        Case{"root_empty", Document({BindingJson("a")}).str("credential_root", "").json(),
             kInvalid},
        Case{"root_not_string", Document({BindingJson("a")}).set("credential_root", "null").json(),
             kInvalid},
        Case{"schema_2", Document({BindingJson("a")}).set("schema_version", "2").json(), kInvalid},
        Case{"schema_string", Document({BindingJson("a")}).str("schema_version", "1").json(),
             kInvalid},
        Case{"schema_fraction", Document({BindingJson("a")}).set("schema_version", "1.0").json(),
             kInvalid},
        Case{"schema_exponent", Document({BindingJson("a")}).set("schema_version", "1e0").json(),
             kInvalid},
        Case{"schema_missing", Document({BindingJson("a")}).drop("schema_version").json(),
             kInvalid},
        Case{"extra_top_key", Document({BindingJson("a")}).set("extra", "null").json(), kInvalid},
        Case{"bindings_empty", Doc({}), kInvalid},
        Case{"bindings_null", Document({}).set("bindings", "null").json(), kInvalid},
        Case{"bindings_object", Document({}).set("bindings", "{}").json(), kInvalid},
        Case{"root_array", "[" + Doc({BindingJson("a")}) + "]", kInvalid},
        Case{"trailing_data", Doc({BindingJson("a")}) + "{}", kInvalid},
        Case{"bad_utf8", Doc({BindingJson("a")}) + " \xff", kInvalid},
        Case{"duplicate_json_key",
             Document({BindingJson("a")}).json().insert(1, R"("bindings":[],)"), kInvalid},
        // Identifiers and scopes.
        Case{"ids_differ_in_case", Doc({BindingJson("Pay", "s1"), BindingJson("pay", "s2")}), kOk},
        Case{"scope_characters", WithBinding(BindingJson("A-z_0.9", "svc-1.x_Y")), kOk},
        Case{"id_empty", WithBinding(BindingJson("")), kInvalid},
        Case{"id_space", WithBinding(BindingJson("a b")), kInvalid},
        Case{"service_empty", WithBinding(BindingJson("a", "")), kInvalid},
        Case{"id_non_ascii", WithBinding(BindingJson("caf\xc3\xa9")), kInvalid},
        Case{"service_non_ascii", WithBinding(BindingJson("a", "caf\xc3\xa9")), kInvalid},
        Case{"namespace_non_ascii", WithBinding(BindingJson("a").str("namespace", "\xc3\xa9")),
             kInvalid},
        Case{"partition_non_ascii", WithBinding(BindingJson("a").str("partition", "\xc3\xa9")),
             kInvalid},
        Case{"namespace_null", WithBinding(BindingJson("a").set("namespace", "null")), kInvalid},
        Case{"partition_null", WithBinding(BindingJson("a").set("partition", "null")), kInvalid},
        Case{"id_key_capitalised", WithBinding(BindingJson("a").drop("id").str("ID", "a")),
             kInvalid},
        Case{"extra_binding_key", WithBinding(BindingJson("a").str("note", "")), kInvalid},
        Case{"value_not_string", WithBinding(BindingJson("a").set("file", "1")), kInvalid},
        Case{"element_not_object", Document({}).set("bindings", R"(["a"])").json(), kInvalid},
        // Header table.
        Case{"authorization_apikey", WithBinding(BindingJson("a").str("header_scheme", "apikey")),
             kOk},
        Case{"x_api_key_empty",
             WithBinding(BindingJson("a").str("header_name", "x-api-key").str("header_scheme", "")),
             kOk},
        Case{"api_key_empty",
             WithBinding(BindingJson("a").str("header_name", "api-key").str("header_scheme", "")),
             kOk},
        Case{"goog_empty",
             WithBinding(
                 BindingJson("a").str("header_name", "x-goog-api-key").str("header_scheme", "")),
             kOk},
        Case{"scheme_lower_bearer", WithBinding(BindingJson("a").str("header_scheme", "bearer")),
             kInvalid},
        Case{"scheme_upper_apikey", WithBinding(BindingJson("a").str("header_scheme", "APIKEY")),
             kInvalid},
        Case{"authorization_no_scheme", WithBinding(BindingJson("a").str("header_scheme", "")),
             kInvalid},
        Case{"x_api_key_bearer", WithBinding(BindingJson("a").str("header_name", "x-api-key")),
             kInvalid},
        Case{"x_api_key_apikey",
             WithBinding(
                 BindingJson("a").str("header_name", "x-api-key").str("header_scheme", "apikey")),
             kInvalid},
        Case{"header_capitalised",
             WithBinding(BindingJson("a").str("header_name", "Authorization")), kInvalid},
        Case{"header_unknown", WithBinding(BindingJson("a").str("header_name", "cookie")),
             kInvalid},
        Case{"scheme_key_missing", WithBinding(BindingJson("a").drop("header_scheme")), kInvalid},
        Case{"scheme_key_missing_empty_only",
             WithBinding(BindingJson("a").str("header_name", "x-api-key").drop("header_scheme")),
             kInvalid},
        // Credential file names.
        Case{"file_leading_dot", WithBinding(BindingJson("a").str("file", ".hidden")), kOk},
        Case{"file_space_non_ascii",
             WithBinding(BindingJson("a").str("file", "cl\xc3\xa9 \xe2\x82\xac.json")), kOk},
        Case{"file_slash", WithBinding(BindingJson("a").str("file", "a/b")), kInvalid},
        Case{"file_backslash", WithBinding(BindingJson("a").str("file", "a\\b")), kInvalid},
        Case{"file_line_feed", WithBinding(BindingJson("a").str("file", "a\nb")), kInvalid},
        Case{"file_del", WithBinding(BindingJson("a").str("file", "a\x7f")), kInvalid},
        Case{"file_c1_control", WithBinding(BindingJson("a").str("file", "a\xc2\x85")), kInvalid},
        Case{"file_dot", WithBinding(BindingJson("a").str("file", ".")), kInvalid},
        Case{"file_dot_dot", WithBinding(BindingJson("a").str("file", "..")), kInvalid},
        Case{"file_empty", WithBinding(BindingJson("a").str("file", "")), kInvalid},
        // Uniqueness.
        Case{"duplicate_id", Doc({BindingJson("a", "s1"), BindingJson("a", "s2")}), kDuplicate},
        Case{"duplicate_destination", Doc({BindingJson("a"), BindingJson("b")}), kDuplicate},
        Case{"namespace_empty_vs_default",
             Doc({BindingJson("a"), BindingJson("b").str("namespace", "default")}), kDuplicate},
        Case{"partition_empty_vs_default",
             Doc({BindingJson("a"), BindingJson("b").str("partition", "default")}), kDuplicate},
        Case{"destination_differs_by_namespace",
             Doc({BindingJson("a"), BindingJson("b").str("namespace", "other")}), kOk},
        // The first faulty binding decides between the two messages ...
        Case{"duplicate_before_bad_header",
             Doc({BindingJson("a", "s1"), BindingJson("b", "s2"), BindingJson("a", "s3"),
                  BindingJson("d", "s4").str("header_name", "cookie")}),
             kDuplicate},
        Case{"bad_header_before_duplicate",
             Doc({BindingJson("a", "s1"), BindingJson("b", "s2"),
                  BindingJson("d", "s4").str("header_name", "cookie"), BindingJson("a", "s3")}),
             kInvalid},
        // ... but the structure of every binding is judged first.
        Case{"structure_after_duplicate_missing_key",
             Doc({BindingJson("a", "s1"), BindingJson("a", "s2"),
                  BindingJson("c", "s3").drop("file")}),
             kInvalid},
        Case{"structure_after_duplicate_extra_key",
             Doc({BindingJson("a", "s1"), BindingJson("a", "s2"),
                  BindingJson("c", "s3").str("x", "")}),
             kInvalid},
        Case{"structure_after_duplicate_non_string",
             Doc({BindingJson("a", "s1"), BindingJson("a", "s2"),
                  BindingJson("c", "s3").set("id", "true")}),
             kInvalid},
        Case{"structure_after_duplicate_not_object",
             Document({})
                 .set("bindings", "[" + BindingJson("a", "s1").json() + "," +
                                      BindingJson("a", "s2").json() + ",[]]")
                 .json(),
             kInvalid}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ParseConfig, FillsRecordsInFileOrder) {
  const std::string text =
      Doc({BindingJson("b2", "pay").str("namespace", "ns").str("partition", "p1"),
           BindingJson("b1", "ship").str("header_name", "x-api-key").str("header_scheme", "")});
  Config cfg;
  ASSERT_FALSE(ParseConfigBytes(text, &cfg));
  EXPECT_EQ(cfg.schema_version, 1);
  EXPECT_EQ(cfg.credential_root, "/run/creds");
  ASSERT_EQ(cfg.bindings.size(), 2u);
  EXPECT_EQ(cfg.bindings[0],
            (Binding{"b2", {"pay", "ns", "p1"}, "b2.json", "authorization", "Bearer"}));
  EXPECT_EQ(cfg.bindings[1],
            (Binding{"b1", {"ship", "default", "default"}, "b1.json", "x-api-key", ""}));
}

// A memory file holding data, positioned at its start.
class MemFile {
 public:
  explicit MemFile(const std::string& data) : fd_(memfd_create("config", MFD_CLOEXEC)) {
    EXPECT_TRUE(fd_);
    EXPECT_EQ(write(fd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    lseek(fd(), 0, SEEK_SET);
  }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

TEST(ParseConfig, SizeLimitFromDescriptor) {
  const std::string base = Doc({BindingJson("a")});
  const std::string exact = base + std::string(kConfigMaxBytes - base.size(), ' ');
  Config cfg;
  MemFile at_limit(exact);
  EXPECT_FALSE(ParseConfig(at_limit.fd(), &cfg));

  MemFile over(exact + " ");
  base::Error err = ParseConfig(over.fd(), &cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            std::string(kInvalid) + ": is larger than the 67108864-byte limit (67108865 bytes)");
  EXPECT_TRUE(err.Is(kErrBinding));
  EXPECT_FALSE(ParseConfigBytes(exact, &cfg));
  EXPECT_EQ(ParseConfigBytes(exact + " ", &cfg).text(), kInvalid);
}

TEST(ParseConfig, DirectoryIsInvalidConfigurationNamedAsOne) {
  const base::UniqueFd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  Config cfg;
  base::Error err = ParseConfig(dir.get(), &cfg);
  EXPECT_EQ(err.text(), std::string(kInvalid) + ": is a directory");
  EXPECT_TRUE(err.Is(kErrBinding));
}

TEST(ValidateConfig, ChecksScopesOnlyWhenFilled) {
  Config cfg{1, "/r", {Binding{"a", {"svc", "", ""}, "f", "x-api-key", ""}}};
  EXPECT_FALSE(ValidateConfig(cfg));
  // Without normalisation the triples are compared as given.
  cfg.bindings.push_back(Binding{"b", {"svc", "default", ""}, "f", "x-api-key", ""});
  EXPECT_FALSE(ValidateConfig(cfg));
  cfg.bindings.push_back(Binding{"c", {"svc", "default", ""}, "f", "x-api-key", ""});
  EXPECT_EQ(ValidateConfig(cfg).text(), kDuplicate);
  cfg.schema_version = 0;
  EXPECT_EQ(ValidateConfig(cfg).text(), kInvalid);
}

TEST(BindingError, WrapsKind) {
  base::Error err = BindingError("missing clock");
  EXPECT_TRUE(err.Is(kErrBinding));
  EXPECT_FALSE(err.Is(base::kErrCanceled));  // no other kind
  EXPECT_EQ(err.text(), "credential binding error: missing clock");
}

}  // namespace
}  // namespace morv::config
