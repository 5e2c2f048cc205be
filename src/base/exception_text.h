// CurrentExceptionText: what the exception being handled says, for reports
// made from a catch (...) block. Call only while an exception is handled.
#pragma once

#include <exception>

namespace morv::base {

inline const char* CurrentExceptionText() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace morv::base
