// TimerQueue and Timer: the delayed work of one event loop. The queue holds
// what is due and runs it (RunDue) between the loop's other steps; a Timer
// is one pending callback, owned by whoever armed it: destroying or
// re-arming it cancels what it held, so no callback outlives its owner.
//
// A callback runs at most once, on the loop's thread, after the Timer has
// been marked not armed: it may re-arm its own Timer or destroy its owner.
// Cancelled entries stay in the queue's heap until due, unless they
// outnumber the live ones, when they are dropped (calls ended long before
// their deadlines cost nothing).
//
// Loop thread only. The queue must outlive every Timer armed on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morv::transport {

class TimerQueue {
 public:
  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Milliseconds until the next live entry is due (0 when one is), -1 when
  // none is pending; at most a minute.
  int NextTimeoutMs();
  // Runs every entry due by now.
  void RunDue();

 private:
  friend class Timer;
  struct Due {
    std::chrono::steady_clock::time_point when;
    uint64_t id;
    bool operator>(const Due& other) const {
      return when != other.when ? when > other.when : id > other.id;
    }
  };
  struct DueHeap : std::priority_queue<Due, std::vector<Due>, std::greater<>> {
    template <typename Live>
    void Compact(Live live) {
      std::erase_if(c, [&](const Due& due) { return !live(due.id); });
      std::make_heap(c.begin(), c.end(), comp);
    }
  };

  uint64_t Add(std::chrono::milliseconds delay, std::function<void()> fn);
  void Cancel(uint64_t id) noexcept;

  DueHeap due_;
  std::unordered_map<uint64_t, std::function<void()>> pending_;
  uint64_t next_id_ = 1;
};

class Timer {
 public:
  Timer() = default;
  ~Timer() { Cancel(); }
  // The queue's entry points back at this object: it stays where it is.
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `fn` once `delay` has passed, unless cancelled first; cancels what
  // was armed before. Throws only what allocating the entry throws.
  template <typename Fn>
  void Start(TimerQueue& queue, std::chrono::milliseconds delay, Fn&& fn) {
    Cancel();
    id_ = queue.Add(delay, [this, fn = std::forward<Fn>(fn)]() mutable {
      id_ = 0;
      fn();
    });
    queue_ = &queue;
  }
  void Cancel() noexcept {
    if (id_ == 0) return;
    queue_->Cancel(id_);
    id_ = 0;
  }
  bool armed() const { return id_ != 0; }

 private:
  TimerQueue* queue_ = nullptr;
  uint64_t id_ = 0;  // 0: not armed
};

}  // namespace morv::transport
