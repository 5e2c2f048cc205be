#include "transport/stream.h"

#include <algorithm>
#include <cstring>

#include "base/assert.h"
#include "base/quote.h"
#include "base/wipe.h"
#include "transport/connection.h"
#include "transport/method_table.h"

namespace morv::transport {

namespace {

// The end of a call whose handler threw with no RecoveryInterceptor around it.
Status HandlerFailed() { return {StatusCode::kInternal, "internal error"}; }

nghttp2_nv Header(std::string_view name, std::string_view value, uint8_t flags) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          flags};
}

// A literal: nghttp2 need not copy it.
nghttp2_nv Fixed(std::string_view name, std::string_view value) {
  return Header(name, value, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
}

// A literal name with a value nghttp2 copies.
nghttp2_nv Copied(std::string_view name, std::string_view value) {
  return Header(name, value, NGHTTP2_NV_FLAG_NO_COPY_NAME);
}

// Request headers that belong to the gRPC protocol, not to the caller's
// metadata.
bool IsProtocolHeader(std::string_view name) {
  return name == "content-type" || name == "te" || name == "grpc-encoding" ||
         name == "grpc-timeout" || name == "grpc-message-type" || name == "grpc-message" ||
         name == "grpc-status" || name == "grpc-status-details-bin";
}

}  // namespace

Stream::Stream(Connection& connection, int32_t id, Metadata metadata)
    : connection_(connection),
      id_(id),
      metadata_(std::move(metadata)),
      reader_(connection.limits().max_message_bytes) {}

Stream::~Stream() {
  cancelled_ = true;  // nothing the handler does while it goes has effect
  handler_.reset();
  CancelTimers();
  reader_.Release();
  SettleHeld();
  base::Wipe(out_);  // answers nghttp2 never took
}

const std::string& Stream::method() const {
  static const std::string kNone;
  return method_ != nullptr ? method_->name : kNone;
}

void Stream::OnHeader(std::string_view name, std::string_view value) {
  header_bytes_ += name.size() + value.size() + 32;
  if (header_bytes_ > kMaxHeaderListBytes) return;  // refused once the headers end
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") {
      post_ = value == "POST";
    } else if (name == ":path") {
      const auto& methods = connection_.methods().methods;
      auto it = methods.find(value);
      method_ = it != methods.end() ? &it->second : nullptr;
      if (method_ == nullptr) path_ = value;
    }
    return;
  }
  if (name == "content-type") {
    content_type_ok_ = IsGrpcContentType(value);
    content_type_ = content_type_ok_ ? std::string() : std::string(value);
  } else if (name == "grpc-encoding") {
    encoding_ = value == "identity" ? std::string() : std::string(value);
  } else if (name == "grpc-timeout") {
    std::chrono::milliseconds timeout;
    if (!ParseTimeout(value, &timeout)) {
      timeout_malformed_ = true;
    } else if (timeout_.count() < 0 || timeout < timeout_) {
      timeout_ = timeout;  // of several, the nearest counts
    }
  }
  if (!IsProtocolHeader(name)) metadata_.Add(name, value);
}

