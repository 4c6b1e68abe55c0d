#pragma once

// One request/response exchange on an HTTP/2 stream: the HttpContext its handler sees, and the
// stream's side of the session's nghttp2 callbacks. Lives on the connection's executor; owned by
// its Http2Connection until nghttp2 has closed the stream and the handler has returned.
//
// Back-pressure: received DATA is buffered up to the stream's flow-control window and the window
// is reopened only as ReadBodyAsync hands bytes to the handler; WriteBodyAsync lends its buffer to
// the data provider and completes when nghttp2 has framed all of it within the peer's window
// (InboundData and OutboundData, shared with the client's streams).

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>

#include "platform/async/async_event.h"
#include "platform/async/cancellation.h"
#include "platform/http/common/http2/stream_data.h"
#include "platform/http/server/http2/request_head.h"
#include "platform/http/server/http2/stream_data_rate.h"
#include "platform/http/server/http_context.h"

namespace tallwick::platform::http::http2 {

class Http2Connection;

class ServerStream final : public HttpContext {
 public:
  ServerStream(Http2Connection& connection, std::int32_t id);
  ~ServerStream() override;
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // ---- HttpContext ----
  const HttpRequest& Request() const noexcept override { return request_; }
  HttpResponse& Response() noexcept override { return response_; }
  const ConnectionInfo& Connection() const noexcept override;
  boost::asio::awaitable<std::size_t> ReadBodyAsync(std::span<char> buffer) override;
  const HttpHeaders& RequestTrailers() const noexcept override { return request_trailers_; }
  boost::asio::awaitable<void> WriteBodyAsync(std::span<const char> data) override;
  boost::asio::awaitable<void> StartResponseAsync() override;
  boost::asio::awaitable<void> CompleteAsync(const HttpHeaders* trailers) override;
  bool ResponseStarted() const noexcept override { return response_started_; }
  void Abort() noexcept override;
  boost::asio::awaitable<std::unique_ptr<ByteTransport>> UpgradeAsync() override;
  async::CancellationToken RequestAborted() const noexcept override {
    return aborted_source_.Token();
  }

  // ---- driven by the connection ----
  std::int32_t Id() const noexcept { return id_; }
  // Resets the stream with the given error code; the connection stays usable.
  void ResetStream(std::uint32_t error_code) noexcept;

  // Request header block. AddRequestField returns false for an abusive block.
  bool AddRequestField(std::string_view name, std::string_view value) {
    return head_.AddField(name, value);
  }
  RequestHeadVerdict FinishRequestHead() { return head_.Finish(request_, Connection().is_tls); }
  // Whether the HEADERS frame left the stream open for a body.
  void SetRequestHasBody(bool has_body) noexcept { request_.has_body = has_body; }
  // Returns false when the trailers exceed the header list limit.
  bool AddTrailerField(std::string_view name, std::string_view value);

  // A chunk of DATA payload for this stream (inside an nghttp2 callback).
  void OnData(std::span<const char> data);
  // The client ended its side of the stream (END_STREAM received).
  void OnRemoteEnd() noexcept;
  // A frame carrying our END_STREAM has been sent (inside an nghttp2 callback).
  void OnResponseEndSent();
  // nghttp2 closed the stream (inside an nghttp2 callback): only records it.
  void OnClosed() noexcept;
  // After the nghttp2 call that closed the stream returned: wakes the handler and fires
  // RequestAborted when the response had not been completed.
  void NotifyClosed() noexcept;
  // The connection is gone: everything waiting fails.
  void OnConnectionEnded() noexcept;
  // Refused or rejected without a handler (the stream has been reset or will be).
  void MarkRejected() noexcept { rejected_ = true; }

  // The handler is about to start / has returned (with its exception, if any).
  bool CanStartHandler() const noexcept { return !rejected_ && !aborted_ && !closed_; }
  void OnHandlerStarted() noexcept { handler_running_ = true; }
  void OnHandlerFinished(std::exception_ptr failure) noexcept;
  // Answers a request the application never sees (431, 501).
  void RespondWithoutHandler(int status) noexcept;

  // The connection may forget the stream.
  bool Finished() const noexcept { return closed_ && !handler_running_; }
  bool HandlerRunning() const noexcept { return handler_running_; }
  bool ResponseEndSent() const noexcept { return response_end_sent_; }

  // Resets the stream when its request body or response moves slower than the limits allow.
  void CheckDataRates(StreamDataRate::Clock::time_point now);

  // nghttp2 data provider for the response body.
  ssize_t ReadResponseData(std::uint8_t* buffer, std::size_t length, std::uint32_t* flags);

 protected:
  // A refused request's stream is reset with CANCEL; the connection goes on.
  void DropRequest() noexcept override;

 private:
  class ReadWait;
  class WriteWait;

  nghttp2_session* Native() const noexcept;
  void ThrowIfAborted() const;
  // Ends the response: no more body, trailers if given. Submits the headers when not started.
  void CompleteResponse(const HttpHeaders* trailers);
  void SubmitResponseHeaders(bool with_body);
  bool BodySuppressed() const noexcept;
  void MaybeSendContinue();
  // Gives back the flow-control credit of buffered bytes the handler will never read.
  void DiscardRequestBody() noexcept;
  // After our response ended while the client still sends: RST_STREAM(NO_ERROR) (RFC 9113, 8.1).
  void MaybeStopRequestBody() noexcept;
  void MarkAborted() noexcept;

  Http2Connection& connection_;
  const std::int32_t id_;
  RequestHeadBuilder head_;
  HttpRequest request_;
  HttpResponse response_;
  HttpHeaders request_trailers_;
  std::size_t trailer_bytes_ = 0;

  // Request body.
  InboundData body_;
  bool body_ended_ = false;
  bool discard_body_ = false;
  bool continue_checked_ = false;
  StreamDataRate read_rate_;
  async::AsyncEvent body_available_;

  // Response.
  bool response_started_ = false;
  bool suppress_body_ = false;
  bool response_end_sent_ = false;
  OutboundData response_body_;  // lent the buffer of the WriteBodyAsync in progress
  StreamDataRate write_rate_;

  // Life cycle.
  bool handler_running_ = false;
  bool rejected_ = false;
  bool closed_ = false;
  bool aborted_ = false;
  async::CancellationSource aborted_source_;
};

}  // namespace tallwick::platform::http::http2
