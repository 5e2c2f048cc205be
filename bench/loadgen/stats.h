// What the generator counts: one outcome per measured stream, the gRPC
// status of streams that failed at the gRPC level, and the latency of every
// stream that was answered with trailers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "histogram.h"
#include "wire.h"

namespace morv::loadgen {

enum class Outcome : uint8_t {
  kInjected,      // grpc-status 0, request_headers
  kImmediate400,  // grpc-status 0, immediate_response 400
  kImmediate403,
  kImmediate503,
  kImmediateOther,  // grpc-status 0, immediate_response with another code
  kGrpcError,       // a non-zero grpc-status; by code in Stats::grpc_status
  kProtocolError,   // not a valid gRPC answer: no or bad grpc-status,
                    // :status not 200, no, bad or extra response message
  kReset,           // RST_STREAM (or GOAWAY refusal) with an error code
  kTimeout,         // cancelled by the generator after --timeout
  kConnectionLost,  // in flight when the connection failed
};
inline constexpr size_t kOutcomes = 10;

inline constexpr const char* kOutcomeNames[kOutcomes] = {
    "injected",   "immediate_400",  "immediate_403", "immediate_503", "immediate_other",
    "grpc_error", "protocol_error", "reset",         "timeout",       "connection_lost"};

// The outcome a kind of stream is sent to draw.
inline Outcome ExpectedOutcome(Kind kind) {
  switch (kind) {
    case Kind::kForbidden:
      return Outcome::kImmediate403;
    case Kind::kBadRequest:
      return Outcome::kImmediate400;
    case Kind::kOk:
      break;
  }
  return Outcome::kInjected;
}

// The highest gRPC status code; larger values in grpc-status are a protocol
// error.
inline constexpr int kMaxGrpcCode = 16;

struct Stats {
  std::array<uint64_t, kOutcomes> outcomes{};
  std::array<uint64_t, kMaxGrpcCode + 1> grpc_status{};  // index: code 1..16
  std::array<uint64_t, kKinds> sent{};                   // measured, by kind
  uint64_t unexpected = 0;                               // outcome other than ExpectedOutcome(kind)
  Histogram latency;                                     // ns from HEADERS sent to the stream's end

  uint64_t streams() const {
    uint64_t n = 0;
    for (uint64_t c : outcomes) n += c;
    return n;
  }

  void Merge(const Stats& other) {
    for (size_t i = 0; i < kOutcomes; ++i) outcomes[i] += other.outcomes[i];
    for (size_t i = 0; i < grpc_status.size(); ++i) grpc_status[i] += other.grpc_status[i];
    for (size_t i = 0; i < kKinds; ++i) sent[i] += other.sent[i];
    unexpected += other.unexpected;
    latency.Merge(other.latency);
  }
};

}  // namespace morv::loadgen
