#include "transport/message_budget.h"

#include <algorithm>

#include "transport/connection.h"
#include "transport/event_loop.h"

namespace morv::transport {

MessageBudget::~MessageBudget() {
  if (turn_timer_ != 0) loop_.CancelTimer(turn_timer_);
}

size_t LoopMessageBudget(unsigned loops) {
  return std::max(kProcessMessageBudget / std::max(loops, 1u), kMinLoopMessageBudget);
}

size_t MessageBudget::limit() const { return loop_.limits().loop_message_budget; }

void MessageBudget::Charge(Connection& connection, std::ptrdiff_t delta) {
  held_ = static_cast<size_t>(static_cast<std::ptrdiff_t>(held_) + delta);
  if (!connection.closed()) {
    if (connection.held() > 0) {
      holders_.insert(&connection);
    } else {
      holders_.erase(&connection);
    }
  }
  if (delta < 0) {
    Resume();
    return;
  }
  while (held_ > limit()) {
    Connection* heaviest = nullptr;
    for (Connection* c : holders_) {
      if (heaviest == nullptr || c->held() > heaviest->held()) heaviest = c;
    }
    if (heaviest == nullptr || !heaviest->EndLargestStream()) return;
  }
}

bool MessageBudget::Admit(Connection& connection) {
  if (Open() || turn_ == &connection) return true;
  if (turn_ == nullptr && !resuming_ && GiveTurn(&connection)) return true;
  if (!connection.budget_waiting) {
    connection.budget_waiting = true;
    waiting_.push_back(&connection);
  }
  return false;
}

void MessageBudget::Progress(Connection& connection) {
  if (turn_ != &connection) return;
  EndTurn();
  Resume();
}

void MessageBudget::Leave(Connection& connection) {
  holders_.erase(&connection);
  if (connection.budget_waiting) {
    connection.budget_waiting = false;
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &connection));
  }
  if (turn_ == &connection) {
    EndTurn();
    Resume();
  }
}

bool MessageBudget::GiveTurn(Connection* connection) noexcept {
  try {
    turn_timer_ = loop_.AddTimer(loop_.limits().budget_turn_limit, [this](uint64_t) {
      turn_timer_ = 0;
      TurnExpired();
    });
  } catch (...) {
    return false;  // no turn without its limit; the next release tries again
  }
  turn_ = connection;
  return true;
}

void MessageBudget::EndTurn() noexcept {
  turn_ = nullptr;
  if (turn_timer_ != 0) loop_.CancelTimer(turn_timer_);
  turn_timer_ = 0;
}

void MessageBudget::TurnExpired() noexcept {
  Connection* holder = turn_;
  turn_ = nullptr;
  if (holder != nullptr) holder->EndLargestStream();  // its release resumes the others
  Resume();
}

void MessageBudget::Resume() noexcept {
  if (resuming_) return;  // a resumed connection's own release lands here
  resuming_ = true;
  while (!waiting_.empty()) {
    Connection* next = waiting_.front();
    if (!Open() && (turn_ != nullptr || !GiveTurn(next))) break;
    waiting_.pop_front();
    next->budget_waiting = false;
    next->ReturnWindow();
  }
  resuming_ = false;
}

}  // namespace morv::transport
