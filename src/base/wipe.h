// Wiping memory that held a credential value.
//
// Wipe clears bytes in a way the compiler cannot drop as a dead store.
// WipeFreedMemory marks a scope of the calling thread in which every block
// released through operator delete is wiped before it goes back to the
// allocator: it reaches the copies a library makes inside its own
// containers (a tokenizer's buffers, a parse tree), which no caller can
// wipe. Blocks released with free() are not covered, nor bytes left on the
// stack or in registers (WipeStack and WipeVectorRegisters clear those).
// Sanitizer builds keep their own allocator, so there the scope wipes
// nothing.
//
// Thread safety: the scope is per thread; Wipe touches only its argument.
#pragma once

#include <cstddef>
#include <string>

namespace morv::base {

void Wipe(void* data, size_t size);
// Wipes the string's whole buffer (its inline buffer included), then empties it.
void Wipe(std::string& s);

// Makes room in the buffer for `extra` more bytes. When that moves its bytes
// to a bigger block, the old block is wiped before it is freed, so a buffer
// of credential-bearing bytes leaves no copy behind as it grows.
void ReserveWiping(std::string& buffer, size_t extra);

// Clears a region of the calling thread's stack below the caller's frame,
// where the frames of calls that have returned (a parser's locals, a read
// buffer) may have left copies of a credential.
void WipeStack();

// Clears the calling thread's vector registers (x86-64: xmm/ymm/zmm 0-15,
// and zmm 16-31 where the processor has them). Every copy or scan of a
// credential (memcpy, the string routines, SHA-256) moves its bytes through
// them, and they keep the last bytes until reused. Code that saves the whole
// register file to memory writes them out where no wipe reaches: the dynamic
// linker's lazy binding on the first call of a library function, a signal
// frame, a core dump's register notes. Elsewhere than on x86-64 it clears
// nothing.
void WipeVectorRegisters();

// Wipes a string when the scope ends, whichever way it ends.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& s) : s_(s) {}
  ~ScopedWipe() { Wipe(s_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::string& s_;
};

// While alive, operator delete on this thread wipes each block it releases.
// Scopes nest.
class WipeFreedMemory {
 public:
  WipeFreedMemory();
  ~WipeFreedMemory();
  WipeFreedMemory(const WipeFreedMemory&) = delete;
  WipeFreedMemory& operator=(const WipeFreedMemory&) = delete;

 private:
  bool previous_;
};

}  // namespace morv::base
