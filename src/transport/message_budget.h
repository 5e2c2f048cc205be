// MessageBudget: the bytes that unfinished request messages hold on one event
// loop, and the turn-taking that keeps them bounded without starving anyone.
//
// A message cut by frame boundaries is gathered until it is complete; those
// bytes are "held". Every connection counts what its streams hold, and every
// loop counts what its connections hold. The bounds:
//
// - A connection holds at most kConnectionMessageBudget. Its connection
//   window is returned only while all that its client may then send still
//   fits; a client that has used up its window there can complete nothing,
//   so its largest unfinished streams are ended with RESOURCE_EXHAUSTED.
// - A loop holds at most its share of kProcessMessageBudget: beyond it, the
//   largest unfinished stream of the connection holding the most is ended.
// - Long before that, flow control slows the senders: once the loop holds
//   half its share, a connection whose stream gathers more bytes gets no
//   connection WINDOW_UPDATE until the loop is below half again ("waits").
//   A conformant client then stops at its window (kConnectionWindowBytes).
//
// Waiting alone could deadlock: several connections, each half way through
// a large message, all waiting for bytes the others hold. So the first
// connection to wait gets the turn: it is served past the half mark (within
// its own budget) until it completes a message; then the turn passes to the
// next waiting connection, in order. A connection that keeps the turn for
// kBudgetTurnLimit without completing one gets its largest unfinished
// stream ended, and the turn passes on. Waiting connections are resumed as
// soon as the loop holds less than half its share.
//
// The process budget is split evenly across loops (each share at least
// kMinLoopMessageBudget, so the process holds at most the larger of
// kProcessMessageBudget and kMinLoopMessageBudget per loop), so that each
// loop decides alone: no lock, and no loop ever waits for another.
//
// Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "transport/intrusive_list.h"
#include "transport/timer.h"

namespace morv::transport {

// Bytes one connection may hold in unfinished messages: more than one
// message of the largest size accepted (4 MiB), so one always gets through.
inline constexpr size_t kConnectionMessageBudget = 6 * 1024 * 1024;
// Bytes the whole process may hold in unfinished messages, split across the
// loops; since each share is at least kMinLoopMessageBudget, with more than
// two loops the bound is kMinLoopMessageBudget per loop.
inline constexpr size_t kProcessMessageBudget = 24 * 1024 * 1024;
// The least share of one loop: two connections' worth.
inline constexpr size_t kMinLoopMessageBudget = 2 * kConnectionMessageBudget;
// How long a connection may keep the turn without completing a message.
inline constexpr std::chrono::milliseconds kBudgetTurnLimit{2000};

// One loop's share of the process budget, for `loops` loops.
size_t LoopMessageBudget(unsigned loops);

class MessageBudget {
 public:
  // A connection's place in the budget: the connection derives from it,
  // the budget alone links it and calls its two hooks. Taking part
  // allocates nothing, so that a charge or a release cannot fail.
  class Member {
   public:
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // The bytes its streams hold, as charged.
    size_t held() const { return held_; }

   protected:
    Member() = default;
    ~Member() = default;

   private:
    friend class MessageBudget;
    // Ends the unfinished stream holding the most; false when none holds
    // anything.
    virtual bool EndLargestStream() noexcept = 0;
    // Returns the connection window the budgets allow now.
    virtual void ReturnWindow() noexcept = 0;

    size_t held_ = 0;
    bool left_ = false;         // closing: takes no part any more
    ListLink<Member> holding_;  // holds bytes
    ListLink<Member> waiting_;  // waits for its window
  };

  // `limit`: the loop's share (ServingLimits::loop_message_budget); `turn_limit`:
  // how long one turn may last without progress; `timers`: the loop's.
  MessageBudget(size_t limit, std::chrono::milliseconds turn_limit, TimerQueue& timers)
      : limit_(limit), turn_limit_(turn_limit), timers_(timers) {}
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  size_t held() const { return held_; }

  // The member's connection now holds `delta` bytes more (or fewer). Above
  // the loop's share, streams are ended (see above).
  void Charge(Member& member, std::ptrdiff_t delta) noexcept;
  // True when the member's connection may take more bytes into held messages
  // now; otherwise it is queued and resumed (Member::ReturnWindow) later.
  bool Admit(Member& member) noexcept;
  // The member's connection has completed a message from held bytes.
  void Progress(Member& member) noexcept;
  // The member's connection is closing: it takes no part any more.
  void Leave(Member& member) noexcept;

 private:
  bool Open() const { return held_ < limit_ / 2; }
  // False when the turn's timer cannot be armed (memory exhausted).
  bool GiveTurn(Member* member) noexcept;
  void EndTurn() noexcept;
  void TurnExpired() noexcept;
  // Lets the waiting connections go on while the budget allows. It runs on
  // releases, destructors included.
  void Resume() noexcept;

  const size_t limit_;
  const std::chrono::milliseconds turn_limit_;
  TimerQueue& timers_;
  size_t held_ = 0;
  IntrusiveList<Member, &Member::holding_> holders_;
  IntrusiveList<Member, &Member::waiting_> waiting_;
  Member* turn_ = nullptr;
  Timer turn_timer_;
  bool resuming_ = false;
};

}  // namespace morv::transport