void Stream::OnHeadersEnd(bool end_stream) {
  remote_closed_ = end_stream;
  if (!post_) {
    // Not a gRPC request at all.
    finished_ = true;
    connection_.ResetStream(id_, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  if (!content_type_ok_) {
    finished_ = true;
    status_ = {StatusCode::kInternal,
               "transport: received unexpected content-type " + base::Quote(content_type_)};
    SubmitTrailersOnly("415");
    return;
  }
  Status refusal;
  if (header_bytes_ > kMaxHeaderListBytes) {
    refusal = {StatusCode::kResourceExhausted, "header list larger than max (" +
                                                   std::to_string(header_bytes_) + " vs. " +
                                                   std::to_string(kMaxHeaderListBytes) + ")"};
  } else if (timeout_malformed_) {
    refusal = {StatusCode::kInternal, "transport: malformed grpc-timeout"};
  } else if (!encoding_.empty()) {
    encoding_refused_ = true;
    refusal = {StatusCode::kUnimplemented,
               "grpc: Decompressor is not installed for grpc-encoding " + base::Quote(encoding_)};
  } else if (method_ == nullptr) {
    connection_.methods().Find(path_, &refusal);
  }
  path_ = std::string();
  if (!refusal.ok()) {
    Finish(std::move(refusal));
    return;
  }
  // Armed before the handler starts: a deadline of 0 has already passed.
  if (timeout_.count() >= 0) ArmDeadline(timeout_);
  try {
    handler_ = method_->factory(*this);
  } catch (...) {
    Finish(HandlerFailed());
    return;
  }
  if (handler_ == nullptr) Finish(HandlerFailed());  // unless the factory has finished
  if (connection_.stopping()) OnStopping();          // opened after the stop began
  if (end_stream) HalfClose();
}

void Stream::OnData(std::string_view data) {
  if (ended() || handler_ == nullptr) return;
  const uint64_t assembled = reader_.assembled();
  Status fault = reader_.Feed(data, [this](std::string_view message) {
    Run([message](CallHandler& handler) { handler.OnMessage(message); });
    return !ended();
  });
  if (!fault.ok() && !ended()) Abort(std::move(fault));
  SettleHeld();
  if (reader_.assembled() != assembled) connection_.MessageAssembled();
}

void Stream::SettleHeld() noexcept {
  // Only whole messages reach the handler: an ended call's part is dropped.
  // (Inside the reader's Feed this is safe too: a message is handed out only
  // once the reader holds nothing.)
  if (ended()) reader_.Release();
  const size_t now = reader_.held();
  if (now == held_) return;
  const auto delta = static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(held_);
  held_ = now;
  connection_.ChargeHeld(delta);
}

void Stream::ArmDeadline(std::chrono::milliseconds timeout) {
  deadline_.Start(connection_.timers(), timeout, [this] {
    if (ended()) return;
    if (LoopCounters* counters = connection_.counters()) {
      counters->Add(counters->deadline_expiries);
    }
    AbortOrReset({StatusCode::kDeadlineExceeded, "deadline exceeded"});
  });
}

void Stream::EndForBudget() noexcept {
  if (!ended()) {
    if (LoopCounters* counters = connection_.counters()) {
      counters->Add(counters->budget_evictions);
    }
    AbortOrReset({StatusCode::kResourceExhausted, "message memory budget exhausted"});
  }
  // Ended either way: its bytes go now (the budget's loops count on it).
  reader_.Release();
  SettleHeld();
}

void Stream::AbortOrReset(Status status) noexcept {
  try {
    Abort(std::move(status));
    connection_.MarkDirty();
  } catch (...) {
    connection_.ReportCallbackFailure("ending a call failed");
    Fail();
    connection_.ResetStream(id_, NGHTTP2_INTERNAL_ERROR);
  }
}

void Stream::Fail() noexcept {
  finished_ = true;  // reset: nothing more goes out on this stream
  Cancel();
  reader_.Release();
  SettleHeld();
}

void Stream::OnStopping() noexcept {
  try {
    Run([](CallHandler& handler) { handler.OnStopping(); });
  } catch (...) {
    // Ending the call after the handler threw failed too.
    connection_.ReportCallbackFailure("ending a call failed");
    Fail();
    connection_.ResetStream(id_, NGHTTP2_INTERNAL_ERROR);
  }
}

void Stream::OnRemoteEnd() {
  remote_closed_ = true;
  HalfClose();
}

void Stream::HalfClose() {
  if (ended()) return;
  if (reader_.partial()) {
    Abort({StatusCode::kInternal, "unexpected EOF"});
    return;
  }
  Run([](CallHandler& handler) { handler.OnHalfClose(); });
}

void Stream::OnClosed() {
  if (!finished_) Cancel();
  CancelTimers();
}

template <typename Step>
void Stream::Run(Step&& step) {
  if (ended() || handler_ == nullptr) return;
  try {
    step(*handler_);
  } catch (...) {
    Finish(HandlerFailed());
  }
}

void Stream::Abort(Status status) {
  Finish(std::move(status));
  Cancel();
}

void Stream::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  CancelTimers();
  if (handler_ != nullptr) {
    try {
      handler_->OnCancel();
    } catch (...) {
      // The call is over either way.
    }
  }
  SettleHeld();
}

void Stream::Send(std::string message) {
  if (ended()) return;
  FoldShared();
  base::ReserveWiping(out_, kMessagePrefixBytes + message.size());
  AppendMessage(out_, message);
  base::Wipe(message);  // an answer may carry a credential: no copy is freed unwiped
  Queued();
}

void Stream::SendShared(SharedMessage message) {
  if (ended()) return;
  FoldShared();
  base::ReserveWiping(out_, kMessagePrefixBytes);
  AppendMessagePrefix(out_, message.bytes.size());
  shared_ = std::move(message);
  Queued();
}

void Stream::FoldShared() {
  if (shared_.bytes.empty()) return;
  const std::string_view rest = shared_.bytes.substr(shared_taken_);
  base::ReserveWiping(out_, rest.size());
  out_.append(rest);
  shared_ = {};
  shared_taken_ = 0;
}

void Stream::Queued() {
  if (!response_started_) {
    StartResponse();
  } else if (!data_pending_) {
    SubmitData();
  }
  connection_.MarkDirty();
}

void Stream::Finish(Status status) {
  if (ended()) return;
  finished_ = true;
  status_ = std::move(status);
  CancelTimers();
  SettleHeld();
  if (!response_started_) {
    SubmitTrailersOnly("200");
    return;
  }
  // With data still queued, the data source sends the trailers once it has
  // drained.
  if (!data_pending_) SubmitTrailers();
  connection_.MarkDirty();
}

void Stream::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (ended()) return;
  // Armed in a list of its own, then moved over: a timer that cannot be armed
  // leaves nothing behind.
  std::list<Timer> armed;
  const auto timer = armed.emplace(armed.end());
  timer->Start(connection_.timers(), delay, [this, timer, fn = std::move(fn)] {
    after_.erase(timer);  // the queue holds this function until it returns
    if (ended()) return;
    try {
      fn();
    } catch (...) {
      Finish(HandlerFailed());
    }
  });
  after_.splice(after_.end(), armed);
}

