/*
 * Reduces a gateway export and a processor configuration to sets of normalised keys and compares
 * them. Both paths go through NormalizedBinding, so an empty namespace on one side can equal an
 * explicit default on the other. The gateway side is validated as it is collected, while the
 * processor side relies on checks made when its configuration was parsed.
 */
#include "checkconfig/binding_set.h"

#include <functional>

#include "base/time.h"

namespace morv::checkconfig {
namespace {

std::string DestinationKey(const BindingKey& key) {
  return config::DestinationKey(config::Identity{key.service, key.namespace_name, key.partition});
}

// Text that fails to parse counts as not positive, so "5", "0s" and "-1s" are all turned down.
bool PositiveDuration(const std::string& text) {
  const std::optional<base::Duration> d = base::ParseDuration(text);
  return d.has_value() && *d > 0;
}

}  // namespace

size_t BindingKeyHash::operator()(const BindingKey& key) const {
  std::hash<std::string> h;
  size_t seed = h(key.id);
  // The running seed enters each step, so the order of the fields matters: swapping service and
  // namespace generally gives another hash. Every field compared by operator== takes part.
  for (const std::string* part : {&key.service, &key.namespace_name, &key.partition}) {
    seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

base::Error NormalizedBinding(std::string_view id, std::string_view service, std::string_view ns,
                              std::string_view partition, BindingKey* out) {
  if (id.empty() || service.empty()) {
    return base::Error::New("credential binding has an empty ID or service");
  }
  config::Identity destination{std::string(service), std::string(ns), std::string(partition)};
  config::NormalizeScope(&destination);
  *out = BindingKey{std::string(id), std::move(destination.service),
                    std::move(destination.namespace_name), std::move(destination.partition)};
  return {};
}

base::Error GatewayBindingSet(const GatewayExport& gateway, BindingSet* out) {
  // Cleared before any check, and filled only at the end from a local set, so a failed call leaves
  // no stale or partial keys.
  out->clear();
  if (gateway.kind != "terminating-gateway") {
    return base::Error::New("gateway credential injection is not enabled");
  }
  if (!gateway.credential_injection ||
      !PositiveDuration(gateway.credential_injection->message_timeout)) {
    return base::Error::New("gateway credential injection has an invalid message timeout");
  }
  BindingSet keys;
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> destinations;
  for (const GatewayService& service : gateway.services) {
    if (!service.credential) return base::Error::New("gateway service credential mode is missing");
    const GatewayCredential& credential = *service.credential;
    if (credential.mode == "none") {
      if (!credential.binding_id.empty()) {
        return base::Error::New("gateway service none credential has a binding");
      }
      continue;
    }
    if (credential.mode != "inject")
      return base::Error::New("gateway service credential mode is invalid");
    BindingKey key;
    if (base::Error err = NormalizedBinding(credential.binding_id, service.name,
                                            service.namespace_name, service.partition, &key)) {
      return err;
    }
    // IDs are tracked apart from the full keys, because two keys with one ID but different
    // services would both fit in the set.
    if (!ids.insert(key.id).second)
      return base::Error::New("gateway has duplicate credential binding");
    // Checked after normalisation, so namespaces "" and "default" of one service collide even
    // under different IDs.
    if (!destinations.insert(DestinationKey(key)).second) {
      return base::Error::New("gateway has duplicate credential destination");
    }
    keys.insert(std::move(key));
  }
  *out = std::move(keys);
  return {};
}

BindingSet ProcessorBindingSet(const config::Config& cfg) {
  BindingSet keys;
  keys.reserve(cfg.bindings.size());
  for (const config::Binding& b : cfg.bindings) {
    BindingKey key;
    // ParseConfig guarantees a non-empty ID and service.
    NormalizedBinding(b.id, b.identity.service, b.identity.namespace_name, b.identity.partition,
                      &key);
    keys.insert(std::move(key));
  }
  return keys;
}

base::Error MatchBindingSets(const BindingSet& gateway, const BindingSet& processor) {
  // Set equality ignores the order in which bindings were listed.
  if (gateway != processor)
    return base::Error::New("gateway bindings do not match processor bindings");
  return {};
}

}  // namespace morv::checkconfig
