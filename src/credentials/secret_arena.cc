#include "credentials/secret_arena.h"

#include <unistd.h>

#include <bit>
#include <cstring>
#include <new>

#include "base/wipe.h"

namespace morv::credentials {
namespace {

size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

SecretArena::SecretArena(std::function<void()> lock_failed, LockFunction lock)
    : lock_failed_(std::move(lock_failed)), lock_(lock) {}

SecretArena::~SecretArena() {
  for (const Chunk& c : chunks_) {
    // Every block was wiped when it was released.
    munmap(c.base, c.size);
  }
}

void SecretArena::Block::reset() {
  if (arena_ != nullptr) arena_->Release(data_, capacity_);
  arena_ = nullptr;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

SecretArena::Block SecretArena::Copy(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  const size_t capacity = BlockCapacity(size);
  char* data;
  {
    base::MutexLock lock(&mu_);
    data = Allocate(capacity);
  }
  char* p = data;
  for (std::string_view part : parts) {
    std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  return Block(this, data, size, capacity);
}

size_t SecretArena::MappedBytes() const {
  base::MutexLock lock(&mu_);
  size_t total = 0;
  for (const Chunk& c : chunks_) total += c.size;
  return total;
}

char* SecretArena::Allocate(size_t capacity) {
  // A released block of the same class: the arena grows only with the
  // number of values alive at once, never with the number of rotations.
  // The class's list exists before any block of it can be released.
  char*& released = free_.try_emplace(capacity, nullptr).first->second;
  if (released != nullptr) {
    char* data = released;
    std::memcpy(&released, data, sizeof released);
    base::Wipe(data, sizeof released);
    return data;
  }
  if (!chunks_.empty() && chunks_.back().size - used_ >= capacity) {
    char* data = chunks_.back().base + used_;
    used_ += capacity;
    return data;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = RoundUp(std::max(capacity, kChunkBytes), page);
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  // Out of core dumps first: that cannot fail on a private anonymous
  // mapping; the lock may.
  madvise(base, size, MADV_DONTDUMP);
  if (lock_(base, size) != 0 && !lock_failed_reported_) {
    lock_failed_reported_ = true;
    if (lock_failed_) lock_failed_();
  }
  chunks_.push_back({static_cast<char*>(base), size});
  used_ = capacity;
  return static_cast<char*>(base);
}

void SecretArena::Release(char* data, size_t capacity) {
  base::Wipe(data, capacity);
  base::MutexLock lock(&mu_);
  char*& released = free_.find(capacity)->second;  // made by Allocate
  std::memcpy(data, &released, sizeof released);
  released = data;
}

size_t SecretArena::BlockCapacity(size_t size) {
  if (size <= kMinBlock) return kMinBlock;
  // Four classes per doubling: at most a quarter of a block is unused.
  const size_t base = std::bit_floor(size - 1);
  const size_t step = base / 4;
  return RoundUp(size, step);
}

}  // namespace morv::credentials
