#include "checkconfig/binding_set.h"


#include <functional>

#include "base/time.h"

namespace morv::checkconfig {
namespace {

// Partition, namespace and service joined by NUL bytes.
std::string destinationKey(const bindingKey& key) {
  std::string out;
  out.reserve(key.partition.size() + key.namespace_.size() + key.service.size() + 2);
  out.append(key.partition).push_back('\0');
  out.append(key.namespace_).push_back('\0');
  out.append(key.service);
  return out;
}

bool positiveDuration(const std::string& text) {
  const std::optional<Duration> d = ParseDuration(text);
  return d.has_value() && *d > 0;
}

}  // namespace

size_t bindingKeyHash::operator()(const bindingKey& key) const {
  std::hash<std::string> h;
  size_t seed = h(key.id);
  for (const std::string* part : {&key.service, &key.namespace_, &key.partition}) {
    seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

Error normalizedBinding(std::string_view id, std::string_view service, std::string_view ns,
                        std::string_view partition, bindingKey* out) {
  if (id.empty() || service.empty()) {
    return Error::New("credential binding has an empty ID or service");
  }
  *out = bindingKey{std::string(id), std::string(service),
                    ns.empty() ? "default" : std::string(ns),
                    partition.empty() ? "default" : std::string(partition)};
  return {};
}

Error gatewayBindingSet(const gatewayExport& gateway, bindingSet* out) {
  out->clear();
  if (gateway.Kind != "terminating-gateway") {
    return Error::New("gateway credential injection is not enabled");
  }
  if (!gateway.CredentialInjection ||
      !positiveDuration(gateway.CredentialInjection->MessageTimeout)) {
    return Error::New("gateway credential injection has an invalid message timeout");
  }
  bindingSet keys;
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> destinations;
  for (const gatewayService& service : gateway.Services) {
    if (!service.Credential) return Error::New("gateway service credential mode is missing");
    const gatewayCredential& credential = *service.Credential;
    if (credential.Mode == "none") {
      if (!credential.BindingID.empty()) {
        return Error::New("gateway service none credential has a binding");
      }
      continue;
    }
    if (credential.Mode != "inject") return Error::New("gateway service credential mode is invalid");
    bindingKey key;
    if (Error err = normalizedBinding(credential.BindingID, service.Name, service.namespace_name,
                                      service.Partition, &key)) {
      return err;
    }
    if (!ids.insert(key.id).second) return Error::New("gateway has duplicate credential binding");
    if (!destinations.insert(destinationKey(key)).second) {
      return Error::New("gateway has duplicate credential destination");
    }
    keys.insert(std::move(key));
  }
  *out = std::move(keys);
  return {};
}

bindingSet processorBindingSet(const Config& cfg) {
  bindingSet keys;
  keys.reserve(cfg.Bindings.size());
  for (const Binding& b : cfg.Bindings) {
    bindingKey key;
    // ParseConfig guarantees a non-empty ID and service.
    normalizedBinding(b.ID, b.identity.Service, b.identity.namespace_name, b.identity.Partition, &key);
    keys.insert(std::move(key));
  }
  return keys;
}

Error matchBindingSets(const bindingSet& gateway, const bindingSet& processor) {
  if (gateway != processor) return Error::New("gateway bindings do not match processor bindings");
  return {};
}


}  // namespace morv::checkconfig
