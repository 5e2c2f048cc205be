/*
 * Runs a small ext_proc server on one thread, for the generator to be tested against. Serve polls
 * a wake-up eventfd, the listener and the connections; Pump feeds what a socket holds to nghttp2,
 * whose callbacks gather each request in a ServerStream until Answer can pick a prepared response,
 * and then writes what nghttp2 has to send. ReadAnswer holds the trailers back until the client
 * has ended its side. The counters are written on the server thread, so they should be read only
 * after Stop has joined it.
 */
#include "responder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "base/unix_socket.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace morv::loadgen {

namespace {

namespace ext_proc = envoy::service::ext_proc::v3;

// Prefixes the message as gRPC does: a zero byte for "not compressed", then the length as four
// big-endian bytes. A message of 300 bytes gets 00 00 00 01 2c.
std::string Framed(const ext_proc::ProcessingResponse& response) {
  const std::string message = response.SerializeAsString();
  std::string frame(5, '\0');
  const uint32_t size = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(size >> (24 - 8 * i));
  return frame + message;
}

std::string Immediate(envoy::type::v3::StatusCode code) {
  ext_proc::ProcessingResponse response;
  response.mutable_immediate_response()->mutable_status()->set_code(code);
  return Framed(response);
}

std::string Injected() {
  ext_proc::ProcessingResponse response;
  auto* mutation =
      response.mutable_request_headers()->mutable_response()->mutable_header_mutation();
  auto* set = mutation->add_set_headers();
  set->mutable_header()->set_key("authorization");
  set->mutable_header()->set_raw_value("Bearer responder-token");
  set->set_append_action(envoy::config::core::v3::HeaderValueOption::OVERWRITE_IF_EXISTS_OR_ADD);
  mutation->add_remove_headers("x-morv-auth-binding");
  return Framed(response);
}

// Built on first use: the protobuf runtime is not to be relied on during
// static initialization.
struct Answers {
  std::string injected = Injected();
  std::string forbidden = Immediate(envoy::type::v3::Forbidden);
  std::string badrequest = Immediate(envoy::type::v3::BadRequest);
};
// The strings live until the process exits, so a stream can point at its answer instead of copying
// it.
const Answers& TheAnswers() {
  static const Answers kAnswers;
  return kAnswers;
}

// The flags tell nghttp2 to keep the pointers rather than copy the text, so name and value must
// stay alive until the frame has been serialized. String literals and the connection's
// grpc_status_ do.
nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// What the generator must send on every stream, as Envoy does.
constexpr std::pair<std::string_view, std::string_view> kRequiredHeaders[] = {
    {":method", "POST"},
    {":scheme", "http"},
    {":path", "/envoy.service.ext_proc.v3.ExternalProcessor/Process"},
    {":authority", "morv-auth-processor"},
    {"content-type", "application/grpc"},
    {"te", "trailers"},
};
// The binding has to stay first, because OnHeader picks it out by index 0.
constexpr std::string_view kMetadata[] = {"x-morv-auth-binding", "x-morv-auth-service",
                                          "x-morv-auth-namespace", "x-morv-auth-partition"};

// nghttp2 holds a raw pointer to this object, both as the stream's user data and as the source of
// its answer, so it must keep its address until the stream closes.
struct ServerStream {
  int32_t id = 0;
  unsigned required_seen = 0;  // bit per kRequiredHeaders entry
  unsigned metadata_seen = 0;  // bit per kMetadata entry
  std::string binding;
  std::string body;
  // Null until the whole request message is in; after that it also keeps OnData from answering a
  // second time.
  const std::string* answer = nullptr;
  size_t answer_sent = 0;
  bool answer_written = false;  // a DATA frame of the answer went out
  bool client_ended = false;
  // ReadAnswer has paused the stream, and only OnFrameRecv can set it going again.
  bool deferred = false;
};

class ServerConnection {
 public:
  // Builds the nghttp2 session and queues the SETTINGS frame. Nothing reaches the socket until the
  // first Pump.
  ServerConnection(base::UniqueFd fd, const ResponderOptions& options, ResponderCounts& counts)
      : fd_(std::move(fd)),
        options_(options),
        counts_(counts),
        grpc_status_(std::to_string(options.grpc_status)) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
    nghttp2_session_server_new(&session_, cb, this);
    // The session has its own copy of the callback table by now.
    nghttp2_session_callbacks_del(cb);
    std::vector<nghttp2_settings_entry> settings;
    if (options.max_concurrent_streams != 0) {
      settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options.max_concurrent_streams});
    }
    // Submitted even with no entries, since HTTP/2 requires a server to open with a SETTINGS
    // frame.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~ServerConnection() { nghttp2_session_del(session_); }
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  int fd() const { return fd_.get(); }
  bool want_write() const { return !out_.empty(); }

  // Reads and writes what it can; false once the connection is over.
  bool Pump(bool readable) {
    if (readable) {
      uint8_t buf[16384];
      // Reads until the socket would block. End of file and a fatal nghttp2 error both end the
      // connection at once, dropping output still queued.
      for (;;) {
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0 || nghttp2_session_mem_recv(session_, buf, n) < 0) return false;
      }
    }
    // Runs after the reads, so answers prompted by them leave in the same call. The pointer is
    // valid only until the next nghttp2_session_mem_send, hence the copy into out_.
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), n);
    }
    // A partial send leaves the rest in out_, which makes want_write true and has Serve poll for
    // POLLOUT. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
    // would kill the process.
    while (!out_.empty()) {
      const ssize_t n = ::send(fd_.get(), out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return false;
      out_.erase(0, n);
    }
    // After a GOAWAY, nghttp2 wants neither to read nor to write once the last stream is closed;
    // the connection then ends as soon as out_ is empty.
    return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_) ||
           !out_.empty();
  }

 private:
  static ServerConnection& Self(void* p) { return *static_cast<ServerConnection*>(p); }
  static ServerStream* StreamOf(nghttp2_session* session, int32_t id) {
    return static_cast<ServerStream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
    // Only HEADERS that open a request create a stream; trailers must not replace the state
    // gathered so far.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto& self = Self(p);
    auto& s = self.streams_[frame->hd.stream_id];
    s = std::make_unique<ServerStream>();
    s->id = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(session, s->id, s.get());
    self.counts_.streams++;
    // Taken after the insertion, so the new stream counts. The map belongs to one connection, so
    // this is the highest number on a single connection, not a sum over all.
    self.counts_.peak_concurrent =
        std::max<uint64_t>(self.counts_.peak_concurrent, self.streams_.size());
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    ServerStream* s = StreamOf(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Name and value must both match, so a wrong value leaves its bit clear just as a missing
    // header does. For the metadata below, any value will do.
    for (size_t i = 0; i < std::size(kRequiredHeaders); ++i) {
      if (n == kRequiredHeaders[i].first && v == kRequiredHeaders[i].second) {
        s->required_seen |= 1u << i;
      }
    }
    for (size_t i = 0; i < std::size(kMetadata); ++i) {
      if (n == kMetadata[i]) s->metadata_seen |= 1u << i;
    }
    if (n == kMetadata[0]) s->binding = v;
    return 0;
  }

  // DATA can be cut at any point, even inside the five-byte prefix, so bytes pile up until the
  // announced length is complete. A prefix announcing 16 bytes waits for 21 in all.
  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* p) {
    ServerStream* s = StreamOf(session, id);
    if (s == nullptr) return 0;
    s->body.append(reinterpret_cast<const char*>(data), len);
    if (s->answer == nullptr && s->body.size() >= 5) {
      const auto* b = reinterpret_cast<const uint8_t*>(s->body.data());
      const size_t size = (size_t{b[1]} << 24) | (size_t{b[2]} << 16) | (size_t{b[3]} << 8) | b[4];
      if (s->body.size() >= 5 + size) Self(p).Answer(*s, size);
    }
    return 0;
  }

  void Answer(ServerStream& s, size_t size) {
    ext_proc::ProcessingRequest request;
    // With six required headers and four metadata entries the full masks are 63 and 15. The length
    // must match exactly, so bytes after the message count against the call. The parse comes late
    // in the chain and is skipped if an earlier check fails.
    const bool well_formed = s.required_seen == (1u << std::size(kRequiredHeaders)) - 1 &&
                             s.metadata_seen == (1u << std::size(kMetadata)) - 1 &&
                             s.body[0] == 0 && s.body.size() == 5 + size &&
                             request.ParseFromArray(s.body.data() + 5, size) &&
                             request.has_request_headers();
    // A malformed call is counted but still answered. If the request was never parsed, path stays
    // empty and the binding alone decides.
    if (!well_formed) counts_.bad_requests++;
    std::string path;
    for (const auto& h : request.request_headers().headers().headers()) {
      // Envoy's header message can carry its text in either field; raw_value wins when it is
      // filled.
      if (h.key() == ":path") path = h.raw_value().empty() ? h.value() : h.raw_value();
    }
    const Answers& answers = TheAnswers();
    // The binding is looked at first, so a wrong binding gets the 403 even if the path also holds
    // a credential.
    s.answer = s.binding != options_.binding                ? &answers.forbidden
               : path.find("api_key=") != std::string::npos ? &answers.badrequest
                                                            : &answers.injected;
    // The answer is already chosen, so later DATA will not come back here. The stream stays open
    // until the client cancels it.
    if (options_.silent) return;
    if (options_.grpc_status != 0) {
      const nghttp2_nv trailers_only[] = {Nv(":status", "200"),
                                          Nv("content-type", "application/grpc"),
                                          Nv("grpc-status", grpc_status_)};
      // Without a data provider nghttp2 sets END_STREAM on the HEADERS, so this one frame is the
      // entire response.
      nghttp2_submit_response(session_, s.id, trailers_only, std::size(trailers_only), nullptr);
      return;
    }
    const nghttp2_nv headers[] = {Nv(":status", "200"), Nv("content-type", "application/grpc")};
    nghttp2_data_provider body;
    body.source.ptr = &s;
    body.read_callback = ReadAnswer;
    nghttp2_submit_response(session_, s.id, headers, std::size(headers), &body);
    // Counts only answers with a message, as the other two modes have returned by now. At 0 the
    // limit is never met in practice, because the count starts at 1. The GOAWAY names the last
    // stream processed, so the streams up to it still run to their end.
    if (++answered_ == options_.streams_per_connection) {
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
  }

  // The answer, then nothing until the client has ended its side, then the
  // trailers.
  static ssize_t ReadAnswer(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void*) {
    // Called by nghttp2 whenever it has room for a DATA frame. An answer longer than length goes
    // out over several calls, with answer_sent marking the place.
    auto& s = *static_cast<ServerStream*>(source->ptr);
    if (s.answer_sent < s.answer->size()) {
      const size_t n = std::min(length, s.answer->size() - s.answer_sent);
      std::memcpy(buf, s.answer->data() + s.answer_sent, n);
      s.answer_sent += n;
      return static_cast<ssize_t>(n);
    }
    // Deferring stops nghttp2 from calling again until OnFrameRecv resumes the stream. This is
    // what shows whether the client ends its side on reading the answer, without waiting for the
    // trailers.
    if (!s.client_ended) {
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    // EOF ends the body, but END_STREAM is withheld from the DATA so that the trailers can carry
    // it.
    static const nghttp2_nv kOk[] = {Nv("grpc-status", "0")};
    nghttp2_submit_trailer(session, id, kOk, std::size(kOk));
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    // The tested bit means ACK on SETTINGS and PING frames. Those travel on stream 0, for which
    // there is no ServerStream, so they end here.
    ServerStream* s = StreamOf(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    auto& self = Self(p);
    s->client_ended = true;
    // In the silent and grpc_status modes no DATA is ever sent, so answer_written would stay false
    // and every half-close would look early.
    if (!s->answer_written && !self.options_.silent && self.options_.grpc_status == 0) {
      self.counts_.early_half_close++;
    }
    if (s->deferred) {
      s->deferred = false;
      // ReadAnswer is called again in the same Pump, whose write phase follows its reads, and now
      // sends the trailers.
      nghttp2_session_resume_data(session, s->id);
    }
    return 0;
  }

  // nghttp2 reports a DATA frame here once it has serialized it, which can be before the socket
  // has taken the bytes.
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_DATA) return 0;
    if (ServerStream* s = StreamOf(session, frame->hd.stream_id)) s->answer_written = true;
    return 0;
  }

  // Runs for normal ends and resets alike, so a stream cancelled by the client is freed here too.
  static int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* p) {
    if (StreamOf(session, id) != nullptr) Self(p).streams_.erase(id);
    return 0;
  }

  base::UniqueFd fd_;
  // These refer to members of the Responder. The connections are locals of Serve, whose thread is
  // joined before the Responder goes away.
  const ResponderOptions& options_;
  ResponderCounts& counts_;
  const std::string grpc_status_;  // header values are sent without a copy
  nghttp2_session* session_ = nullptr;
  // Streams are owned here, not by nghttp2: a session deleted with streams
  // open does not report their close.
  std::unordered_map<int32_t, std::unique_ptr<ServerStream>> streams_;
  uint32_t answered_ = 0;
  // Serialized bytes the socket has not taken yet.
  std::string out_;
};

}  // namespace

