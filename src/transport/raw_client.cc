#include "transport/raw_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace morv::transport {

namespace {

std::string Text(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::unique_ptr<RawClient> RawClient::Connect(const std::string& path, bool huge_windows) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<RawClient> client(new RawClient(fd));
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        auto* self = static_cast<RawClient*>(user);
        Response& r = self->responses_[frame->hd.stream_id];
        auto& into = frame->headers.cat == NGHTTP2_HCAT_RESPONSE ? r.headers : r.trailers;
        into[Text(name, namelen)] = Text(value, valuelen);
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
        static_cast<RawClient*>(user)->responses_[id].body.append(Text(data, len));
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cb, [](nghttp2_session*, int32_t id, uint32_t code, void* user) {
        Response& r = static_cast<RawClient*>(user)->responses_[id];
        r.closed = true;
        r.close_code = code;
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_GOAWAY) {
          static_cast<RawClient*>(user)->goaway_last_stream_ids_.push_back(
              frame->goaway.last_stream_id);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_send_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          static_cast<RawClient*>(user)->responses_[frame->hd.stream_id].sent = true;
        }
        return 0;
      });
  nghttp2_session_client_new(&client->session_, cb, client.get());
  nghttp2_session_callbacks_del(cb);

  std::vector<nghttp2_settings_entry> settings = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  if (huge_windows) {
    settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE});
    nghttp2_session_set_local_window_size(client->session_, NGHTTP2_FLAG_NONE, 0,
                                          NGHTTP2_MAX_WINDOW_SIZE);
  }
  nghttp2_submit_settings(client->session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  client->FlushWrites();
  return client;
}

RawClient::RawClient(int fd) : fd_(fd) {}

RawClient::~RawClient() {
  nghttp2_session_del(session_);
  ::close(fd_);
}

int32_t RawClient::Open(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& extra_headers,
                        const std::string& method, const std::string& content_type) {
  static const std::string kMethod = ":method", kScheme = ":scheme", kPath = ":path",
                           kAuthority = ":authority", kContentType = "content-type", kTe = "te",
                           kHttp = "http", kHost = "localhost", kTrailers = "trailers";
  std::vector<nghttp2_nv> nva = {Nv(kMethod, method), Nv(kScheme, kHttp), Nv(kPath, path),
                                 Nv(kAuthority, kHost), Nv(kTe, kTrailers)};
  if (!content_type.empty()) nva.push_back(Nv(kContentType, content_type));
  for (const auto& [name, value] : extra_headers) nva.push_back(Nv(name, value));
  // The body source waits (deferred) until Send gives it bytes or the end.
  auto out = std::make_unique<Outgoing>();
  nghttp2_data_provider provider;
  provider.source.ptr = out.get();
  provider.read_callback = ReadBody;
  int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
  outgoing_[id] = std::move(out);
  return id;
}

void RawClient::Send(int32_t stream_id, const std::string& bytes, size_t frame_bytes,
                     bool end_stream) {
  Outgoing& out = *outgoing_.at(stream_id);
  out.bytes.append(bytes);
  out.frame_bytes = frame_bytes;
  out.end_stream = out.end_stream || end_stream;
  if (out.deferred) {
    out.deferred = false;
    nghttp2_session_resume_data(session_, stream_id);
  }
}

ssize_t RawClient::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                            uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* out = static_cast<Outgoing*>(source->ptr);
  size_t n = std::min({length, out->frame_bytes, out->bytes.size() - out->taken});
  std::memcpy(buf, out->bytes.data() + out->taken, n);
  out->taken += n;
  if (out->taken == out->bytes.size()) {
    out->bytes.clear();
    out->taken = 0;
    if (out->end_stream) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      out->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

void RawClient::Reset(int32_t stream_id, uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, code);
}

void RawClient::Ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

void RawClient::FlushWrites() {
  // All queued frames in one write, as a proxy batches its writes.
  std::string batch;
  while (true) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    batch.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  for (size_t done = 0; done < batch.size() && !disconnected_;) {
    size_t piece = batch.size() - done;
    if (write_piece_ > 0) {
      piece = std::min(piece, write_piece_);
      if (done > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ssize_t w = ::send(fd_, batch.data() + done, piece, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      disconnected_ = true;
      return;
    }
    done += static_cast<size_t>(w);
  }
}

bool RawClient::Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<char> buf(64 * 1024);
  while (true) {
    FlushWrites();
    if (done()) return true;
    if (disconnected_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Short waits: `done` may turn on what the server does, not what it sends.
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 5))) <= 0) continue;
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n <= 0) {
      disconnected_ = true;
      return done();
    }
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()),
                                 static_cast<size_t>(n)) < 0) {
      disconnected_ = true;
    }
  }
}

bool RawClient::WaitUnread(std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
}

std::string RawClient::Frame(const std::string& payload, bool compressed) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string out = {static_cast<char>(compressed ? 1 : 0), static_cast<char>(n >> 24),
                     static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + payload;
}

}  // namespace morv::transport
