// The framework floor: an ext_proc Process service on the processor's own
// transport, with the same stream interceptors and the same socket handling,
// whose handler does the least any handler can do. It answers the first
// message of a stream with one constant header mutation, serialized once at
// start, and finishes OK when the client half-closes. It parses nothing,
// looks nothing up and logs nothing, so its throughput and latency are the
// limit no processor on this stack can beat.
#pragma once

#include <string>

#include "transport/server.h"

namespace morv::floor {

// The value of the constant header: as long as the credentials the benchmark
// script writes, so both servers put answers of the same size on the wire.
inline constexpr char kFloorCredential[] =
    "floor-0000000000000000000000000000000000000000000000000000000000";

// The serialized ProcessingResponse the floor sends on every stream: the
// processor's own mutation (strip the credential and metadata headers, set
// authorization) for kFloorCredential.
std::string FloorAnswer();

// The server options the processor serves with: its stream interceptors.
transport::ServerOptions FloorOptions();

// A factory of floor handlers that each send `answer` (which must outlive the
// server) in reply to the first message.
transport::HandlerFactory FloorFactory(const std::string& answer);

}  // namespace morv::floor