std::unique_ptr<Responder> Responder::Start(const std::string& path,
                                            const ResponderOptions& options, std::string* error) {
  sockaddr_un addr;
  if (!base::UnixAddressOf(path, &addr)) {
    *error = "socket path too long: " + path;
    return nullptr;
  }
  struct stat st {};
  // A socket file left by an earlier run would make bind fail. Anything else at the path is left
  // alone, and bind then reports the error.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener || !wake ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    *error = "listen on " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<Responder> r(new Responder(path, options, std::move(listener), std::move(wake)));
  // The socket is already listening, so a client may connect as soon as Start returns and waits in
  // the backlog until Serve accepts it. The captured pointer stays good because the destructor
  // joins the thread.
  r->thread_ = std::thread([p = r.get()] { p->Serve(); });
  return r;
}

Responder::Responder(std::string path, const ResponderOptions& options, base::UniqueFd listener,
                     base::UniqueFd wake)
    : path_(std::move(path)),
      options_(options),
      listener_(std::move(listener)),
      wake_(std::move(wake)) {}

Responder::~Responder() {
  // The thread uses the members, so it has to be gone before they are destroyed.
  Stop();
  ::unlink(path_.c_str());
}

// May be called repeatedly: after the first join the thread is no longer joinable. When the join
// returns, Serve has closed its connections.
void Responder::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) return;  // cannot happen on an eventfd
  thread_.join();
}

