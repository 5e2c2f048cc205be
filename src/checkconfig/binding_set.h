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

struct bindingKey {
  std::string id;
  std::string service;
  std::string namespace_;
  std::string partition;
  bool operator==(const bindingKey&) const = default;
};

struct bindingKeyHash {
  size_t operator()(const bindingKey& key) const;
};

using bindingSet = std::unordered_set<bindingKey, bindingKeyHash>;

// Error "credential binding has an empty ID or service".
Error normalizedBinding(std::string_view id, std::string_view service, std::string_view ns,
                        std::string_view partition, bindingKey* out);

// Validates the export and returns the bindings its services inject. Expects
// a CredentialInjection (check-config tests its socket path first). Errors,
// in the order they are looked for: "gateway credential injection is not
// enabled", "gateway credential injection has an invalid message timeout",
// then per service in order "gateway service credential mode is missing",
// "gateway service none credential has a binding", the normalisation error,
// "gateway has duplicate credential binding", "gateway has duplicate
// credential destination", "gateway service credential mode is invalid".
Error gatewayBindingSet(const gatewayExport& gateway, bindingSet* out);

// The keys of a parsed configuration (which guarantees they are valid and
// distinct).
bindingSet processorBindingSet(const Config& cfg);

// "gateway bindings do not match processor bindings" unless both sets hold
// the same keys.
Error matchBindingSets(const bindingSet& gateway, const bindingSet& processor);


}  // namespace morv::checkconfig
