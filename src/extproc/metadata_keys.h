// The gRPC metadata keys of a Process stream that name the binding and the
// destination identity. The proxy sets them per route; they are never read
// from the HTTP request, and every answer that lets a request through strips
// them from it.
#pragma once

#include <array>
#include <string_view>

namespace morv::extproc {

inline constexpr std::string_view kBindingKey = "x-morv-auth-binding";
inline constexpr std::string_view kServiceKey = "x-morv-auth-service";
inline constexpr std::string_view kNamespaceKey = "x-morv-auth-namespace";
inline constexpr std::string_view kPartitionKey = "x-morv-auth-partition";

inline constexpr std::array<std::string_view, 4> kMetadataKeys = {kBindingKey, kServiceKey,
                                                                  kNamespaceKey, kPartitionKey};

}  // namespace morv::extproc
