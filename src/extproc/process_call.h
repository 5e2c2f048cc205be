// The ext_proc service's streaming method
// (envoy.service.ext_proc.v3.ExternalProcessor/Process): one handler per
// call, which reads one request-headers message, answers it with the
// Decider's response and then waits for the client to end the stream.
//
// Each handler is driven by one thread at a time (the transport's contract);
// the Decider it refers to is shared by every call.
#pragma once

#include <memory>
#include <string_view>

#include "extproc/decision.h"
#include "transport/call.h"

namespace morv::extproc {

inline constexpr std::string_view kProcessMethod =
    "/envoy.service.ext_proc.v3.ExternalProcessor/Process";

// The handler of one Process call (register it for kProcessMethod). The
// decider must outlive it.
std::unique_ptr<transport::CallHandler> NewProcessCall(const Decider& decider,
                                                       transport::ServerCall& call);

}  // namespace morv::extproc
