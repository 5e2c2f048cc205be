// One HTTP/2 client connection to the ext_proc server, driven by its worker's
// event loop. Each stream is one ext_proc exchange the way Envoy runs it for
// a request whose headers alone are processed: HEADERS with the gRPC request
// metadata, one DATA with the ProcessingRequest (stream left open), then,
// once the ProcessingResponse is read, an empty DATA with END_STREAM, and
// the server's trailers end it. Not thread-safe: one worker thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "base/unique_fd.h"
#include "stats.h"
#include "transport/client_session.h"
#include "transport/grpc_wire.h"
#include "wire.h"

namespace morv::loadgen {

using Clock = std::chrono::steady_clock;

// One stream slot. Slots are reused, and a response message that arrives in
// one piece is read where nghttp2 holds it, so a stream costs no allocation
// of ours; only a message cut by the end of a read is gathered.
struct Stream {
  bool in_use = false;
  Kind kind = Kind::kOk;
  bool measured = false;
  int32_t id = 0;
  // The kind's framed request; it ends (the half-close) once the answer is
  // in or the server has ended.
  transport::RequestBody body;
  bool remote_ended = false;  // the server's END_STREAM arrived
  bool timed_out = false;
  bool http_ok = false;     // :status 200
  bool bad_answer = false;  // anything that makes it a protocol error
  int grpc_status = -1;     // -1: none received
  bool have_reply = false;
  Reply reply = Reply::kMalformed;
  Clock::time_point start;          // HEADERS written (stream claimed, until then)
  Clock::time_point end;            // the server's END_STREAM read
  transport::MessageReader reader;  // the response message
};

class Worker;

class Connection {
 public:
  // Takes a connected non-blocking socket and queues the connection preface.
  // At most `concurrency` streams are in flight, fewer if the server's
  // SETTINGS_MAX_CONCURRENT_STREAMS says so.
  Connection(Worker& worker, base::UniqueFd fd, int concurrency);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return session_.fd(); }
  bool alive() const { return session_.open(); }
  size_t inflight() const { return inflight_; }
  // Streams that ended on this connection, counted or not.
  uint64_t completed() const { return completed_; }
  // Output is waiting for the socket to drain.
  bool want_write() const { return session_.want_write(); }
  // The server sent GOAWAY, or stream IDs ran out, and nothing is in flight:
  // the connection can only be closed.
  bool spent() const { return (goaway_ || IdsExhausted()) && inflight_ == 0; }

  // Starts the streams the worker allows, serializes everything nghttp2 has
  // to send and writes as much of it as the socket takes.
  void Flush(Clock::time_point now);
  // Reads what the socket has, using buf as scratch space.
  void OnReadable(uint8_t* buf, size_t size);
  // Cancels streams older than timeout; drops the connection if the server
  // has not sent its SETTINGS within timeout of the connect.
  void CancelOverdue(Clock::time_point now, Clock::duration timeout);
  // Drops the connection; its streams in flight are counted as lost.
  void Fail();
  // Says GOAWAY and writes it if the socket takes it, then drops the
  // connection. Used with nothing in flight, at the end of a run.
  void Close();

 private:
  size_t Fill();
  bool IdsExhausted() const;
  void Finish(Stream& s, uint32_t error_code);
  void OnMessageBytes(Stream& s, const uint8_t* data, size_t len);
  void AllowHalfClose(Stream& s);

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);

  Worker& worker_;
  const size_t concurrency_;
  std::vector<Stream> slots_;
  std::vector<Stream*> free_;
  size_t inflight_ = 0;
  uint64_t completed_ = 0;
  const Clock::time_point opened_ = Clock::now();
  size_t closed_while_sending_ = 0;
  bool settings_received_ = false;
  bool goaway_ = false;
  Clock::time_point send_now_;        // stamps HEADERS serialized in this flush
  Clock::time_point recv_now_;        // stamps END_STREAMs parsed from this read
  transport::ClientSession session_;  // last: gone before the slots its callbacks write
};

}  // namespace morv::loadgen
