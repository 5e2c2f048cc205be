// SecretArena: the memory that holds credential values for as long as they
// are served. Its pages are locked in memory (never written to swap) and
// excluded from core dumps, and every block is wiped when it is released.
//
// Pages are mapped in chunks as blocks are needed and stay mapped (and
// locked) until the arena is destroyed; a released block is wiped and
// reused for a value of its size class, so the arena grows with the number
// of values alive at once, not with the number of rotations. When pages cannot be locked
// (RLIMIT_MEMLOCK), the arena keeps working with unlocked pages, still out of core dumps, and calls
// lock_failed once.
//
// Thread safety: Copy and the release of a Block take the arena's mutex;
// reading a Block's bytes takes no lock. Every Block must be released before
// the arena is destroyed.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace morv::credentials {

class SecretArena {
 public:
  // Pages are mapped in chunks of at least this size.
  static constexpr size_t kChunkBytes = 64 * 1024;
  // The smallest block.
  static constexpr size_t kMinBlock = 64;

  using LockFunction = int (*)(const void* addr, size_t len);

  // lock_failed (may be empty) is called once, on the first chunk that
  // cannot be locked, with the arena's mutex held. lock is mlock; tests
  // pass a failing one.
  explicit SecretArena(std::function<void()> lock_failed, LockFunction lock = ::mlock);
  ~SecretArena();
  SecretArena(const SecretArena&) = delete;
  SecretArena& operator=(const SecretArena&) = delete;

  // Sole owner of one block; wipes and releases it when destroyed.
  class Block {
   public:
    Block() = default;
    Block(Block&& other) noexcept
        : arena_(std::exchange(other.arena_, nullptr)),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Block& operator=(Block&& other) noexcept {
      if (this != &other) {
        reset();
        arena_ = std::exchange(other.arena_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
      }
      return *this;
    }
    ~Block() { reset(); }

    std::string_view view() const { return {data_, size_}; }

   private:
    friend class SecretArena;
    Block(SecretArena* arena, char* data, size_t size, size_t capacity)
        : arena_(arena), data_(data), size_(size), capacity_(capacity) {}
    void reset();

    SecretArena* arena_ = nullptr;
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

  // A block holding the parts one after the other. Throws std::bad_alloc
  // when no page can be mapped.
  Block Copy(std::initializer_list<std::string_view> parts) EXCLUDES(mu_);

  // Bytes mapped so far (all of them locked unless lock_failed was called).
  size_t MappedBytes() const EXCLUDES(mu_);

 private:
  struct Chunk {
    char* base;
    size_t size;
  };

  // The block size that holds size bytes: one of a fixed set of classes.
  static size_t BlockCapacity(size_t size);
  void Release(char* data, size_t capacity) EXCLUDES(mu_);
  // A block of capacity bytes.
  char* Allocate(size_t capacity) REQUIRES(mu_);

  const std::function<void()> lock_failed_;
  const LockFunction lock_;
  mutable base::Mutex mu_;
  std::vector<Chunk> chunks_ GUARDED_BY(mu_);
  size_t used_ GUARDED_BY(mu_) = 0;  // bytes handed out of chunks_.back()
  // Released blocks by capacity, each list linked through the blocks' own
  // first bytes: a release, which runs in destructors, allocates nothing.
  std::map<size_t, char*> free_ GUARDED_BY(mu_);
  bool lock_failed_reported_ GUARDED_BY(mu_) = false;
};

}  // namespace morv::credentials
