// Fuzzes the strict JSON reader and the processor configuration parse on
// arbitrary bytes.
//
// The reader is checked against a reference built from independent parts: a
// UTF-8 validator written here, nlohmann's tokenizer for the grammar, and its
// event stream for nesting depth and duplicate keys. The reader must accept
// exactly what the reference accepts and return the same tree. The
// configuration parse must fail only with its two fixed errors, and what it
// accepts must be valid and survive a round trip through its own format.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/json_reader.h"
#include "fuzz_check.h"
#include "reference_utf8.h"

namespace {

using morv::config::JsonValue;
using Kind = morv::config::JsonValue::Kind;

// Watches the tokenizer's events for what the grammar alone allows: nesting
// depth and a key given twice in one object.
class ReferenceEvents final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    max_depth = std::max(max_depth, ++depth_);
    return true;
  }
  bool key(string_t& key) override {
    if (!keys_.back().insert(key).second) duplicate = true;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    keys_.emplace_back();
    max_depth = std::max(max_depth, ++depth_);
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool duplicate = false;
  size_t max_depth = 0;

 private:
  size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

// The reader's tree equals nlohmann's for the same document. Numbers keep
// their literal text, so they are compared through what the format parsers
// read from them.
void CheckSameTree(const morv::config::JsonValue& ours, const nlohmann::json& ref) {
  switch (ours.kind) {
    case Kind::kNull:
      FUZZ_CHECK(ref.is_null());
      return;
    case Kind::kBool:
      FUZZ_CHECK(ref.is_boolean() && ref.get<bool>() == ours.boolean);
      return;
    case Kind::kString:
      FUZZ_CHECK(ref.is_string() && ref.get_ref<const std::string&>() == ours.text);
      return;
    case Kind::kNumber: {
      FUZZ_CHECK(ref.is_number());
      int32_t value;
      const bool is_int32 = ref.is_number_integer() &&
                            ((ref.is_number_unsigned() && ref.get<uint64_t>() <= INT32_MAX) ||
                             (!ref.is_number_unsigned() && ref.get<int64_t>() >= INT32_MIN &&
                              ref.get<int64_t>() <= INT32_MAX));
      FUZZ_CHECK(morv::config::JsonInt(ours, &value) == is_int32);
      if (is_int32) FUZZ_CHECK(value == ref.get<int64_t>());
      // The kept text is itself a number literal of the same kind.
      morv::config::JsonValue again;
      FUZZ_CHECK(!morv::config::DecodeJsonDocument(ours.text, &again));
      FUZZ_CHECK(again.kind == Kind::kNumber && again.text == ours.text);
      return;
    }
    case Kind::kArray:
      FUZZ_CHECK(ref.is_array() && ref.size() == ours.array.size());
      for (size_t i = 0; i < ours.array.size(); ++i) CheckSameTree(ours.array[i], ref[i]);
      return;
    case Kind::kObject:
      FUZZ_CHECK(ref.is_object() && ref.size() == ours.object.size());
      for (const auto& [key, value] : ours.object) {
        const auto it = ref.find(key);
        FUZZ_CHECK(it != ref.end());
        CheckSameTree(value, *it);
      }
      return;
  }
  FUZZ_CHECK(false);
}

bool FixedReaderError(const std::string& text) {
  static const std::set<std::string, std::less<>> kFixed = {
      "invalid UTF-8",        "trailing data",    "invalid object key",
      "duplicate object key", "invalid object",   "invalid array",
      "invalid delimiter",    "nesting too deep", "invalid value",
  };
  if (kFixed.contains(text)) return true;
  // The tokenizer's fault: a byte offset and nothing of the input.
  constexpr std::string_view kSyntax = "invalid JSON syntax at byte offset ";
  if (!text.starts_with(kSyntax) || text.size() == kSyntax.size()) return false;
  return text.find_first_not_of("0123456789", kSyntax.size()) == std::string::npos;
}

void CheckReader(std::string_view data) {
  morv::config::JsonValue ours;
  const morv::base::Error err = morv::config::DecodeJsonDocument(data, &ours);

  const bool utf8 = fuzzref::ReferenceUTF8(data);
  ReferenceEvents events;
  // nlohmann's tokenizer takes a NUL byte for the end of the input; JSON
  // allows the byte nowhere (not white space, only escaped in strings).
  const bool grammar =
      utf8 && !data.starts_with("\xef\xbb\xbf") && data.find('\0') == std::string_view::npos &&
      nlohmann::json::sax_parse(data.begin(), data.end(), &events,
                                nlohmann::json::input_format_t::json, /*strict=*/true);
  const bool expected = grammar && !events.duplicate &&
                        events.max_depth <= static_cast<size_t>(morv::config::kMaxJsonDepth);

  FUZZ_CHECK(err.ok() == expected);
  if (err) {
    FUZZ_CHECK(FixedReaderError(err.text()));
    FUZZ_CHECK(ours.kind == Kind::kNull);
    if (!utf8) FUZZ_CHECK(err.text() == "invalid UTF-8");
    return;
  }
  CheckSameTree(ours, nlohmann::json::parse(data));
}

std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

void CheckConfig(std::string_view data) {
  morv::config::Config cfg;
  const morv::base::Error err = morv::config::ParseConfigBytes(data, &cfg);
  if (err) {
    FUZZ_CHECK(err.Is(morv::config::kErrBinding));
    FUZZ_CHECK(err.text() == "credential binding error: invalid configuration" ||
               err.text() == "credential binding error: duplicate binding");
    FUZZ_CHECK(cfg.bindings.empty() && cfg.credential_root.empty());
    return;
  }
  FUZZ_CHECK(!morv::config::ValidateConfig(cfg));
  FUZZ_CHECK(cfg.schema_version == 1 && cfg.credential_root.starts_with('/'));
  FUZZ_CHECK(!cfg.bindings.empty());
  std::set<std::string> ids;
  nlohmann::json bindings = nlohmann::json::array();
  for (const morv::config::Binding& b : cfg.bindings) {
    FUZZ_CHECK(morv::config::ValidBinding(b));
    FUZZ_CHECK(!b.identity.namespace_name.empty() && !b.identity.partition.empty());
    FUZZ_CHECK(ids.insert(b.id).second);
    bindings.push_back({{"id", b.id},
                        {"service", b.identity.service},
                        {"namespace", b.identity.namespace_name},
                        {"partition", b.identity.partition},
                        {"file", b.file},
                        {"header_name", b.header_name},
                        {"header_scheme", b.header_scheme}});
  }
  // What was accepted, written back in the format, reads back the same.
  const nlohmann::json doc = {{"schema_version", cfg.schema_version},
                              {"credential_root", cfg.credential_root},
                              {"bindings", bindings}};
  morv::config::Config again;
  FUZZ_CHECK(!morv::config::ParseConfigBytes(Dump(doc), &again));
  FUZZ_CHECK(again.credential_root == cfg.credential_root && again.bindings == cfg.bindings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckReader(input);
  CheckConfig(input);
  return 0;
}
