#include "transport/message_budget.h"

#include <algorithm>

#include "base/assert.h"

namespace morv::transport {

size_t LoopMessageBudget(unsigned loops) {
  return std::max(kProcessMessageBudget / std::max(loops, 1u), kMinLoopMessageBudget);
}

void MessageBudget::Charge(Member& member, std::ptrdiff_t delta) noexcept {
  MORV_ASSERT(delta >= 0 || held_ >= static_cast<size_t>(-delta));  // connections release theirs
  MORV_ASSERT(delta >= 0 || member.held_ >= static_cast<size_t>(-delta));  // streams release theirs
  held_ = static_cast<size_t>(static_cast<std::ptrdiff_t>(held_) + delta);
  member.held_ = static_cast<size_t>(static_cast<std::ptrdiff_t>(member.held_) + delta);
  if (!member.left_) {
    if (member.held_ == 0) {
      holders_.Remove(member);
    } else if (!holders_.contains(member)) {
      holders_.PushBack(member);
    }
  }
  if (delta < 0) {
    Resume();
    return;
  }
  while (held_ > limit_) {
    Member* heaviest = nullptr;
    for (Member* m = holders_.front(); m != nullptr; m = holders_.next(*m)) {
      if (heaviest == nullptr || m->held_ > heaviest->held_) {
        heaviest = m;
      }
    }
    if (heaviest == nullptr || !heaviest->EndLargestStream()) return;
  }
}

bool MessageBudget::Admit(Member& member) noexcept {
  if (Open() || turn_ == &member) return true;
  if (turn_ == nullptr && !resuming_ && GiveTurn(&member)) return true;
  if (!waiting_.contains(member)) waiting_.PushBack(member);
  return false;
}

void MessageBudget::Progress(Member& member) noexcept {
  if (turn_ != &member) return;
  EndTurn();
  Resume();
}

void MessageBudget::Leave(Member& member) noexcept {
  member.left_ = true;
  holders_.Remove(member);
  waiting_.Remove(member);
  if (turn_ == &member) {
    EndTurn();
    Resume();
  }
}

bool MessageBudget::GiveTurn(Member* member) noexcept {
  try {
    turn_timer_.Start(timers_, turn_limit_, [this] { TurnExpired(); });
  } catch (...) {
    return false;  // no turn without its limit; the next release tries again
  }
  turn_ = member;
  return true;
}

void MessageBudget::EndTurn() noexcept {
  turn_ = nullptr;
  turn_timer_.Cancel();
}

void MessageBudget::TurnExpired() noexcept {
  Member* holder = turn_;
  turn_ = nullptr;
  if (holder != nullptr) holder->EndLargestStream();  // its release resumes the others
  Resume();
}

void MessageBudget::Resume() noexcept {
  if (resuming_) return;  // a resumed connection's own release lands here
  resuming_ = true;
  while (!waiting_.empty()) {
    Member* next = waiting_.front();
    if (!Open() && (turn_ != nullptr || !GiveTurn(next))) break;
    waiting_.PopFront();
    MORV_ASSERT(!waiting_.contains(*next));
    next->ReturnWindow();
  }
  resuming_ = false;
}

}  // namespace morv::transport
