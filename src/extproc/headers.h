// The two answers of the ext_proc handler, produced directly in wire form:
// their shape is fixed, so they are encoded by hand instead of building and
// serializing a message tree, and the header mutation is built once per
// credential generation in the store (MutationFrame). The bytes are those
// protobuf's own serializer writes for the same message.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "config/config.h"
#include "credentials/store_view.h"
#include "extproc/metadata_keys.h"

namespace morv::extproc {

// Request headers that every successful answer removes: every header a
// binding may inject (config::kCredentialHeaders), then the binding metadata
// keys, so that nothing a client sent under those names reaches the upstream.
inline constexpr auto kRemovedHeaders = [] {
  std::array<std::string_view, config::kCredentialHeaders.size() + kMetadataKeys.size()> out{};
  size_t i = 0;
  for (std::string_view name : config::kCredentialHeaders) out[i++] = name;
  for (std::string_view key : kMetadataKeys) out[i++] = key;
  return out;
}();

// A serialized ProcessingResponse answering the request headers with a
// CommonResponse (status CONTINUE) whose HeaderMutation removes
// kRemovedHeaders, in order, and sets one header: key `name`, raw_value the
// bytes of `value` unchanged, append_action OVERWRITE_IF_EXISTS_OR_ADD.
std::string BuildMutation(std::string_view name, std::string_view value);

// The same answer in two parts around the value's bytes, so that the store
// can build it once per credential: BuildMutation(name, value) is the head,
// value, then the tail, for any value of value_size bytes.
credentials::AnswerFrame MutationFrame(std::string_view name, size_t value_size);

// A serialized ProcessingResponse with an ImmediateResponse of the HTTP
// status and details "credential_injection", nothing else.
std::string ImmediateResponse(int http_status);

}  // namespace morv::extproc
