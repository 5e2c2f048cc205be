#include "transport/frame_gate.h"

#include <algorithm>
#include <cstring>

namespace morv::transport {

uint32_t FrameGate::Feed(nghttp2_session* session, const uint8_t* data, size_t size,
                         Ending ending) {
  // Bytes are handed over in spans as long as possible; a dropped frame ends
  // one span and the next begins behind it.
  const auto deliver = [this, session](const uint8_t* from, const uint8_t* to) -> uint32_t {
    if (from == to) return 0;
    span_headers_id_ = 0;
    const ssize_t taken = nghttp2_session_mem_recv(session, from, static_cast<size_t>(to - from));
    return taken < 0 ? GoAwayCodeFor(static_cast<int>(taken)) : 0;
  };
  const uint8_t* const end = data + size;
  const uint8_t* span = data;
  const uint8_t* p = data;
  while (p < end) {
    const size_t left = static_cast<size_t>(end - p);
    if (preface_left_ > 0) {
      const size_t take = std::min(left, preface_left_);
      preface_left_ -= take;
      p += take;
    } else if (payload_left_ > 0) {
      const size_t take = std::min(left, payload_left_);
      if (holding_settings_) settings_frame_.append(reinterpret_cast<const char*>(p), take);
      payload_left_ -= take;
      p += take;
      if (dropping_ || holding_settings_) span = p;
      if (holding_settings_ && payload_left_ == 0) {
        if (const uint32_t error = PassSettings(session); error != 0) return error;
      }
    } else {
      // A frame header: length (24 bits), type, flags, stream id (31 bits).
      const uint8_t* const header_start = p;
      const size_t held = frame_header_bytes_;  // gathered from the previous read
      const size_t take = std::min(left, sizeof frame_header_ - held);
      std::memcpy(frame_header_ + held, p, take);
      frame_header_bytes_ += take;
      p += take;
      if (frame_header_bytes_ < sizeof frame_header_) {
        return deliver(span, header_start);  // the rest comes with the next read
      }
      frame_header_bytes_ = 0;
      const uint8_t* h = frame_header_;
      payload_left_ = size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2];
      const int32_t stream_id = static_cast<int32_t>(
          uint32_t{h[5] & 0x7fu} << 24 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 8 | h[8]);
      if (MayBeConnectionError(h[3], stream_id, ending)) {
        // Judged on the session's state up to this frame.
        if (const uint32_t error = deliver(span, header_start); error != 0) return error;
        span = header_start;
        if (const uint32_t error = ConnectionError(h[3], h[4], stream_id); error != 0) {
          return error;
        }
      }
      if (h[3] == NGHTTP2_HEADERS) {
        max_headers_stream_id_ = std::max(max_headers_stream_id_, stream_id);
        span_headers_id_ = stream_id;
      }
      const bool never_opened =
          stream_id > max_headers_stream_id_ || stream_id > ending.last_stream_id;
      dropping_ = ending.going_away && never_opened &&
                  (h[3] == NGHTTP2_RST_STREAM || h[3] == NGHTTP2_WINDOW_UPDATE);
      if (!own_settings_acked_ && h[3] == NGHTTP2_SETTINGS && (h[4] & NGHTTP2_FLAG_ACK) != 0) {
        own_settings_acked_ = true;  // ours, sent first (see Connection::Start)
        dropping_ = true;
      }
      // A client SETTINGS is held until whole and judged before the session
      // applies it; a frame too large for SETTINGS is left to the session to
      // refuse.
      holding_settings_ = !dropping_ && h[3] == NGHTTP2_SETTINGS &&
                          (h[4] & NGHTTP2_FLAG_ACK) == 0 && payload_left_ <= kMaxSettingsPayload;
      if (dropping_ || holding_settings_) {
        if (const uint32_t error = deliver(span, header_start); error != 0) return error;
        span = p;
        if (holding_settings_) {
          settings_frame_.assign(reinterpret_cast<const char*>(frame_header_),
                                 sizeof frame_header_);
          if (payload_left_ == 0) {
            if (const uint32_t error = PassSettings(session); error != 0) return error;
          }
        }
      } else if (held > 0) {
        // A header begun in the previous read starts this span.
        if (const uint32_t error = deliver(frame_header_, frame_header_ + held); error != 0) {
          return error;
        }
      }
    }
  }
  return deliver(span, end);
}

