// The stream interceptors of the serving process, installed in this order
// (the first outermost) around every streaming call:
//
// RecoveryInterceptor: an exception escaping any step of the handler (its
// creation, an event, a timer callback) ends that call alone with INTERNAL
// "recovered: <what>" and writes one ERROR line "ext_proc stream panic
// recovered" with method, panic and stack to the default text logger. The
// server and every other call go on.
//
// DisconnectInterceptor: a call the handler ends with CANCELLED, or with
// UNAVAILABLE whose message contains "transport is closing", ends as success.
//
// Neither keeps state between calls; each call's wrappers run on that call's
// loop thread only.
#pragma once

#include "transport/call.h"

namespace morv::runtime {

transport::StreamInterceptor RecoveryInterceptor();
transport::StreamInterceptor DisconnectInterceptor();

}  // namespace morv::runtime
