#include "base/sharded_counters.h"

namespace morv::base {
namespace {

std::atomic<uint64_t> next_set_id{1};

// The shard this thread used last, and the set it belongs to: the processor
// has one set per kind of count, so after the first add of a thread this
// hit is all an add costs.
struct LastShard {
  uint64_t set_id = 0;
  ShardedCounters::Shard* shard = nullptr;
};
thread_local LastShard last_shard;

}  // namespace

ShardedCounters::ShardedCounters(size_t slots)
    : slots_(slots), id_(next_set_id.fetch_add(1, std::memory_order_relaxed)) {}

ShardedCounters::~ShardedCounters() = default;

ShardedCounters::Shard& ShardedCounters::Local() {
  if (last_shard.set_id == id_) return *last_shard.shard;
  const std::thread::id self = std::this_thread::get_id();
  MutexLock lock(&mu_);
  Shard* shard = nullptr;
  for (const Owned& owned : shards_) {
    if (owned.thread == self) shard = owned.shard.get();
  }
  if (shard == nullptr) {
    shards_.push_back({self, std::make_unique<Shard>(slots_)});
    shard = shards_.back().shard.get();
  }
  last_shard = {id_, shard};
  return *shard;
}

std::vector<uint64_t> ShardedCounters::Sum() const {
  std::vector<uint64_t> sum(slots_, 0);
  MutexLock lock(&mu_);
  for (const Owned& owned : shards_) {
    for (size_t i = 0; i < slots_; ++i) sum[i] += owned.shard->Get(i);
  }
  return sum;
}

}  // namespace morv::base
