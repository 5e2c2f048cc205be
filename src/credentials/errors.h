// The kinds of credential failure the store reports, beside kErrBinding
// (config/config.h: a binding that is not configured or does not match).
// Callers decide by kind (Error::Is), never by text.
#pragma once

#include <string_view>

#include "base/error.h"

namespace morv::credentials {

// No usable credential now: not loaded, unreadable, unsafe, or the store closed.
inline constexpr base::Sentinel kErrUnavailable{"credential unavailable"};
// The credential reached its deadline.
inline constexpr base::Sentinel kErrExpired{"credential expired"};

// "credential unavailable: <message>", kind kErrUnavailable.
inline base::Error UnavailableError(std::string_view message) {
  return base::Error::Wrap(kErrUnavailable, message);
}
// "credential expired: deadline reached", kind kErrExpired.
inline base::Error ExpiredError() { return base::Error::Wrap(kErrExpired, "deadline reached"); }

}  // namespace morv::credentials
