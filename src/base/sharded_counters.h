// ShardedCounters: a fixed set of counters that many threads add to without
// sharing a cache line, summed by a reader now and then.
//
// Each thread that adds gets a shard of its own the first time (registered
// under a lock, once per thread and set), then writes only its shard: a
// relaxed load and store per add, no locked instruction, no line written by
// two threads. Sum reads every shard (relaxed) and adds them up; a sum taken
// while threads add sees each add or not, never a torn value.
//
// Shards belong to the set and outlive the threads that wrote them, so the
// counts of a thread that has ended stay in the sum. Local and Add may be
// called from any thread; a Shard is used only by the thread Local gave it
// to. Sum may be called from any thread at any time. The set must outlive
// every use of its shards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/only_writer.h"

namespace morv::base {

class ShardedCounters {
 public:
  // One thread's counters, in whole cache lines of their own.
  class Shard {
   public:
    explicit Shard(size_t slots) : lines_(new Line[(slots + kPerLine - 1) / kPerLine]) {}
    // Only the owning thread writes.
    void Add(size_t slot, uint64_t n = 1) { AddAsOnlyWriter(At(slot), n); }
    uint64_t Get(size_t slot) const {
      return const_cast<Shard*>(this)->At(slot).load(std::memory_order_relaxed);
    }

   private:
    static constexpr size_t kPerLine = 8;
    struct alignas(64) Line {
      std::atomic<uint64_t> values[kPerLine] = {};
    };
    static_assert(sizeof(Line) == 64);
    std::atomic<uint64_t>& At(size_t slot) {
      return lines_[slot / kPerLine].values[slot % kPerLine];
    }

    std::unique_ptr<Line[]> lines_;
  };

  explicit ShardedCounters(size_t slots);
  ~ShardedCounters();
  ShardedCounters(const ShardedCounters&) = delete;
  ShardedCounters& operator=(const ShardedCounters&) = delete;

  size_t slots() const { return slots_; }
  // The calling thread's shard, made on its first call.
  Shard& Local() EXCLUDES(mu_);
  void Add(size_t slot, uint64_t n = 1) { Local().Add(slot, n); }
  // Every slot summed over all shards.
  std::vector<uint64_t> Sum() const EXCLUDES(mu_);

 private:
  const size_t slots_;
  const uint64_t id_;  // tells sets apart in the threads' caches
  mutable Mutex mu_;
  struct Owned {
    std::thread::id thread;
    std::unique_ptr<Shard> shard;
  };
  std::vector<Owned> shards_ GUARDED_BY(mu_);
};

}  // namespace morv::base
