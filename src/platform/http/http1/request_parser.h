#pragma once

// Beast's HTTP/1.1 request parser feeding our request model directly: the request line and
// fields go into an HttpRequest (no intermediate field container), chunked body data goes into
// the buffer the handler reads into, trailer fields into the request's trailers. Semantic checks
// that Beast leaves to its user are made here: exactly one Host on HTTP/1.1, a valid request
// target, and a Transfer-Encoding whose last coding is chunked.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/http/http_context.h"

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

  HttpRequest& request_;
  HttpHeaders& trailers_;
  std::span<char> output_;
  std::size_t produced_ = 0;
  std::string upgrade_;
  std::string_view host_;
  int host_count_ = 0;
  bool is_tls_;
  bool in_trailers_ = false;
  bool expect_continue_ = false;
  bool websocket_key_ = false;
  bool websocket_version_13_ = false;
};

}  // namespace tallwick::platform::http::http1
