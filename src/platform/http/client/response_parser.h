#pragma once

// Beast's HTTP/1.1 response parser feeding the client's response directly: the status line and
// the fields go into plain members (no intermediate field container), body data into the buffer
// the caller reads into, trailer fields into a list of their own. A Transfer-Encoding other than
// exactly "chunked" is a malformed head. Internal to the client.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <span>
#include <string>

#include "platform/http/client/http_client.h"

namespace tallwick::platform::http::client {

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  // Where body data goes on the next put(); Produced() counts what went there. When the output is
  // full, put() stops with error::need_buffer.
  void SetBodyOutput(std::span<char> output) noexcept {
    output_ = output;
    produced_ = 0;
  }
  std::size_t Produced() const noexcept { return produced_; }

  int Status() const noexcept { return status_; }
  int Version() const noexcept { return version_; }
  std::string& Reason() noexcept { return reason_; }
  HttpHeaders& Fields() noexcept { return fields_; }
  HttpHeaders& Trailers() noexcept { return trailers_; }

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

  std::size_t TakeBody(boost::beast::string_view body, boost::beast::error_code& error) noexcept;

  int status_ = 0;
  int version_ = 11;
  std::string reason_;
  HttpHeaders fields_;
  HttpHeaders trailers_;
  bool in_trailers_ = false;
  bool transfer_encoding_seen_ = false;
  std::span<char> output_;
  std::size_t produced_ = 0;
};

}  // namespace tallwick::platform::http::client
