// ParallelFor: one piece of work per index, spread over a few threads. A
// pass that must read thousands of envelope files (the first pass, a
// configuration that changes every binding) spends its time in the kernel's
// path walk and in the parse, file by file, so the files are read side by
// side.
//
// The calling thread works too, and the call returns once every index has
// been done. The threads take batches of indexes in turn, so each(i) runs
// exactly once for every i, in no particular order: each call must touch
// only what is its own (results by index). Every helper thread wipes its
// stack and vector registers before it ends (base/wipe.h), as the store task
// does after a pass: a read leaves bytes of a credential there. A helper
// that cannot be started leaves its share to the others.
#pragma once

#include <cstddef>
#include <functional>

namespace morv::credentials {

// Indexes a thread takes at a time.
inline constexpr size_t kParallelBatch = 64;

// Runs each(i) for every i in [0, count) on at most `threads` threads (the
// caller's included; 0 counts as 1).
void ParallelFor(size_t count, size_t threads, const std::function<void(size_t)>& each);

// The threads worth using for `count` reads: one per kParallelBatch * 4
// indexes, at most the CPUs this process may run on and at most `most`.
size_t ThreadsFor(size_t count, size_t most);

}  // namespace morv::credentials
