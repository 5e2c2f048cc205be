// Fuzzes the lenient gateway export reader on arbitrary file contents.
//
// The streaming reader is checked against a reference that applies the
// export's reading rules to nlohmann's document tree: invalid UTF-8 read as
// U+FFFD byte by byte, one object or null surrounded by white space only,
// keys matched without regard to ASCII case, unknown keys ignored, null
// leaving a field empty, a value of the wrong type refused. Documents where
// one object repeats a key (in any letter case) are left out of the
// comparison: which occurrence wins is the reader's own choice there. The
// reader is also run on the bytes through a file (a memfd), which must give
// the same result.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "checkconfig/gateway_export.h"
#include "fuzz_check.h"
#include "reference_utf8.h"

namespace {

using morv::checkconfig::GatewayCredential;
using morv::checkconfig::GatewayCredentialInjection;
using morv::checkconfig::GatewayExport;
using morv::checkconfig::GatewayService;
using nlohmann::json;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReplaceInvalid(std::string_view data) {
  std::string out;
  for (size_t i = 0; i < data.size();) {
    const size_t len = fuzzref::ReferenceSequenceLength(data, i);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(data.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Whether any object of the document names a key twice, in any letter case.
class CaseDuplicates final : public json::json_sax_t {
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
    return true;
  }
  bool key(string_t& key) override {
    if (!keys_.back().insert(Lower(key)).second) found = true;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool found = false;

 private:
  std::vector<std::set<std::string>> keys_;
};

// The member of an object matching name without regard to ASCII case.
const json* Member(const json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (Lower(it.key()) == Lower(name)) return &*it;
  }
  return nullptr;
}

// A string field: absent or null leaves it empty, a string fills it.
bool StringField(const json& object, std::string_view name, std::string* out) {
  const json* v = Member(object, name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool ReferenceService(const json& v, GatewayService* out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (!StringField(v, "Name", &out->name) || !StringField(v, "Namespace", &out->namespace_name) ||
      !StringField(v, "Partition", &out->partition)) {
    return false;
  }
  const json* cred = Member(v, "Credential");
  if (cred == nullptr || cred->is_null()) return true;
  if (!cred->is_object()) return false;
  GatewayCredential c;
  if (!StringField(*cred, "Mode", &c.mode) || !StringField(*cred, "BindingID", &c.binding_id)) {
    return false;
  }
  out->credential = c;
  return true;
}

// The export by the reading rules, or nullopt when they refuse it.
std::optional<GatewayExport> ReferenceExport(std::string_view data) {
  // A byte-order mark is not JSON white space.
  if (data.starts_with("\xef\xbb\xbf")) return std::nullopt;
  // nlohmann's tokenizer takes a NUL byte for the end of the input; JSON
  // allows the byte nowhere (not white space, only escaped in strings).
  if (data.find('\0') != std::string_view::npos) return std::nullopt;
  const json doc = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  GatewayExport out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  if (!StringField(doc, "Kind", &out.kind)) return std::nullopt;
  if (const json* inj = Member(doc, "CredentialInjection"); inj != nullptr && !inj->is_null()) {
    if (!inj->is_object()) return std::nullopt;
    GatewayCredentialInjection c;
    if (!StringField(*inj, "UDSPath", &c.uds_path) ||
        !StringField(*inj, "MessageTimeout", &c.message_timeout)) {
      return std::nullopt;
    }
    out.credential_injection = c;
  }
  if (const json* services = Member(doc, "Services"); services != nullptr && !services->is_null()) {
    if (!services->is_array()) return std::nullopt;
    for (const json& v : *services) {
      if (!ReferenceService(v, &out.services.emplace_back())) return std::nullopt;
    }
  }
  return out;
}

void CheckSameExport(const GatewayExport& a, const GatewayExport& b) {
  FUZZ_CHECK(a.kind == b.kind);
  FUZZ_CHECK(a.credential_injection.has_value() == b.credential_injection.has_value());
  if (a.credential_injection) {
    FUZZ_CHECK(a.credential_injection->uds_path == b.credential_injection->uds_path);
    FUZZ_CHECK(a.credential_injection->message_timeout == b.credential_injection->message_timeout);
  }
  FUZZ_CHECK(a.services.size() == b.services.size());
  for (size_t i = 0; i < a.services.size(); ++i) {
    const GatewayService& x = a.services[i];
    const GatewayService& y = b.services[i];
    FUZZ_CHECK(x.name == y.name && x.namespace_name == y.namespace_name &&
               x.partition == y.partition);
    FUZZ_CHECK(x.credential.has_value() == y.credential.has_value());
    if (x.credential) {
      FUZZ_CHECK(x.credential->mode == y.credential->mode);
      FUZZ_CHECK(x.credential->binding_id == y.credential->binding_id);
    }
  }
}

// The same bytes read from a file by path.
void CheckFileRead(std::string_view data, const morv::base::Error& err,
                   const GatewayExport& decoded) {
  GatewayExport from_file;
  morv::base::Error file_err;
  {
    const morv::base::UniqueFd fd(memfd_create("gateway-export", MFD_CLOEXEC));
    FUZZ_CHECK(fd);
    FUZZ_CHECK(write(fd.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size()));
    file_err = morv::checkconfig::ReadGatewayConfig("/proc/self/fd/" + std::to_string(fd.get()),
                                                    &from_file);
  }
  FUZZ_CHECK(file_err.ok() == err.ok());
  if (file_err) {
    FUZZ_CHECK(file_err.text() == "invalid gateway config");
  } else {
    CheckSameExport(from_file, decoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  GatewayExport decoded;
  const morv::base::Error err = morv::checkconfig::DecodeGatewayExport(input, &decoded);
  if (err) FUZZ_CHECK(err.text() == "invalid gateway config");
  CheckFileRead(input, err, decoded);

  const std::string replaced = ReplaceInvalid(input);
  CaseDuplicates duplicates;
  json::sax_parse(replaced.begin(), replaced.end(), &duplicates);
  if (duplicates.found) return 0;
  const std::optional<GatewayExport> expected = ReferenceExport(replaced);
  FUZZ_CHECK(err.ok() == expected.has_value());
  if (expected) CheckSameExport(decoded, *expected);
  return 0;
}
