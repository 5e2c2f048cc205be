// A fast reading of the request-headers phase from a serialized
// ProcessingRequest, for the plain shape a proxy sends, without building the
// whole message: only the phase and the :path entries matter to the handler.
//
// The scan accepts a message only when protobuf would certainly parse it and
// read it the same way: request_headers present once and no other phase,
// every field of a known number in its declared wire type and given once
// (header entries excepted), header keys and values in ASCII (so valid
// UTF-8), unknown fields only as varints or length-delimited, every varint in
// its shortest form. Anything else is left to the full parse.
//
// Pure; thread-safe.
#pragma once

#include <string_view>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace morv::extproc {

// True when the message has the plain shape: *headers (empty on entry) then
// holds, in order, the header entries whose key is five bytes starting with
// ':' (the only ones that can name the path), so that RequestPath gives on it
// what it gives on the fully parsed request_headers. False otherwise, with
// *headers in an unspecified state.
bool ScanRequestHeaders(std::string_view message,
                        envoy::service::ext_proc::v3::HttpHeaders* headers);

}  // namespace morv::extproc
