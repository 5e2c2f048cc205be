// FrameGate: the inbound side of a connection between the socket and its
// nghttp2 session. It follows the client's frame boundaries and hands the
// bytes to the session in spans as long as possible, except for what the
// session would judge wrongly:
//
// - After our GOAWAY, RST_STREAM and WINDOW_UPDATE frames of client streams
//   above its last stream id are dropped. RFC 9113 (6.8) lets the sender
//   discard them, and nghttp2 would take one for a stream whose HEADERS the
//   client never sent as a protocol error that ends the connection with its
//   open calls.
// - The client's acknowledgement of our own SETTINGS frame (the one that
//   carries the concurrent-stream limit nghttp2 must not learn; see
//   Connection::Start) is dropped.
// - The connection errors (RFC 9113) nghttp2 lets pass are found from a
//   frame's header before the session sees the frame: a preface that does
//   not end with SETTINGS, DATA or HEADERS on a closed stream, HEADERS
//   opening a stream below one already opened, and a SETTINGS raising the
//   initial window so that an open stream's window passes 2^31-1 (such a
//   SETTINGS is held until whole and judged before the session applies it).
//
// Feed returns the GOAWAY code that ends the connection, or 0 while the
// connection goes on; what to send and when to close is the connection's.
// The gate keeps the latest streams we reset (NoteReset): frames the client
// sent before it saw a reset are not its fault.
//
// Owned by its connection; loop thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <nghttp2/nghttp2.h>

namespace morv::transport {

class Stream;

// A connection's open streams, by id.
using StreamMap = std::unordered_map<int32_t, std::unique_ptr<Stream>>;

// The largest client SETTINGS frame held to be judged whole: the default
// SETTINGS_MAX_FRAME_SIZE, which the server never raises.
inline constexpr size_t kMaxSettingsPayload = 16384;

// The greatest stream id, the last stream id of a GOAWAY that is only a
// notice.
inline constexpr int32_t kMaxStreamId = 0x7fffffff;

class FrameGate {
 public:
  // What the connection has told the client of its end.
  struct Ending {
    bool going_away = false;                // a GOAWAY of ours (notice or final) is queued
    int32_t last_stream_id = kMaxStreamId;  // the final GOAWAY's, once queued
  };

  // `open`: the connection's streams, read while feeding.
  explicit FrameGate(const StreamMap& open) : open_(open) {}
  FrameGate(const FrameGate&) = delete;
  FrameGate& operator=(const FrameGate&) = delete;

  // Hands `size` received bytes to `session`; 0, or the GOAWAY code of the
  // connection error found (or of the session's failure).
  uint32_t Feed(nghttp2_session* session, const uint8_t* data, size_t size, Ending ending);
  // We have reset the stream, or a reset closed it.
  void NoteReset(int32_t stream_id) noexcept {
    recent_resets_[next_reset_++ % recent_resets_.size()] = stream_id;
  }

 private:
  // Whether a frame may be a connection error (cheap; the session is then
  // brought up to date before ConnectionError judges it), and which it is.
  bool MayBeConnectionError(uint8_t type, int32_t stream_id, Ending ending) const;
  uint32_t ConnectionError(uint8_t type, uint8_t flags, int32_t stream_id);
  bool ResetByUs(int32_t stream_id) const;
  // Judges the client SETTINGS held in settings_frame_ and hands it to the
  // session: 0, or the GOAWAY code.
  uint32_t PassSettings(nghttp2_session* session);
  // The GOAWAY code naming a fatal error of nghttp2_session_mem_recv.
  static uint32_t GoAwayCodeFor(int recv_error);

  const StreamMap& open_;
  int32_t max_headers_stream_id_ = 0;  // the highest stream the client opened
  // The stream of the last HEADERS not yet handed to the session: its DATA
  // right behind it needs no check (the usual request, in one read).
  int32_t span_headers_id_ = 0;
  // Client magic still to pass, the frame header being gathered, and what is
  // left of the current frame's payload.
  size_t preface_left_ = NGHTTP2_CLIENT_MAGIC_LEN;
  uint8_t frame_header_[9] = {};  // length (24 bits), type, flags, stream id (32 bits)
  size_t frame_header_bytes_ = 0;
  size_t payload_left_ = 0;
  bool dropping_ = false;
  bool own_settings_acked_ = false;
  bool client_settings_seen_ = false;  // the first frame after the magic has come
  bool holding_settings_ = false;      // a client SETTINGS is being gathered
  std::string settings_frame_;         // its header and payload so far
  std::array<int32_t, 256> recent_resets_ = {};
  size_t next_reset_ = 0;
};

}  // namespace morv::transport
