#include "transport/timer.h"

namespace morv::transport {

uint64_t TimerQueue::Add(std::chrono::milliseconds delay, std::function<void()> fn) {
  const uint64_t id = next_id_++;
  due_.push(Due{std::chrono::steady_clock::now() + delay, id});
  pending_.emplace(id, std::move(fn));
  return id;
}

void TimerQueue::Cancel(uint64_t id) noexcept {
  pending_.erase(id);
  constexpr size_t kCompactAbove = 1024;
  if (due_.size() > kCompactAbove && due_.size() > 2 * pending_.size()) {
    due_.Compact([this](uint64_t live) { return pending_.count(live) != 0; });
  }
}

int TimerQueue::NextTimeoutMs() {
  while (!due_.empty() && pending_.find(due_.top().id) == pending_.end()) due_.pop();
  if (due_.empty()) return -1;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(due_.top().when -
                                                           std::chrono::steady_clock::now());
  return wait.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(wait.count(), 60'000));
}

void TimerQueue::RunDue() {
  const auto now = std::chrono::steady_clock::now();
  while (!due_.empty() && due_.top().when <= now) {
    const uint64_t id = due_.top().id;
    due_.pop();
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    std::function<void()> fn = std::move(it->second);
    pending_.erase(it);
    fn();
  }
}

}  // namespace morv::transport
