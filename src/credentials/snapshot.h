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

namespace morv::credentials {

struct Credential {
  std::string header_name;
  std::string header_scheme;  // may be empty
  // The header value, in the store's SecretArena: the scheme, a blank and
  // the credential value, or the value alone. It is the record's value and
  // its one long-lived copy, wiped when the last reference to the record goes.
  SecretArena::Block header;
  base::Instant effective_deadline;
  base::Duration monotonic_limit = 0;  // on the clock's monotonic scale
  int32_t kv_version = 0;
  Fingerprint fingerprint{};
};

// The last generation accepted for a binding; outlives its entry.
struct GenerationGuard {
  int32_t kv_version = 0;
  Fingerprint fingerprint{};
  base::Duration monotonic_limit = 0;
};

class Snapshot {
 public:
  explicit Snapshot(size_t bindings) : slots_(bindings) {}

  // The binding's entry, or null when it has none.
  std::shared_ptr<const Credential> Load(size_t binding) const {
    const Slot& s = slots_[binding];
    s.Lock();
    std::shared_ptr<const Credential> entry = s.entry;
    s.Unlock();
    return entry;
  }
  // Replaces the binding's entry; null removes it. The replaced entry is
  // released outside the slot's lock.
  void Publish(size_t binding, std::shared_ptr<const Credential> entry) {
    Slot& s = slots_[binding];
    s.Lock();
    s.entry.swap(entry);
    s.Unlock();
  }

 private:
  // One entry behind a spin bit held only to copy or swap the pointer: the
  // same scheme as libstdc++'s std::atomic<std::shared_ptr>, whose load (in
  // GCC 12) drops the bit with relaxed ordering, a formal data race.
  struct Slot {
    void Lock() const {
      for (int spins = 0; busy.test_and_set(std::memory_order_acquire); ++spins) {
        if (spins >= 64) std::this_thread::yield();  // the holder was preempted
      }
    }
    void Unlock() const { busy.clear(std::memory_order_release); }

    mutable std::atomic_flag busy;
    std::shared_ptr<const Credential> entry;
  };
  std::vector<Slot> slots_;
};

}  // namespace morv::credentials