void Stream::CancelTimers() {
  deadline_.Cancel();
  after_.clear();
}

void Stream::StartResponse() {
  MORV_ASSERT(!response_started_);
  response_started_ = true;
  data_pending_ = true;
  const nghttp2_nv headers[] = {Fixed(":status", "200"), Fixed("content-type", "application/grpc")};
  const nghttp2_data_provider body = DataSource();
  nghttp2_submit_response(connection_.session(), id_, headers, 2, &body);
}

// Queued messages go out through a data source that ends (without
// END_STREAM) as soon as they are taken, rather than one that waits for the
// next Send: nghttp2 keeps a waiting source's frame state for as long as the
// stream is open, which a call answered but not yet ended would hold for
// nothing. nghttp2 has detached an ended source before it reports the frame
// sent, so a later Send can submit a new one.
void Stream::SubmitData() {
  MORV_ASSERT(response_started_ && !data_pending_);  // one data source at a time
  data_pending_ = true;
  const nghttp2_data_provider body = DataSource();
  nghttp2_submit_data(connection_.session(), NGHTTP2_FLAG_NONE, id_, &body);
}

nghttp2_data_provider Stream::DataSource() {
  nghttp2_data_provider body;
  body.source.ptr = this;
  body.read_callback = &Stream::ReadResponse;
  return body;
}

void Stream::SubmitTrailersOnly(const char* http_status) {
  std::string code = std::to_string(static_cast<int>(status_.code));
  std::string message = PercentEncode(status_.message);
  nghttp2_nv headers[5] = {Fixed(":status", http_status), Fixed("content-type", "application/grpc"),
                           Copied("grpc-status", code)};
  size_t n = 3;
  if (!message.empty()) headers[n++] = Copied("grpc-message", message);
  // The client learns which encodings it may use instead.
  if (encoding_refused_) headers[n++] = Fixed("grpc-accept-encoding", "identity");
  nghttp2_submit_response(connection_.session(), id_, headers, n, nullptr);
  connection_.MarkDirty();
}

void Stream::SubmitTrailers() {
  std::string code = std::to_string(static_cast<int>(status_.code));
  std::string message = PercentEncode(status_.message);
  const nghttp2_nv trailers[] = {Copied("grpc-status", code), Copied("grpc-message", message)};
  nghttp2_submit_trailer(connection_.session(), id_, trailers, message.empty() ? 1 : 2);
}

// Once the answer is complete, a client that has not half-closed is asked to
// stop sending (RST_STREAM NO_ERROR, as HTTP/2 allows and gRPC servers do),
// so the stream does not linger half-open. Only after the END_STREAM frame
// has left: nghttp2 drops a stream's queued frames once a reset is queued.
void Stream::OnResponseEndSent() {
  if (!remote_closed_) connection_.ResetStream(id_, NGHTTP2_NO_ERROR);
}

ssize_t Stream::ReadResponse(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  try {
    return stream->ReadResponse(buf, length, data_flags);
  } catch (...) {
    // nghttp2 resets the stream; nothing thrown may cross into it.
    stream->connection_.ReportCallbackFailure("response data source failed");
    stream->Fail();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
}

ssize_t Stream::ReadResponse(uint8_t* buf, size_t length, uint32_t* data_flags) {
  size_t n = std::min(length, out_.size() - out_taken_);
  std::memcpy(buf, out_.data() + out_taken_, n);
  out_taken_ += n;
  const size_t shared = std::min(length - n, shared_.bytes.size() - shared_taken_);
  if (shared > 0) std::memcpy(buf + n, shared_.bytes.data() + shared_taken_, shared);
  shared_taken_ += shared;
  n += shared;
  if (out_taken_ < out_.size() || shared_taken_ < shared_.bytes.size()) {
    return static_cast<ssize_t>(n);
  }
  base::Wipe(out_);          // the answers' bytes are in nghttp2's hands now
  std::string().swap(out_);  // an idle call keeps no buffer
  out_taken_ = 0;
  shared_ = {};  // the sender's bytes: neither wiped nor held any longer
  shared_taken_ = 0;
  data_pending_ = false;
  *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
  if (finished_) SubmitTrailers();
  return static_cast<ssize_t>(n);
}

}  // namespace morv::transport
