// The store's records: one loaded credential, the per-binding generation
// guard, and the published set of credentials.
//
// The set of bindings is fixed when the store is made, so the published set
// is a fixed table with one slot per binding (by configuration position).
// Each slot holds an immutable credential, published and loaded atomically:
// a reader never waits for a reload and never sees a half-built entry, a
// writer's change of one binding is visible as soon as it is published, and
// a publication costs the same whatever the number of bindings. Load and
// Publish are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "credentials/envelope.h"
#include "credentials/secret_arena.h"

namespace morv {

struct credential {
  std::string headerName;
  std::string headerScheme;  // may be empty
  // The header value, in the store's SecretArena: the scheme, a blank and
  // the credential value, or the value alone. It is the record's value and
  // its one long-lived copy, wiped when the last reference to the record goes.
  SecretArena::Block header;
  Instant effectiveDeadline;
  Duration monotonicLimit = 0;  // on the clock's monotonic scale
  int32_t kvVersion = 0;
  Fingerprint fingerprint{};
};

// The last generation accepted for a binding; outlives its entry.
struct generationGuard {
  int32_t kvVersion = 0;
  Fingerprint fingerprint{};
  Duration monotonicLimit = 0;
};

class snapshot {
 public:
  explicit snapshot(size_t bindings) : slots_(bindings) {}

  // The binding's entry, or null when it has none.
  std::shared_ptr<const credential> Load(size_t binding) const {
    const slot& s = slots_[binding];
    s.lock();
    std::shared_ptr<const credential> entry = s.entry;
    s.unlock();
    return entry;
  }
  // Replaces the binding's entry; null removes it. The replaced entry is
  // released outside the slot's lock.
  void Publish(size_t binding, std::shared_ptr<const credential> entry) {
    slot& s = slots_[binding];
    s.lock();
    s.entry.swap(entry);
    s.unlock();
  }

 private:
  // One entry behind a spin bit held only to copy or swap the pointer: the
  // same scheme as libstdc++'s std::atomic<std::shared_ptr>, whose load (in
  // GCC 12) drops the bit with relaxed ordering, a formal data race.
  struct slot {
    void lock() const {
      for (int spins = 0; busy.test_and_set(std::memory_order_acquire); ++spins) {
        if (spins >= 64) std::this_thread::yield();  // the holder was preempted
      }
    }
    void unlock() const { busy.clear(std::memory_order_release); }

    mutable std::atomic_flag busy;
    std::shared_ptr<const credential> entry;
  };
  std::vector<slot> slots_;
};

}  // namespace morv
