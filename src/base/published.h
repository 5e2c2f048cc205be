// Published<T>: an immutable value that many threads read while one writer
// now and then replaces it.
//
// A reader takes the current version with Read and uses it for as long as
// the returned Reading lives; it takes no lock and never waits for the
// writer. Each reading thread has a slot of its own (a cache line, made on
// its first read and kept for the life of the Published), in which it
// announces the version it reads: one exchange on its own line per read,
// no line written by two threads. A Read nested inside another Read of the
// same Published on the same thread gets the outer reading's version.
//
// Publish swaps in the next version and waits until no reader still holds
// the previous one, then hands it back: the writer, not the readers, pays
// for the swap, and a version is never freed under a reader. A thread must
// not Publish while it holds a Reading of the same Published (it would
// wait for itself).
//
// Read may be called from any number of threads at once; Publish and Latest
// by one writer at a time (the caller serialises them). Every Reading must
// end before the Published is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace morv::base {

// The reader slots behind Published, apart from the value type.
class ReaderSlots {
 public:
  ReaderSlots();
  ~ReaderSlots();
  ReaderSlots(const ReaderSlots&) = delete;
  ReaderSlots& operator=(const ReaderSlots&) = delete;

  // The calling thread's slot: null, or the version it reads.
  std::atomic<const void*>& Local() const;
  // Returns once no slot holds the version.
  void WaitUntilUnheld(const void* version) const;

 private:
  struct Node;
  std::atomic<const void*>& Register() const;

  const uint64_t id_;  // tells sets of slots apart in the threads' caches
  mutable std::atomic<Node*> head_{nullptr};
};

template <typename T>
class Published {
 public:
  explicit Published(std::unique_ptr<const T> initial) : current_(initial.release()) {}
  ~Published() { delete current_.load(std::memory_order_relaxed); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // One reader's hold on a version.
  class Reading {
   public:
    ~Reading() {
      if (slot_ != nullptr) slot_->store(nullptr, std::memory_order_release);
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class Published;
    Reading(const T* value, std::atomic<const void*>* slot) : value_(value), slot_(slot) {}

    const T* const value_;
    std::atomic<const void*>* const slot_;  // null in a nested reading
  };

  Reading Read() const {
    std::atomic<const void*>& slot = readers_.Local();
    if (const void* held = slot.load(std::memory_order_relaxed)) {
      return Reading(static_cast<const T*>(held), nullptr);
    }
    const T* version = current_.load(std::memory_order_seq_cst);
    for (;;) {
      // Announced before it is confirmed current: a writer that swapped it
      // out either sees the announcement or makes the check below fail.
      slot.store(version, std::memory_order_seq_cst);
      const T* again = current_.load(std::memory_order_seq_cst);
      if (again == version) return Reading(version, &slot);
      version = again;
    }
  }

  // The version published last. The writer's view; another thread may look
  // at it only while a version it cannot outlive is held (acquire: what the
  // writer built before publishing is visible).
  const T& Latest() const { return *current_.load(std::memory_order_acquire); }

  // Makes next the current version; returns the previous one once no
  // reader holds it.
  std::unique_ptr<const T> Publish(std::unique_ptr<const T> next) {
    const T* previous = current_.exchange(next.release(), std::memory_order_seq_cst);
    readers_.WaitUntilUnheld(previous);
    return std::unique_ptr<const T>(previous);
  }

 private:
  std::atomic<const T*> current_;
  ReaderSlots readers_;
};

}  // namespace morv::base
