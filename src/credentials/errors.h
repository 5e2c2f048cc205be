// The kinds of credential failure the store reports, beside ErrBinding
// (config/config.h: a binding that is not configured or does not match).
// Callers decide by kind (Error::Is), never by text.
#pragma once

#include <string_view>

#include "base/error.h"

namespace morv {

// No usable credential now: not loaded, unreadable, unsafe, or the store closed.
inline constexpr Sentinel ErrUnavailable{"credential unavailable"};
// The credential reached its deadline.
inline constexpr Sentinel ErrExpired{"credential expired"};

// "credential unavailable: <message>", kind ErrUnavailable.
inline Error unavailableError(std::string_view message) {
  return Error::Wrap(ErrUnavailable, message);
}
// "credential expired: deadline reached", kind ErrExpired.
inline Error expiredError() { return Error::Wrap(ErrExpired, "deadline reached"); }

}  // namespace morv
