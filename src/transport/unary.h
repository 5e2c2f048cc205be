// Unary methods on the call-event contract: the handler made here answers the
// call's one request message with one response message and its status.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "transport/call.h"

namespace morv::transport {

// `answer` gets the serialized request and fills the serialized response; a
// non-OK status is sent instead of a response. A client that half-closes
// without a request gets INTERNAL. `answer` runs on a loop thread and may be
// called for many calls at once.
using UnaryFn = std::function<Status(std::string_view request, std::string* response)>;
HandlerFactory UnaryHandler(UnaryFn answer);

}  // namespace morv::transport
