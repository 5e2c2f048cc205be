// Lock annotations: clang's thread-safety attributes, which let the compiler
// hold the lock discipline instead of a comment. A member marked
// GUARDED_BY(mu) may only be touched with mu held; a function marked
// REQUIRES(mu) may only be called with mu held, one marked EXCLUDES(mu) only
// without it (it takes mu itself). The capability types they name are in
// base/mutex.h.
//
// clang checks them with -Wthread-safety (on for the project's own code, an
// error in the "clang" preset that CI builds). Under any other compiler the
// macros expand to nothing: they change no code and cost nothing. Only the
// attributes the project uses are defined here.
#pragma once

#if defined(__clang__)
#define MORV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define MORV_THREAD_ANNOTATION_(x)
#endif

// A type whose objects are locks (x names the kind in diagnostics).
#define CAPABILITY(x) MORV_THREAD_ANNOTATION_(capability(x))
// A type that holds a lock for its own lifetime (RAII).
#define SCOPED_CAPABILITY MORV_THREAD_ANNOTATION_(scoped_lockable)

// A data member read or written only with the lock held. Abseil's older
// header, which the gRPC headers include, defines this macro too, to the same
// attribute; it is defined here only when absent, since two different
// definitions of one macro do not compile.
#ifndef GUARDED_BY
#define GUARDED_BY(x) MORV_THREAD_ANNOTATION_(guarded_by(x))
#endif

// The caller must hold the locks.
#define REQUIRES(...) MORV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) MORV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// The function takes the lock (or, on a scoped type, the lock it holds) and
// returns with it held.
#define ACQUIRE(...) MORV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
// The function releases a lock the caller held.
#define RELEASE(...) MORV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
// The analysis may take the lock as held after the call (checked by no one
// at run time): for code it cannot follow, such as a waiting predicate.
#define ASSERT_CAPABILITY(x) MORV_THREAD_ANNOTATION_(assert_capability(x))
