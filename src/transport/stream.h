// Stream: one gRPC call on one HTTP/2 stream, and the ServerCall its handler
// answers through. It reads the request headers, undoes the message framing,
// drives the handler, and turns Send/Finish into response HEADERS, DATA and
// trailers.
//
// A request's "grpc-timeout" sets the call's deadline: when it passes before
// the call has ended, the call ends with DEADLINE_EXCEEDED (what was sent
// stays sent) and the handler gets OnCancel. A malformed value refuses the
// call with INTERNAL.
//
// The bytes of an unfinished request message are counted against the
// connection's message budgets (see message_budget.h) from the moment they
// arrive until the message completes or the call ends.
//
// Owned by its Connection and used only on that connection's loop thread;
// made and recycled by the loop's StreamPool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <nghttp2/nghttp2.h>

#include "transport/call.h"
#include "transport/grpc_wire.h"
#include "transport/timer.h"

namespace morv::transport {

class Connection;
struct Method;

// Largest request header list accepted (HTTP/2 accounting: name + value + 32
// per field), the hard limit of gRPC's own servers.
inline constexpr size_t kMaxHeaderListBytes = 16 * 1024;

class Stream final : public ServerCall {
 public:
  // `metadata`: empty; its buffers are reused (StreamPool).
  Stream(Connection& connection, int32_t id, Metadata metadata);
  ~Stream() override;

  // Events from the connection's HTTP/2 session.
  void OnHeader(std::string_view name, std::string_view value);
  void OnHeadersEnd(bool end_stream);
  void OnData(std::string_view data);
  void OnRemoteEnd();
  // Our END_STREAM has been written to the connection.
  void OnResponseEndSent();
  // The stream is gone (client reset, or the connection is closing). A call
  // not finished yet is cancelled.
  void OnClosed();
  // The transport resets the stream (a callback failed): the call is
  // cancelled and sends nothing more.
  void Fail() noexcept;
  // Ends the call with RESOURCE_EXHAUSTED: its unfinished message is over
  // the budget.
  void EndForBudget() noexcept;
  // The connection's graceful stop has begun: the handler is told once
  // (CallHandler::OnStopping). If ending the call then fails, the stream is
  // reset; the caller flushes the connection.
  void OnStopping() noexcept;
  // Bytes held for the unfinished request message.
  size_t held() const { return held_; }

  // ServerCall.
  const std::string& method() const override;
  const Metadata& metadata() const override { return metadata_; }
  void Send(std::string message) override;
  void SendShared(SharedMessage message) override;
  void Finish(Status status) override;
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  friend class StreamPool;  // takes metadata_'s buffers back

  static ssize_t ReadResponse(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                              size_t length, uint32_t* data_flags, nghttp2_data_source* source,
                              void* user_data);
  ssize_t ReadResponse(uint8_t* buf, size_t length, uint32_t* data_flags);

  bool ended() const { return finished_ || cancelled_; }
  // Runs one handler step; an exception ends the call with INTERNAL.
  template <typename Step>
  void Run(Step&& step);
  void HalfClose();
  // Ends the call with a status of the transport's own and cancels the handler.
  void Abort(Status status);
  // Abort that cannot fail: if ending the call throws, the stream is reset.
  void AbortOrReset(Status status) noexcept;
  void Cancel();
  // Frees the message bytes of an ended call and reports the change of
  // held bytes to the connection (which allocates nothing).
  void SettleHeld() noexcept;
  void ArmDeadline(std::chrono::milliseconds timeout);
  // Moves what nghttp2 has not taken of shared_ into out_, so that another
  // message can follow it.
  void FoldShared();
  // Starts the response, or queues its next data, for a message just queued.
  void Queued();
  void StartResponse();
  // Queues the messages in out_ behind a response already started.
  void SubmitData();
  nghttp2_data_provider DataSource();
  // HEADERS carrying status_ and END_STREAM, for a call that sent no message.
  void SubmitTrailersOnly(const char* http_status);
  void SubmitTrailers();
  void CancelTimers();

  Connection& connection_;
  const int32_t id_;
  const Method* method_ = nullptr;
  Metadata metadata_;
  std::unique_ptr<CallHandler> handler_;
  MessageReader reader_;

  // Request header checks, decided once the headers have ended; the texts are
  // kept only when they are refused.
  std::string path_;
  std::string content_type_;
  std::string encoding_;
  size_t header_bytes_ = 0;
  std::chrono::milliseconds timeout_{-1};  // none
  bool timeout_malformed_ = false;
  bool post_ = false;
  bool content_type_ok_ = false;
  bool encoding_refused_ = false;  // the answer names the encodings we take
  size_t held_ = 0;                // as last reported to the connection

  // Response messages not yet taken by nghttp2: the framed bytes in out_,
  // then those of shared_ (whose frame prefix is in out_).
  std::string out_;
  size_t out_taken_ = 0;
  SharedMessage shared_;
  size_t shared_taken_ = 0;
  Status status_;
  Timer deadline_;
  std::list<Timer> after_;  // ServerCall::After's, each gone once it has run

  bool response_started_ = false;  // response HEADERS submitted
  bool data_pending_ = false;      // a data source is submitted and not drained
  bool finished_ = false;          // the final status is decided
  bool cancelled_ = false;         // the call ended without a status
  bool remote_closed_ = false;     // the client has half-closed
};

}  // namespace morv::transport
