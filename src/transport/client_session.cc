/*
 * Output passes through one buffer in two steps: Serialize pulls frames out of nghttp2 onto the
 * end of out_, and Write sends from out_off_ onwards, so neither does the other's work.
 * RequestBody::Read is called back by nghttp2 while Serialize runs, which is when body bytes are
 * taken. After Resume, a waiting body therefore needs another Serialize and then a Write before
 * its bytes reach the socket.
 */
#include "transport/client_session.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/unix_socket.h"

namespace morv::transport {

base::UniqueFd ConnectUnixClient(const std::string& path, bool nonblocking, std::string* error) {
  base::UniqueFd fd = base::ConnectUnix(path);
  if (!fd || (nonblocking && ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0)) {
    *error = "connect " + path + ": " + std::strerror(errno);
    return base::UniqueFd();
  }
  return fd;
}

ClientSession::ClientSession(base::UniqueFd fd, const ClientCallbacks& callbacks, void* user_data,
                             int32_t window)
    : fd_(std::move(fd)) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  if (callbacks.on_header != nullptr) {
    nghttp2_session_callbacks_set_on_header_callback(cb, callbacks.on_header);
  }
  if (callbacks.on_data_chunk_recv != nullptr) {
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, callbacks.on_data_chunk_recv);
  }
  if (callbacks.on_frame_recv != nullptr) {
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, callbacks.on_frame_recv);
  }
  if (callbacks.on_frame_send != nullptr) {
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, callbacks.on_frame_send);
  }
  if (callbacks.on_stream_close != nullptr) {
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, callbacks.on_stream_close);
  }
  nghttp2_session_client_new(&session_, cb, user_data);
  // The session holds its own copy of the callback table, so the table can go now.
  nghttp2_session_callbacks_del(cb);

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(window)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, window != 0 ? 2 : 1);
  if (window != 0) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window);
}

bool ClientSession::Serialize(size_t max_pending) {
  // The limit is tested before each piece is taken, so the last one may carry the output past
  // max_pending.
  while (out_.size() - out_off_ < max_pending) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    // Copied at once, because nghttp2 keeps `data` valid only until its next send call.
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return true;
}

bool ClientSession::Write(size_t max_bytes) {
  // With 10 bytes in out_, 4 of them sent and max_bytes 3, stop is 4 + min(3, 6) = 7. Taking the
  // minimum first also keeps the default max_bytes from overflowing the sum.
  const size_t stop = out_off_ + std::min(max_bytes, out_.size() - out_off_);
  while (out_off_ < stop) {
    const ssize_t n = ::send(fd_.get(), out_.data() + out_off_, stop - out_off_, MSG_NOSIGNAL);
    if (n > 0) {
      out_off_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      return false;
    }
  }
  if (out_off_ == out_.size()) {
    out_.clear();
    out_off_ = 0;
  }
  return true;
}

void ClientSession::Close() {
  // Makes a second call harmless, such as the destructor's after an explicit Close.
  if (session_ == nullptr) return;
  nghttp2_session_del(session_);
  session_ = nullptr;
  fd_.reset();
}

ssize_t RequestBody::Read(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
  auto& body = *static_cast<RequestBody*>(source->ptr);
  const size_t n = std::min({length, body.max_frame_, body.bytes_.size() - body.taken_});
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (n > 0) std::memcpy(buf, body.bytes_.data() + body.taken_, n);
  body.taken_ += n;
  if (body.taken_ == body.bytes_.size()) {
    if (body.end_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      // Reached only on a call that finds nothing left: 10 bytes with a cap of 4 go out as 4, 4
      // and 2, and the fourth call defers. nghttp2 then leaves the stream's data alone until
      // Resume sees this flag.
      body.deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace morv::transport
