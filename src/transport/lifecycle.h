// Lifecycle: the state of one connection's life, changed only through
// MoveTo, which holds every move to this table (checked with MORV_ASSERT):
//
//   kHandshake -> kOpen                        the client's first SETTINGS
//   kHandshake, kOpen -> kStopping             the graceful stop's notice
//   kOpen, kStopping -> kGoingAway             the final GOAWAY (room made, the
//                                              PING's answer, or the wait over)
//   kHandshake, kOpen, kStopping -> kFailing   a connection error
//   kGoingAway -> kFailingAfterGoAway          a connection error
//   kGoingAway, kFailingAfterGoAway -> kLingering   everything written
//   any -> kClosed
//
// A connection error supersedes a stop that has not sent its final GOAWAY:
// the connection closes once the error's GOAWAY is written, as it would
// without the stop. After the final GOAWAY it lingers once the error's is
// written, as the stop would have: the client may still be reading answers.
//
// Held by its connection; loop thread only.
#pragma once

#include <cstdint>

#include "base/assert.h"

namespace morv::transport {

class Lifecycle {
 public:
  enum class Phase : uint8_t {
    kHandshake,  // the client's preface and first SETTINGS not yet seen
    kOpen,       // serving
    kStopping,   // the first GOAWAY (a notice) is queued; the final one follows
    kGoingAway,  // the final GOAWAY is queued; calls up to its last stream id are served
    kFailing,    // a connection error's GOAWAY is queued: input is dropped, closes when written
    kFailingAfterGoAway,  // the same after the final GOAWAY: lingers when written
    kLingering,           // every call done and written; the sending side is shut
    kClosed,
  };

  // Whether the table above allows the move.
  static constexpr bool LegalMove(Phase from, Phase to) {
    using enum Phase;
    switch (to) {
      case kHandshake:
        return false;
      case kOpen:
        return from == kHandshake;
      case kStopping:
        return from == kHandshake || from == kOpen;
      case kGoingAway:
        return from == kOpen || from == kStopping;
      case kFailing:
        return from == kHandshake || from == kOpen || from == kStopping;
      case kFailingAfterGoAway:
        return from == kGoingAway;
      case kLingering:
        return from == kGoingAway || from == kFailingAfterGoAway;
      case kClosed:
        return true;
    }
    return false;
  }

  Phase phase() const { return phase_; }
  void MoveTo(Phase next) noexcept {
    MORV_ASSERT(LegalMove(phase_, next));
    phase_ = next;
  }
  // A connection error: the failing state that follows the current one
  // (none from kLingering or kClosed, or when failing already).
  void Fail() noexcept {
    if (phase_ == Phase::kGoingAway) {
      MoveTo(Phase::kFailingAfterGoAway);
    } else if (LegalMove(phase_, Phase::kFailing)) {
      MoveTo(Phase::kFailing);
    }
  }

  // Serving or in its handshake: no end begun.
  bool serving() const { return phase_ == Phase::kHandshake || phase_ == Phase::kOpen; }
  // A GOAWAY of the graceful stop (or of room made) is queued.
  bool stopping() const { return phase_ == Phase::kStopping || phase_ == Phase::kGoingAway; }
  bool failing() const { return phase_ == Phase::kFailing || phase_ == Phase::kFailingAfterGoAway; }
  bool closed() const { return phase_ == Phase::kClosed; }

 private:
  Phase phase_ = Phase::kHandshake;
};

}  // namespace morv::transport
