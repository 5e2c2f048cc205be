// AddAsOnlyWriter: adds to an atomic counter that only the calling thread
// ever writes, while other threads may read it at any time.
//
// With one writer a relaxed load and a relaxed store cannot lose an add, so
// no locked read-modify-write is needed: a reader sees each add or not,
// never a torn value. Counters on hot paths (per pass, per stream) use it.
#pragma once

#include <atomic>
#include <type_traits>

namespace morv::base {

template <typename T>
void AddAsOnlyWriter(std::atomic<T>& counter, std::type_identity_t<T> n = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace morv::base
