// Connection: one accepted client socket with its HTTP/2 server session and
// its calls. Input is read as it comes and fed to nghttp2; output is gathered
// in one buffer per connection and written once per loop iteration.
//
// Flow of back-pressure: while more than kMaxPendingOutput bytes wait for a
// client that does not read, the connection neither takes new frames from
// nghttp2 nor reads further requests, so a slow client costs bounded memory
// and never holds up other connections (all sockets are non-blocking).
//
// Owned by its EventLoop and used only on that loop's thread.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "transport/unique_fd.h"

namespace morv::transport {

class EventLoop;
class Stream;

inline constexpr size_t kMaxPendingOutput = 1 << 20;

class Connection {
 public:
  Connection(EventLoop& loop, UniqueFd fd);
  // Cancels every call still open.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sets up the session and queues the server's SETTINGS; false on failure.
  bool Start();
  // Handles readiness reported by epoll.
  void OnEvents(uint32_t events);
  // Takes pending frames from nghttp2 and writes what the socket accepts.
  void Flush();
  // Graceful stop: GOAWAY now; once its calls are done and written out, the
  // connection lingers (see Linger) and then closes.
  void GoAway();
  // Abrupt close; the loop destroys the connection at the end of its pass.
  void Close();

  bool closed() const { return closed_; }
  int fd() const { return fd_.get(); }
  EventLoop& loop() { return loop_; }
  nghttp2_session* session() { return session_; }
  // Asks for a Flush at the end of the current loop pass.
  void MarkDirty();
  // Streams are created and destroyed only through the session's callbacks.
  Stream* AddStream(int32_t id);
  void RemoveStream(int32_t id);

  bool dirty = false;  // queued for Flush by the loop

 private:
  void Read();
  // After the graceful GOAWAY, with every call done and every byte written:
  // shuts the sending side and reads (and drops) what the client still sends
  // until it closes, or kLingerAfterGoAway passes.
  void Linger();
  void UpdateInterest();
  size_t pending() const { return out_.size() - out_written_; }

  EventLoop& loop_;
  UniqueFd fd_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::string out_;
  size_t out_written_ = 0;
  uint32_t interest_ = 0;  // epoll events registered
  bool closed_ = false;
  bool goaway_sent_ = false;
  bool lingering_ = false;
  uint64_t linger_timer_ = 0;  // 0: none
};

}  // namespace morv::transport
