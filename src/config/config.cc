#include "config/config.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "base/utf8.h"
#include "config/config_file.h"
#include "config/json_reader.h"
#include "config/utf8.h"

namespace morv::config {
namespace {

base::Error InvalidConfiguration() { return BindingError("invalid configuration"); }

bool StringMember(const JsonValue& object, std::string_view key, std::string* out) {
  const JsonValue* v = object.Find(key);
  if (v == nullptr || v->kind != JsonValue::Kind::kString) return false;
  *out = v->text;
  return true;
}

bool ScopeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool ControlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool AllowedHeader(std::string_view name, std::string_view scheme) {
  if (name == "authorization") return scheme == "Bearer" || scheme == "apikey";
  return std::find(kCredentialHeaders.begin(), kCredentialHeaders.end(), name) !=
             kCredentialHeaders.end() &&
         scheme.empty();
}

bool BindingFromObject(const JsonValue& object, Binding* out) {
  *out = Binding{};
  if (!HasOnlyFields(object, {"id", "service", "namespace", "partition", "file", "header_name",
                              "header_scheme"})) {
    return false;
  }
  Binding b;
  if (!StringMember(object, "id", &b.id) || !StringMember(object, "service", &b.identity.service) ||
      !StringMember(object, "namespace", &b.identity.namespace_name) ||
      !StringMember(object, "partition", &b.identity.partition) ||
      !StringMember(object, "file", &b.file) ||
      !StringMember(object, "header_name", &b.header_name) ||
      !StringMember(object, "header_scheme", &b.header_scheme)) {
    return false;
  }
  *out = std::move(b);
  return true;
}

// The shape of the document and of every binding is judged before any binding
// rule or uniqueness test, so a malformed binding anywhere outranks a
// duplicate earlier in the list.
base::Error ParseConfig(std::string_view data, Config* out) {
  if (static_cast<int64_t>(data.size()) > kConfigMaxBytes) return InvalidConfiguration();
  JsonValue root;
  if (DecodeJsonDocument(data, &root)) return InvalidConfiguration();
  if (!HasOnlyFields(root, {"schema_version", "credential_root", "bindings"})) {
    return InvalidConfiguration();
  }
  Config cfg;
  if (!JsonInt(*root.Find("schema_version"), &cfg.schema_version)) return InvalidConfiguration();
  if (!StringMember(root, "credential_root", &cfg.credential_root)) return InvalidConfiguration();
  const JsonValue& bindings = *root.Find("bindings");
  if (bindings.kind != JsonValue::Kind::kArray) return InvalidConfiguration();
  cfg.bindings.reserve(bindings.array.size());
  for (const JsonValue& element : bindings.array) {
    Binding b;
    if (!BindingFromObject(element, &b)) return InvalidConfiguration();
    cfg.bindings.push_back(std::move(b));
  }
  NormalizeDefaultScopes(cfg);
  if (base::Error err = ValidateConfig(cfg)) return err;
  *out = std::move(cfg);
  return {};
}

}  // namespace

base::Error BindingError(std::string_view message) {
  return base::Error::Wrap(kErrBinding, message);
}

base::Error ParseConfig(int fd, Config* out) {
  *out = Config{};
  std::string data;
  if (base::Error err = ReadDocumentFile(fd, kConfigMaxBytes, InvalidConfiguration(), &data)) {
    return err;
  }
  return ParseConfig(data, out);
}

base::Error ParseConfigBytes(std::string_view data, Config* out) {
  *out = Config{};
  return ParseConfig(data, out);
}

base::Error ValidateConfig(const Config& cfg) {
  if (cfg.schema_version != 1 || !cfg.credential_root.starts_with('/') || cfg.bindings.empty()) {
    return InvalidConfiguration();
  }
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string> destinations;
  ids.reserve(cfg.bindings.size());
  destinations.reserve(cfg.bindings.size());
  for (const Binding& b : cfg.bindings) {
    if (!ValidBinding(b)) return InvalidConfiguration();
    if (!ids.insert(b.id).second) return BindingError("duplicate binding");
    if (!destinations.insert(DestinationKey(b.identity)).second) {
      return BindingError("duplicate binding");
    }
  }
  return {};
}

bool ValidBinding(const Binding& b) {
  return ValidScopePart(b.id) && ValidScopePart(b.identity.service) &&
         (b.identity.namespace_name.empty() || ValidScopePart(b.identity.namespace_name)) &&
         (b.identity.partition.empty() || ValidScopePart(b.identity.partition)) &&
         ValidFilename(b.file) && AllowedHeader(b.header_name, b.header_scheme);
}

bool ValidFilename(std::string_view filename) {
  if (filename.empty() || filename == "." || filename == ".." || !ValidUtf8(filename)) {
    return false;
  }
  if (filename.find_first_of("/\\") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < filename.size();) {
    size_t width;
    if (ControlRune(base::DecodeRune(filename.substr(i), &width))) return false;
    i += width;
  }
  return true;
}

// The set is ASCII, so any byte of a multi-byte (or invalid) sequence fails.
bool ValidScopePart(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (!ScopeCharacter(c)) return false;
  }
  return true;
}

void NormalizeScope(Identity* identity) {
  if (identity->namespace_name.empty()) identity->namespace_name = kDefaultScope;
  if (identity->partition.empty()) identity->partition = kDefaultScope;
}

void NormalizeDefaultScopes(Config& cfg) {
  for (Binding& b : cfg.bindings) NormalizeScope(&b.identity);
}

// Scope parts hold no NUL byte (ValidBinding), so the joined form is
// unambiguous.
std::string DestinationKey(const Identity& identity) {
  std::string key;
  key.reserve(identity.service.size() + identity.namespace_name.size() + identity.partition.size() +
              2);
  key.append(identity.service).push_back('\0');
  key.append(identity.namespace_name).push_back('\0');
  key.append(identity.partition);
  return key;
}

}  // namespace morv::config
