#pragma once

// One request/response exchange on an HTTP/1.1 connection: the HttpContext the application sees.
// It owns the request's parser (the body is parsed as the application reads it) and decides the
// response's framing when the response starts.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "platform/http/server/http1/request_head_reader.h"
#include "platform/http/server/http1/request_parser.h"
#include "platform/http/server/http_context.h"
#include "platform/http/transport/server_transport.h"

namespace tallwick::platform::http::http1 {

class Http1Connection;

class Http1ServerExchange final : public HttpContext {
 public:
  // ReadHeadAsync's outcomes besides an HTTP status for a refused request.
  static constexpr int kHeadReady = RequestHeadReader::kHeadReady;
  static constexpr int kConnectionClosed = RequestHeadReader::kConnectionClosed;
  static constexpr int kNeedMore = RequestHeadReader::kNeedMore;

  // `number`: the request's place on the connection, counted from 1.
  Http1ServerExchange(Http1Connection& connection, std::uint32_t number);

  const HttpRequest& Request() const noexcept override { return request_; }
  HttpResponse& Response() noexcept override { return response_; }
  const ConnectionInfo& Connection() const noexcept override;

  boost::asio::awaitable<std::size_t> ReadBodyAsync(std::span<char> buffer) override;
  const HttpHeaders& RequestTrailers() const noexcept override { return trailers_; }

  boost::asio::awaitable<void> WriteBodyAsync(std::span<const char> data) override;
  boost::asio::awaitable<void> StartResponseAsync() override;
  boost::asio::awaitable<void> CompleteAsync(const HttpHeaders* trailers = nullptr) override;
  bool ResponseStarted() const noexcept override { return started_; }

  void Abort() noexcept override;

  boost::asio::awaitable<std::unique_ptr<ByteTransport>> UpgradeAsync() override;
  async::CancellationToken RequestAborted() const noexcept override;

  // ---- for the connection ----
  // Reads and parses the request head without waiting: kHeadReady, kConnectionClosed (nothing to
  // answer), the status to refuse the request with (400, 431, 501), or kNeedMore when the head is
  // incomplete and nothing more is there. Throws system_error when the transport fails.
  int TryReadHead();
  // After TryReadHead returned kNeedMore, and before anything else was awaited: waits for the rest
  // of the head, with TryReadHead's outcomes but kNeedMore.
  boost::asio::awaitable<int> ReadHeadAsync();
  // Whether FinishAsync has anything to do (else the response is complete and nothing of the
  // request is left unread).
  bool NeedsFinishing() const noexcept;
  // After the application returned: completes the response and reads past an unread request
  // body, so the next request can follow. Does not throw; failures abort the connection.
  boost::asio::awaitable<void> FinishAsync();
  bool KeepAlive() const noexcept { return keep_alive_; }
  bool Upgraded() const noexcept { return upgraded_; }
  // True when the client may still be sending bytes of this request that nobody read.
  bool LeftUnreadInput() const noexcept { return !body_done_; }

 protected:
  // A refused request closes the connection without a response.
  void DropRequest() noexcept override { Abort(); }

 private:
  enum class BodyKind { None, Length, Chunked };
  enum class Framing { None, Length, Chunked, UntilClose };

  boost::asio::awaitable<std::size_t> ReadLengthBodyAsync(std::span<char> out);
  // Returns 0 with `malformed` set for a body that breaks the chunked coding.
  boost::asio::awaitable<std::size_t> ReadChunkedBodyAsync(std::span<char> out, bool& malformed);
  boost::asio::awaitable<void> SendContinueAsync();
  boost::asio::awaitable<void> RefuseMalformedBodyAsync();
  boost::asio::awaitable<void> DrainBodyAsync();
  // Writes through the connection, at once where the transport takes it all (no coroutine
  // frame); a failed transport aborts the request and surfaces as OperationCanceledError.
  bool WriteNow(ConstBufferSpan buffers);
  boost::asio::awaitable<void> FinishWriteAsync();
  [[noreturn]] void ThrowAborted();

  // Decides framing and connection fields, and renders the head.
  void PrepareHead(bool completing);

  Http1Connection& connection_;
  HttpRequest request_;
  HttpResponse response_;
  HttpHeaders trailers_;
  RequestParser parser_;
  RequestHeadReader head_reader_;

  BodyKind body_kind_ = BodyKind::None;
  std::uint64_t body_remaining_ = 0;
  bool body_done_ = true;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool head_request_ = false;

  Framing framing_ = Framing::None;
  bool body_allowed_ = true;
  std::uint64_t declared_length_ = 0;
  std::uint64_t body_written_ = 0;
  bool started_ = false;
  bool completed_ = false;
  bool upgraded_ = false;
  bool keep_alive_ = false;
};

}  // namespace tallwick::platform::http::http1
