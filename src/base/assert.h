// MORV_ASSERT(condition): a cheap invariant of the code, checked in Debug,
// sanitizer and fuzzer builds (where CMake defines MORV_ASSERTS) and compiled
// out of Release and RelWithDebInfo builds, whose speed it must not change.
//
// A failed check writes "FILE:LINE: assertion failed: CONDITION" to stderr
// and aborts: the state it guards is already wrong, and going on would act on
// it. The condition names only code, never data, so the line holds no
// secret. When checks are off the condition is not evaluated (it must have no
// side effects) but still compiled, so it cannot rot.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace morv::base {

[[noreturn]] inline void AssertionFailed(const char* condition, const char* file,
                                         int line) noexcept {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace morv::base

#ifdef MORV_ASSERTS
#define MORV_ASSERT(condition)                         \
  (static_cast<bool>(condition) ? static_cast<void>(0) \
                                : ::morv::base::AssertionFailed(#condition, __FILE__, __LINE__))
#else
#define MORV_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif
