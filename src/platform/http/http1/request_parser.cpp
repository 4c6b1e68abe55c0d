/*
 * Adapts Beast's request-parser callbacks to the request model. The request line sets method, raw
 * target, version and scheme. Each header field is copied into the request while Host,
 * Transfer-Encoding, Expect, Upgrade and the WebSocket handshake fields are also inspected. When
 * the head ends, on_header_impl checks Host and the target, fills path, query and authority, and
 * switches field handling to trailers. Body bytes, plain or chunked, are copied into the span set
 * by SetBodyOutput. The count returned tells Beast how much was consumed, so the rest stays for
 * the next put.
 */
#include "platform/http/http1/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "platform/http/http_chars.h"
#include "platform/http/request_target.h"

namespace tallwick::platform::http::http1 {

namespace http = boost::beast::http;

namespace {

// The last element of a comma-separated list.
std::string_view LastListElement(std::string_view list) noexcept {
  const std::size_t comma = list.rfind(',');
  // For "gzip, chunked" the text after the last comma, " chunked", trims to "chunked"; a value
  // without a comma is trimmed whole.
  return TrimOws(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

}  // namespace

RequestParser::RequestParser(HttpRequest& request, HttpHeaders& trailers,
                             std::size_t max_header_bytes, bool is_tls)
    : request_(request), trailers_(trailers), is_tls_(is_tls) {
  // Beast takes a 32-bit header limit, so larger settings are clamped to UINT32_MAX instead of
  // wrapping.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_header_bytes, UINT32_MAX)));
  body_limit(boost::none);  // bodies stream through; the application decides
  // Non-eager parsing makes put() return once the header is complete, so the head can be acted on
  // before any body is consumed.
  eager(false);
}

void RequestParser::on_request_impl(http::verb /*verb*/, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code& /*error*/) {
  request_.method.assign(method);
  request_.raw_target.assign(target);
  // Every version other than 10 is treated as HTTP/1.1.
  request_.version = version == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
  request_.scheme = is_tls_ ? "https" : "http";
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int,
                                     boost::beast::error_code& error) {
  error = http::error::bad_method;  // never called for a request parser
}

void RequestParser::on_field_impl(http::field field, boost::beast::string_view name,
                                  boost::beast::string_view value,
                                  boost::beast::error_code& error) {
  // Set when the head completes, so fields after a chunked body become trailers and skip the
  // header checks below.
  if (in_trailers_) {
    trailers_.Add(std::string(name), std::string(value));
    return;
  }
  switch (field) {
    case http::field::host:
      // Counting each Host lets on_header_impl reject duplicates. host_ views Beast's buffer and
      // is valid only until the head is done.
      ++host_count_;
      host_ = value;
      break;
    case http::field::transfer_encoding:
      // Beast only frames a body when chunked comes last; anything else would leave the body
      // unframed (and open to request smuggling).
      if (!EqualsIgnoreCase(LastListElement(value), "chunked")) {
        error = http::error::bad_transfer_encoding;
        return;
      }
      break;
    case http::field::expect:
      // A later Expect field replaces the verdict of an earlier one.
      expect_continue_ = EqualsIgnoreCase(TrimOws(value), "100-continue");
      break;
    case http::field::upgrade:
      upgrade_.assign(value);
      break;
    case http::field::sec_websocket_key:
      websocket_key_ = !TrimOws(value).empty();
      break;
    case http::field::sec_websocket_version:
      websocket_version_13_ = TrimOws(value) == "13";
      break;
    default:
      break;
  }
  // Every header field, inspected or not, is kept in the request.
  request_.headers.Add(std::string(name), std::string(value));
}

void RequestParser::on_header_impl(boost::beast::error_code& error) {
  in_trailers_ = true;
  const bool http11 = request_.version == HttpVersion::Http11;
  // Two Hosts fail on either version, while a missing Host fails only on HTTP/1.1. An HTTP/1.0
  // request with none passes with an empty authority.
  if (host_count_ > 1 || (http11 && host_count_ == 0)) {
    error = http::error::bad_value;
    return;
  }
  RequestTarget target;
  if (!ParseRequestTarget(request_.raw_target, request_.method, target)) {
    error = http::error::bad_target;
    return;
  }
  request_.path = std::move(target.path);
  request_.query = std::move(target.query);
  // An absolute-form target's authority wins over Host.
  if (target.absolute_form) {
    request_.authority = std::move(target.authority);
  } else {
    request_.authority.assign(host_);
  }
  host_ = {};  // a view into the parse buffer, which moves on
  // HTTP/1.0 has no 100-continue handshake, so the expectation is dropped.
  if (!http11) expect_continue_ = false;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                      boost::beast::error_code&) {}

std::size_t RequestParser::TakeBody(std::string_view body) noexcept {
  // Takes only what fits. With a 4096-byte output holding 1000 bytes and a 5000-byte piece, 3096
  // bytes are taken, and Beast keeps the other 1904 for the next put.
  const std::size_t take = std::min(body.size(), output_.size() - produced_);
  std::memcpy(output_.data() + produced_, body.data(), take);
  produced_ += take;
  return take;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
  return TakeBody(body);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                                         boost::beast::error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code&) {
  return TakeBody(body);
}

void RequestParser::on_finish_impl(boost::beast::error_code&) {}

}  // namespace tallwick::platform::http::http1
