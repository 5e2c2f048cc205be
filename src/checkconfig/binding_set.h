// The two sides of check-config as sets of binding keys.
//
// A key is (id, service, namespace, partition) after normalisation: an empty
// namespace or partition reads "default". Both sides build their keys the
// same way, so the sets compare equal exactly when the gateway injects the
// bindings the processor serves. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "checkconfig/gateway_export.h"
#include "config/config.h"

namespace morv::checkconfig {

struct BindingKey {
  std::string id;
  std::string service;
  std::string namespace_name;
  std::string partition;
  bool operator==(const BindingKey&) const = default;
};

struct BindingKeyHash {
  size_t operator()(const BindingKey& key) const;
};

using BindingSet = std::unordered_set<BindingKey, BindingKeyHash>;

// Error "credential binding has an empty ID or service".
base::Error NormalizedBinding(std::string_view id, std::string_view service, std::string_view ns,
                              std::string_view partition, BindingKey* out);

// Validates the export and returns the bindings its services inject. Expects
// a CredentialInjection (check-config tests its socket path first). Errors,
// in the order they are looked for: "gateway credential injection is not
// enabled", "gateway credential injection has an invalid message timeout",
// then per service in order "gateway service credential mode is missing",
// "gateway service none credential has a binding", the normalisation error,
// "gateway has duplicate credential binding", "gateway has duplicate
// credential destination", "gateway service credential mode is invalid".
base::Error GatewayBindingSet(const GatewayExport& gateway, BindingSet* out);

// The keys of a parsed configuration (which guarantees they are valid and
// distinct).
BindingSet ProcessorBindingSet(const config::Config& cfg);

// "gateway bindings do not match processor bindings" unless both sets hold
// the same keys.
base::Error MatchBindingSets(const BindingSet& gateway, const BindingSet& processor);

}  // namespace morv::checkconfig