void Responder::Serve() {
  std::vector<std::unique_ptr<ServerConnection>> conns;
  std::vector<pollfd> fds;
  for (;;) {
    // Rebuilt on each pass so that POLLOUT is asked for only while output waits; asking always
    // would make poll return at once on an idle socket. Slot 0 is the wake-up, slot 1 the
    // listener, and conns[i] sits at 2 + i.
    fds.assign({{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
    for (const auto& c : conns) {
      fds.push_back({c->fd(), static_cast<short>(POLLIN | (c->want_write() ? POLLOUT : 0)), 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    for (size_t i = 0; i < conns.size();) {
      // Reading is tried even when only POLLOUT fired; it then stops at EAGAIN and the pending
      // output follows.
      if (fds[2 + i].revents != 0 && !conns[i]->Pump(true)) {
        // Both vectors lose the entry together and i stays put, which keeps conns[i] paired with
        // fds[2 + i].
        conns.erase(conns.begin() + i);
        fds.erase(fds.begin() + 2 + i);
      } else {
        ++i;
      }
    }
    // Accepting comes after the loop above, since a connection added earlier would have no entry
    // in fds.
    if (fds[1].revents != 0) {
      for (;;) {
        base::UniqueFd fd(
            ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) break;
        conns.push_back(std::make_unique<ServerConnection>(std::move(fd), options_, counts_));
        // Sends the initial SETTINGS without waiting for the client to speak.
        conns.back()->Pump(false);
      }
    }
  }
}

}  // namespace morv::loadgen
