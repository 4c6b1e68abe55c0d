#pragma once

// Beast's HTTP/1.1 request parser feeding our request model directly: the request line and
// fields go into an HttpRequest (no intermediate field container), chunked body data goes into
// the buffer the handler reads into, trailer fields into the request's trailers. Semantic checks
// that Beast leaves to its user are made here: exactly one Host on HTTP/1.1, a valid request
// target, no CONNECT, and body framing that cannot be read two ways (Transfer-Encoding only on
// HTTP/1.1, never with Content-Length, chunked exactly once and last, no other coding).
//
// Every view Beast hands to a callback points into the caller's read buffer (or a scratch buffer
// of Beast's) and is valid only during that callback: the buffer moves and grows between put()
// calls while a head is incomplete. So whatever the parser keeps is copied into the request
// before the callback returns.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/http/server/http_context.h"

namespace tallwick::platform::http::http1 {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(HttpRequest& request, HttpHeaders& trailers, std::size_t max_header_bytes,
                bool is_tls);

  // Where chunked body data goes on the next put(); Produced() counts what went there.
  void SetBodyOutput(std::span<char> output) noexcept {
    output_ = output;
    produced_ = 0;
  }
  std::size_t Produced() const noexcept { return produced_; }

  // After put() failed: the status to refuse the request with (400, or 501 for CONNECT and for
  // a transfer coding the server does not implement).
  int RefusalStatus() const noexcept { return refusal_status_; }

  bool ExpectsContinue() const noexcept { return expect_continue_; }
  std::string_view UpgradeProtocols() const noexcept { return upgrade_; }
  bool HasWebSocketKey() const noexcept { return websocket_key_; }
  bool WebSocketVersion13() const noexcept { return websocket_version_13_; }

 private:
  void on_request_impl(boost::beast::http::verb verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& error) override;
  void on_response_impl(int status, boost::beast::string_view reason, int version,
                        boost::beast::error_code& error) override;
  void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& error) override;
  void on_header_impl(boost::beast::error_code& error) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& error) override;
  std::size_t on_body_impl(boost::beast::string_view body,
                           boost::beast::error_code& error) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& error) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& error) override;
  void on_finish_impl(boost::beast::error_code& error) override;

  std::size_t TakeBody(std::string_view body) noexcept;
  // Checks one Transfer-Encoding field; false for a framing fault.
  bool AddTransferCodings(std::string_view value) noexcept;
  // Fails the parse with `status`.
  void Refuse(int status, boost::beast::error_code& error) noexcept;

  HttpRequest& request_;
  HttpHeaders& trailers_;
  std::span<char> output_;
  std::size_t produced_ = 0;
  std::string upgrade_;
  // The Host field's place among the request's own fields (its value is read from there).
  std::size_t host_index_ = 0;
  int host_count_ = 0;
  int refusal_status_ = 400;
  bool has_transfer_encoding_ = false;
  bool has_content_length_ = false;
  bool chunked_ = false;       // chunked was seen (and must stay the last coding)
  bool other_coding_ = false;  // a coding besides chunked, which this server does not decode
  bool is_tls_;
  bool in_trailers_ = false;
  bool expect_continue_ = false;
  bool websocket_key_ = false;
  bool websocket_version_13_ = false;
};

}  // namespace tallwick::platform::http::http1
