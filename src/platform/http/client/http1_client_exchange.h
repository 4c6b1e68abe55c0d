#pragma once

// One HTTP/1.1 exchange on a connection, full duplex: the request head goes out, then the body is
// sent by a coroutine of its own (the next part pulled only once the previous one was written)
// while the response head is read (1xx answers skipped, except 101 after an upgrade request)
// and then its body, part by part. Internal to the client; includes Beast.
//
// The sender and the reader share this object (the sender holds a reference, so nothing it uses
// goes away under it). The connection goes back to the pool only when the response was read to
// its end and the request body had been sent completely before the response began; a body still
// being sent when the response ends is stopped and the connection closed.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/async/async_event.h"
#include "platform/http/client/response_parser.h"
#include "platform/http/client/response_state.h"
#include "platform/http/client/upstream_connection.h"

namespace tallwick::platform::http::client {

struct Http1RequestFlags {
  bool head_request = false;
  bool request_closes = false;  // the request asked the server to close the connection
  bool upgrade = false;         // "Connection: upgrade" with an "Upgrade" field
};

class Http1ClientExchange final : public HttpClientResponse::State,
                                  public std::enable_shared_from_this<Http1ClientExchange> {
 public:
  Http1ClientExchange(UpstreamAddress address, Http1RequestFlags flags,
                      std::unique_ptr<HttpBodySource> body);
  ~Http1ClientExchange() override;

  // Sends `head` on `connection` (or, when null, on a pooled connection or a new one, and once
  // more on a new one when a pooled connection turns out closed before anything was answered
  // and no body was taken yet), starts sending the body and reads the response head. Throws
  // HttpRequestError, or what the body source threw.
  boost::asio::awaitable<void> RunAsync(std::shared_ptr<const HttpClientHandler> handler,
                                        std::unique_ptr<UpstreamConnection> connection,
                                        std::string_view head);

  boost::asio::awaitable<std::size_t> ReadBodyPartAsync(std::span<char> buffer) override;
  std::optional<std::size_t> TryReadBufferedBody(std::span<char> buffer) override;
  void Abort() noexcept override;
  boost::asio::awaitable<void> StopRequestBodyAsync() override;
  std::unique_ptr<ByteTransport> DetachUpgradedStream() override;

 private:
  boost::asio::awaitable<void> SendHeadAndReadAsync(std::string_view head);
  void StartSender();
  static boost::asio::awaitable<void> SendBodyAsync(std::shared_ptr<Http1ClientExchange> self);
  boost::asio::awaitable<bool> FillAsync();
  boost::asio::awaitable<void> ReadHeadAsync();
  void EmplaceParser();
  void Finish();
  // Stops a sender still running: closes the connection and cancels what it awaits.
  void StopSender() noexcept;
  [[noreturn]] void ThrowReadFailure(const std::string& what);

  const UpstreamAddress address_;
  const Http1RequestFlags flags_;
  std::unique_ptr<UpstreamConnection> connection_;

  // ---- the request body and its sender ----
  std::unique_ptr<HttpBodySource> body_;
  bool body_pulled_ = false;       // the source was asked for data
  bool sending_ = false;           // the sender runs
  bool sender_stopped_ = false;    // the sender was told to stop
  bool body_sent_ = true;          // the body went out completely (or there is none)
  bool write_failed_ = false;      // the connection refused a write of the body
  bool answered_early_ = false;    // the response head came before the body was sent
  std::exception_ptr body_error_;  // what the source threw, or a length mismatch
  boost::asio::cancellation_signal stop_sender_;
  std::optional<async::AsyncEvent> sender_done_;
  async::CancellationRegistration on_cancel_;

  // ---- the response ----
  std::optional<ResponseParser> parser_;
  boost::beast::flat_buffer read_ahead_;
  bool upgraded_ = false;
  bool aborted_ = false;
};

}  // namespace tallwick::platform::http::client
