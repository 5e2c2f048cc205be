// What the generator puts on the wire and how it reads the answers: the gRPC
// request headers and framed ProcessingRequest of each kind of stream, built
// once per run, and a minimal decoder that tells what a ProcessingResponse
// decided without building the message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "options.h"

namespace morv::loadgen {

// The kinds of stream of a --mix, and the answer each should draw.
enum class Kind : uint8_t { kOk, kForbidden, kBadRequest };
inline constexpr size_t kKinds = 3;

// The binding the forbidden share names in its metadata: no processor
// configures it, so the destination check refuses it.
inline constexpr char kWrongBinding[] = "morv-loadgen-wrong-binding";

// One kind's request. The header array points into the owned strings, so a
// Request never moves once built; nghttp2 reads the array without copying.
struct Request {
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<nghttp2_nv> nv;
  std::string frame;  // gRPC length prefix + serialized ProcessingRequest
};

class Requests {
 public:
  explicit Requests(const Options& options);
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  const Request& of(Kind kind) const { return by_kind_[static_cast<size_t>(kind)]; }

 private:
  std::array<Request, kKinds> by_kind_;
};

// What a ProcessingResponse says.
enum class Reply : uint8_t {
  kInjected,  // request_headers: the request goes on, mutated
  kImmediate400,
  kImmediate403,
  kImmediate503,
  kImmediateOther,  // immediate_response with another or no status code
  kMalformed,       // not decodable, or neither of the two answers
};

// Decodes a serialized ProcessingResponse (the message, without its gRPC
// length prefix).
Reply ClassifyResponse(const uint8_t* data, size_t size);

}  // namespace morv::loadgen