bool FrameGate::MayBeConnectionError(uint8_t type, int32_t stream_id, Ending ending) const {
  // Streams above the final GOAWAY's last one are the session's to ignore;
  // a stream whose HEADERS the session has not seen yet is being opened.
  return !client_settings_seen_ ||
         ((type == NGHTTP2_HEADERS || type == NGHTTP2_DATA) && stream_id != 0 &&
          stream_id <= max_headers_stream_id_ && stream_id != span_headers_id_ &&
          stream_id <= ending.last_stream_id && open_.count(stream_id) == 0);
}

uint32_t FrameGate::ConnectionError(uint8_t type, uint8_t flags, int32_t stream_id) {
  // The client's preface ends with its own SETTINGS (RFC 9113 3.4).
  if (!client_settings_seen_) {
    client_settings_seen_ = true;
    if (type != NGHTTP2_SETTINGS || (flags & NGHTTP2_FLAG_ACK) != 0) return NGHTTP2_PROTOCOL_ERROR;
    return 0;
  }
  // Below the highest stream the client opened, a stream not open now was
  // opened and closed, or skipped and so closed (5.1.1). Frames may still
  // cross a reset of ours, and are then left to the session to ignore.
  if ((type != NGHTTP2_HEADERS && type != NGHTTP2_DATA) || stream_id == 0 ||
      stream_id > max_headers_stream_id_ || open_.count(stream_id) != 0 || ResetByUs(stream_id)) {
    return 0;
  }
  if (type == NGHTTP2_DATA) return NGHTTP2_STREAM_CLOSED;  // (5.1, closed)
  // A new stream must be above every stream already opened (5.1.1).
  return stream_id < max_headers_stream_id_ ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_STREAM_CLOSED;
}

bool FrameGate::ResetByUs(int32_t stream_id) const {
  return std::find(recent_resets_.begin(), recent_resets_.end(), stream_id) != recent_resets_.end();
}

uint32_t FrameGate::PassSettings(nghttp2_session* session) {
  holding_settings_ = false;
  // A change of SETTINGS_INITIAL_WINDOW_SIZE moves every open stream's
  // window by the difference; one taken beyond 2^31-1 is a connection error
  // (RFC 9113 6.9.2), which nghttp2 would answer with stream errors.
  const int64_t initial =
      nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  int64_t largest_setting = initial;
  const auto* entry = reinterpret_cast<const uint8_t*>(settings_frame_.data()) + 9;
  for (size_t at = 9; at + 6 <= settings_frame_.size(); at += 6, entry += 6) {
    const uint32_t id = uint32_t{entry[0]} << 8 | entry[1];
    const uint32_t value =
        uint32_t{entry[2]} << 24 | uint32_t{entry[3]} << 16 | uint32_t{entry[4]} << 8 | entry[5];
    if (id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) {
      largest_setting = std::max<int64_t>(largest_setting, value);
    }
  }
  if (largest_setting > initial) {
    for (const auto& [id, stream] : open_) {
      const int64_t window = nghttp2_session_get_stream_remote_window_size(session, id);
      if (window + (largest_setting - initial) > NGHTTP2_MAX_WINDOW_SIZE) {
        return NGHTTP2_FLOW_CONTROL_ERROR;
      }
    }
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(settings_frame_.data());
  const ssize_t taken = nghttp2_session_mem_recv(session, bytes, settings_frame_.size());
  settings_frame_.clear();
  return taken < 0 ? GoAwayCodeFor(static_cast<int>(taken)) : 0;
}

uint32_t FrameGate::GoAwayCodeFor(int recv_error) {
  switch (recv_error) {
    case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
      return NGHTTP2_PROTOCOL_ERROR;
    case NGHTTP2_ERR_FLOODED:  // control frames sent faster than their answers are read
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      return NGHTTP2_ENHANCE_YOUR_CALM;
    default:  // a callback failed, or memory ran out
      return NGHTTP2_INTERNAL_ERROR;
  }
}

}  // namespace morv::transport
