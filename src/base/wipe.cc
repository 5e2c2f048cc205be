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

// Not inlined: at a call no vector register holds anything the caller
// keeps, so the compiler saves none of them to the stack around the clearing
// (which would put the bytes back into memory).
[[gnu::noinline]] void WipeVectorRegisters() {
#if defined(__x86_64__)
  // With AVX-512, glibc's string routines work in zmm16-31 (which need no
  // vzeroupper), and vzeroall leaves those alone.
  if (__builtin_cpu_supports("avx512f")) {
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
            : "memory");
  }
#define MORV_XMM_0_15                                                                      \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
      "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"
  // vzeroall clears registers 0-15 whole, the bits above 256 of AVX-512 too.
  if (__builtin_cpu_supports("avx")) {
    asm volatile("vzeroall" ::: MORV_XMM_0_15, "memory");
  } else {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15" ::
            : MORV_XMM_0_15, "memory");
  }
#undef MORV_XMM_0_15
#endif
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
