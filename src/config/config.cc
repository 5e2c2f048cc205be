#include "config/config.h"

#include <string>
#include <unordered_set>

#include "base/utf8.h"
#include "config/json_reader.h"
#include "config/utf8.h"

namespace morv {
namespace {

Error invalidConfiguration() { return bindingError("invalid configuration"); }

bool stringMember(const JsonValue& object, std::string_view key, std::string* out) {
  const JsonValue* v = object.Find(key);
  if (v == nullptr || v->kind != JsonValue::Kind::kString) return false;
  *out = v->text;
  return true;
}

bool scopeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.';
}

bool controlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool allowedHeader(std::string_view name, std::string_view scheme) {
  if (name == "authorization") return scheme == "Bearer" || scheme == "apikey";
  if (name == "x-api-key" || name == "api-key" || name == "x-goog-api-key") return scheme.empty();
  return false;
}

// The binding's destination as one key; scope parts hold no NUL byte, so the
// joined form is unambiguous once validBinding has passed.
std::string destinationKey(const Identity& id) {
  std::string key;
  key.reserve(id.Service.size() + id.namespace_name.size() + id.Partition.size() + 2);
  key.append(id.Service).push_back('\0');
  key.append(id.namespace_name).push_back('\0');
  key.append(id.Partition);
  return key;
}

bool bindingFromObject(const JsonValue& object, Binding* out) {
  *out = Binding{};
  if (!hasOnlyFields(object, {"id", "service", "namespace", "partition", "file", "header_name",
                              "header_scheme"})) {
    return false;
  }
  Binding b;
  if (!stringMember(object, "id", &b.ID) || !stringMember(object, "service", &b.identity.Service) ||
      !stringMember(object, "namespace", &b.identity.namespace_name) ||
      !stringMember(object, "partition", &b.identity.Partition) ||
      !stringMember(object, "file", &b.File) ||
      !stringMember(object, "header_name", &b.HeaderName) ||
      !stringMember(object, "header_scheme", &b.HeaderScheme)) {
    return false;
  }
  *out = std::move(b);
  return true;
}

// The shape of the document and of every binding is judged before any binding
// rule or uniqueness test, so a malformed binding anywhere outranks a
// duplicate earlier in the list.
Error parseConfig(std::string_view data, Config* out) {
  if (static_cast<int64_t>(data.size()) > configMaxBytes) return invalidConfiguration();
  JsonValue root;
  if (decodeJSONDocument(data, &root)) return invalidConfiguration();
  if (!hasOnlyFields(root, {"schema_version", "credential_root", "bindings"})) {
    return invalidConfiguration();
  }
  Config cfg;
  if (!jsonInt(*root.Find("schema_version"), &cfg.SchemaVersion)) return invalidConfiguration();
  if (!stringMember(root, "credential_root", &cfg.CredentialRoot)) return invalidConfiguration();
  const JsonValue& bindings = *root.Find("bindings");
  if (bindings.kind != JsonValue::Kind::kArray) return invalidConfiguration();
  cfg.Bindings.reserve(bindings.array.size());
  for (const JsonValue& element : bindings.array) {
    Binding b;
    if (!bindingFromObject(element, &b)) return invalidConfiguration();
    cfg.Bindings.push_back(std::move(b));
  }
  normalizeDefaultScopes(cfg);
  if (Error err = validateConfig(cfg)) return err;
  *out = std::move(cfg);
  return {};
}

}  // namespace

Error bindingError(std::string_view message) { return Error::Wrap(ErrBinding, message); }

Error ParseConfig(int fd, Config* out) {
  *out = Config{};
  std::string data;
  if (readBounded(fd, configMaxBytes, &data)) return invalidConfiguration();
  return parseConfig(data, out);
}

Error ParseConfigBytes(std::string_view data, Config* out) {
  *out = Config{};
  return parseConfig(data, out);
}

Error validateConfig(const Config& cfg) {
  if (cfg.SchemaVersion != 1 || !cfg.CredentialRoot.starts_with('/') || cfg.Bindings.empty()) {
    return invalidConfiguration();
  }
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string> destinations;
  ids.reserve(cfg.Bindings.size());
  destinations.reserve(cfg.Bindings.size());
  for (const Binding& b : cfg.Bindings) {
    if (!validBinding(b)) return invalidConfiguration();
    if (!ids.insert(b.ID).second) return bindingError("duplicate binding");
    if (!destinations.insert(destinationKey(b.identity)).second) {
      return bindingError("duplicate binding");
    }
  }
  return {};
}

bool validBinding(const Binding& b) {
  return validScopePart(b.ID) && validScopePart(b.identity.Service) &&
         (b.identity.namespace_name.empty() || validScopePart(b.identity.namespace_name)) &&
         (b.identity.Partition.empty() || validScopePart(b.identity.Partition)) &&
         validFilename(b.File) && allowedHeader(b.HeaderName, b.HeaderScheme);
}

bool validFilename(std::string_view filename) {
  if (filename.empty() || filename == "." || filename == ".." || !validUTF8(filename)) {
    return false;
  }
  if (filename.find_first_of("/\\") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < filename.size();) {
    size_t width;
    if (controlRune(DecodeRune(filename.substr(i), &width))) return false;
    i += width;
  }
  return true;
}

// The set is ASCII, so any byte of a multi-byte (or invalid) sequence fails.
bool validScopePart(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (!scopeCharacter(c)) return false;
  }
  return true;
}

void normalizeDefaultScopes(Config& cfg) {
  for (Binding& b : cfg.Bindings) {
    if (b.identity.namespace_name.empty()) b.identity.namespace_name = "default";
    if (b.identity.Partition.empty()) b.identity.Partition = "default";
  }
}

}  // namespace morv
