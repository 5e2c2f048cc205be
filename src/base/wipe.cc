#include "base/wipe.h"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace morv::base {
namespace {

thread_local bool t_wipe_freed = false;

}  // namespace

void Wipe(void* data, size_t size) {
  if (size > 0) explicit_bzero(data, size);
}

void Wipe(std::string& s) {
  Wipe(s.data(), s.capacity());
  s.clear();
}

void ReserveWiping(std::string& buffer, size_t extra) {
  const size_t needed = buffer.size() + extra;
  if (needed <= buffer.capacity()) return;
  std::string grown;
  grown.reserve(std::max(needed, 2 * buffer.capacity()));
  grown.append(buffer);
  Wipe(buffer);
  buffer.swap(grown);
}

// Not inlined, so that its frame lies below the caller's.
[[gnu::noinline]] void WipeStack() {
  // Deeper than the envelope read and parse go; cheap next to the file I/O.
  constexpr size_t kStackBytes = 32 * 1024;
  char region[kStackBytes];
  explicit_bzero(region, sizeof region);
}

WipeFreedMemory::WipeFreedMemory() : previous_(t_wipe_freed) { t_wipe_freed = true; }

WipeFreedMemory::~WipeFreedMemory() { t_wipe_freed = previous_; }

}  // namespace morv::base

// The replaceable global deallocation functions. The default operator new
// takes its blocks from malloc, so they go back with free, as the default
// operator delete does; the array and nothrow forms call these. A sanitizer
// runtime brings its own operators, which stay in place.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define MORV_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifndef MORV_SANITIZER_ALLOCATOR

void operator delete(void* p) noexcept {
  if (p != nullptr && morv::base::t_wipe_freed) morv::base::Wipe(p, malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

#endif
