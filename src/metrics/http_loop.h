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
// accepted, before later newcomers could take its room.
//
// The exposition is written as the socket drains, a part of about
// kPartBytes at a time (gzip-compressed when the request accepts gzip;
// chunked for HTTP/1.1, else ended by the close), so a connection holds one
// part beyond its socket's fixed send buffer. Answers begun within
// kSnapshotReuse of each other share one reading of the counts, so however
// many connections scrape at once, at most a few readings are held. Once
// no answer is being written, freed memory is handed back to the system.
// Nothing about the ext_proc path is touched.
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
#include "metrics/exposition.h"
#include "metrics/gzip.h"

namespace morv::metrics {

// The longest a connection is kept, from its acceptance: its request, the
// answer and the close together.
inline constexpr int kRequestTimeoutMs = 5000;
// Connections open at once.
inline constexpr size_t kMaxConnections = 64;
// The text written per part of an answer.
inline constexpr size_t kPartBytes = size_t{64} << 10;
// How long a reading of the counts serves further answers begun after it.
inline constexpr auto kSnapshotReuse = std::chrono::seconds(1);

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
    std::string out;  // the answer's part being sent
    size_t sent = 0;  // bytes of `out` sent
    // The rest of a streamed answer; null once it is all in `out`.
    std::unique_ptr<Exposition> body;
    std::unique_ptr<Gzip> gzip;  // while a gzip body is written
    bool chunked = false;
  };

  HttpLoop(const Collector& collector, base::UniqueFd listener, base::UniqueFd epoll,
           base::UniqueFd wake);

  void Accept(Clock::time_point now);
  void Serve(Connection& c);
  void Read(Connection& c);
  // The answer to a complete request head.
  void Respond(Connection& c, std::string_view head);
  void Answer(Connection& c, std::string answer);
  // The next part of a streamed answer into `out`.
  void Refill(Connection& c);
  void EndStream(Connection& c);
  std::shared_ptr<const Snapshot> Reading();
  void Write(Connection& c);
  void Linger(Connection& c);
  void Close(Connection& c);
  bool Watch(Connection& c, uint32_t events, int op);
  void MakeRoom();
  int WaitMs(Clock::time_point now) const;

  const Collector& collector_;
  const base::UniqueFd listener_;
  const base::UniqueFd epoll_;
  const base::UniqueFd wake_;
  // In order of acceptance, so of deadline. Closed ones stay until the end
  // of the pass, since the pass's later events may still name them.
  std::vector<std::unique_ptr<Connection>> connections_;
  size_t open_ = 0;
  size_t streaming_ = 0;  // connections with a body still to write
  std::weak_ptr<const Snapshot> reading_;
  Clock::time_point reading_at_{};
  std::string text_;        // a part's text, before it is compressed
  std::string compressed_;  // a part compressed, before it is framed
  uint64_t next_tag_;
  Clock::time_point accept_paused_until_{};  // the epoch while accepting
};

}  // namespace morv::metrics
