#include "base/published.h"

#include <chrono>
#include <thread>

namespace morv::base {
namespace {

std::atomic<uint64_t> next_slots_id{1};

// The slots this thread used last, a few sets at a time: a serving thread
// reads the store's and the metrics' Published values on every request, so
// each keeps its entry and a read finds its slot at once.
struct CachedSlot {
  uint64_t id = 0;
  std::atomic<const void*>* slot = nullptr;
};
constexpr size_t kCachedSets = 4;
thread_local CachedSlot cached_slots[kCachedSets];

}  // namespace

// One thread's slot, on a cache line of its own. Nodes are only ever pushed
// onto the list (never removed until the set goes), so a writer may walk it
// while readers add to it.
struct alignas(64) ReaderSlots::Node {
  std::atomic<const void*> held{nullptr};
  std::thread::id owner;
  Node* next = nullptr;
};

ReaderSlots::ReaderSlots() : id_(next_slots_id.fetch_add(1, std::memory_order_relaxed)) {}

ReaderSlots::~ReaderSlots() {
  for (Node* node = head_.load(std::memory_order_acquire); node != nullptr;) {
    Node* next = node->next;
    delete node;
    node = next;
  }
}

std::atomic<const void*>& ReaderSlots::Local() const {
  const CachedSlot& cached = cached_slots[id_ % kCachedSets];
  if (cached.id == id_) return *cached.slot;
  return Register();
}

std::atomic<const void*>& ReaderSlots::Register() const {
  const std::thread::id self = std::this_thread::get_id();
  Node* mine = nullptr;
  // A thread id is reused only once its thread has ended, so a node found
  // with this id is no other live thread's.
  for (Node* node = head_.load(std::memory_order_acquire); node != nullptr; node = node->next) {
    if (node->owner == self) mine = node;
  }
  if (mine == nullptr) {
    mine = new Node;
    mine->owner = self;
    mine->next = head_.load(std::memory_order_relaxed);
    // Sequentially consistent, like the slot's stores: a writer that
    // walks the list after this thread announced a version finds the node.
    while (!head_.compare_exchange_weak(mine->next, mine, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
    }
  }
  cached_slots[id_ % kCachedSets] = {id_, &mine->held};
  return mine->held;
}

void ReaderSlots::WaitUntilUnheld(const void* version) const {
  for (int round = 0;; ++round) {
    bool held = false;
    for (Node* node = head_.load(std::memory_order_seq_cst); node != nullptr && !held;
         node = node->next) {
      held = node->held.load(std::memory_order_seq_cst) == version;
    }
    if (!held) return;
    // A reading lasts a lookup; one that lasts longer has lost its CPU.
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

}  // namespace morv::base
