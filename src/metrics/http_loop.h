// HttpLoop: the metrics listener's connections, every one on one epoll loop,
// so that no client holds a thread.
//
// A connection reads one request head (metrics/http_message.h), gets one
// answer and is closed. It is given kRequestTimeoutMs from its acceptance
// for everything (its request, the answer, the close) and is then closed
// whatever its state; an answer cut short is reset. At most kMaxConnections
// are open: a newcomer beyond them closes one already answered, else the
// oldest one still sending its request, else the oldest one still being
// answered. A request that comes with the connection is answered as it is
// accepted, before later newcomers could take its room. Answers not yet
// taken by their readers hold at most kMaxBufferedBytes together (beyond
// each socket's fixed send buffer); a new answer that would pass the bound
// drops the oldest unfinished ones first. Nothing about the ext_proc path
// is touched.
//
// Run belongs to the loop's thread, which owns the connections; Stop may be
// called from any thread. The collector must outlive the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "metrics/collector.h"

namespace morv::metrics {

// The longest a connection is kept, from its acceptance: its request, the
// answer and the close together.
inline constexpr int kRequestTimeoutMs = 5000;
// Connections open at once.
inline constexpr size_t kMaxConnections = 64;
// Bytes of answers held for readers that have not taken them yet.
inline constexpr size_t kMaxBufferedBytes = size_t{16} << 20;

class HttpLoop {
 public:
  // Serves the connections of `listener`, a listening non-blocking socket.
  static base::Error Create(const Collector& collector, base::UniqueFd listener,
                            std::unique_ptr<HttpLoop>* out);

  // Serves until Stop; the connections are closed when the loop is
  // destroyed.
  void Run();
  // Any thread.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kReading, kWriting, kLingering, kClosed };
  struct Connection {
    uint64_t tag = 0;  // its epoll tag
    base::UniqueFd fd;
    Clock::time_point deadline;
    Phase phase = Phase::kReading;
    std::string in;   // the request head so far
    std::string out;  // the answer
    size_t sent = 0;  // bytes of `out` sent
  };

  HttpLoop(const Collector& collector, base::UniqueFd listener, base::UniqueFd epoll,
           base::UniqueFd wake);

  void Accept(Clock::time_point now);
  void Serve(Connection& c);
  void Read(Connection& c);
  void Answer(Connection& c, std::string answer);
  void Write(Connection& c);
  void Linger(Connection& c);
  void Close(Connection& c);
  bool Watch(Connection& c, uint32_t events, int op);
  void MakeRoom();
  void MakeRoomForAnswer(size_t bytes);
  int WaitMs(Clock::time_point now) const;

  const Collector& collector_;
  const base::UniqueFd listener_;
  const base::UniqueFd epoll_;
  const base::UniqueFd wake_;
  // In order of acceptance, so of deadline. Closed ones stay until the end
  // of the pass, since the pass's later events may still name them.
  std::vector<std::unique_ptr<Connection>> connections_;
  size_t open_ = 0;
  size_t buffered_ = 0;  // bytes of `out` over every connection
  uint64_t next_tag_;
  Clock::time_point accept_paused_until_{};  // the epoch while accepting
};

}  // namespace morv::metrics
