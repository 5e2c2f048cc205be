// The two answers of the ext_proc handler, produced directly in wire form:
// their shape is fixed, so encoding them by hand costs one allocation instead
// of building and serializing a message tree per request. The bytes are those
// protobuf's own serializer writes for the same message.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace morv::extproc {

// Request headers that every successful answer removes: the four credential
// headers a binding may inject, then the four binding metadata keys.
inline constexpr std::array<std::string_view, 8> kRemovedHeaders = {
    "authorization",
    "x-goog-api-key",
    "x-api-key",
    "api-key",
    "x-morv-auth-binding",
    "x-morv-auth-service",
    "x-morv-auth-namespace",
    "x-morv-auth-partition",
};

// A serialized ProcessingResponse answering the request headers with a
// CommonResponse (status CONTINUE) whose HeaderMutation removes
// kRemovedHeaders, in order, and sets one header: key `name`, raw_value the
// bytes of `value` unchanged, append_action OVERWRITE_IF_EXISTS_OR_ADD.
std::string BuildMutation(std::string_view name, std::string_view value);

// A serialized ProcessingResponse with an ImmediateResponse of the HTTP
// status and details "credential_injection", nothing else.
std::string ImmediateResponse(int http_status);

}  // namespace morv::extproc
