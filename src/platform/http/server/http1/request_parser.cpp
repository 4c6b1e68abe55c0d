/*
 * Turns Beast's callbacks into an HttpRequest. The request line and each field are copied as they
 * arrive, and Host, Transfer-Encoding, Content-Length, Expect, Upgrade and WebSocket fields are
 * noted on the way. on_header_impl then judges the whole head and fills path, query and authority.
 * Any callback that calls Refuse stops put() with bad_value, and RefusalStatus says which status
 * to send. After the head, fields go to the trailers and body bytes go into the span given by
 * SetBodyOutput.
 */
#include "platform/http/server/http1/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "platform/http/common/http_chars.h"
#include "platform/http/common/request_target.h"

namespace tallwick::platform::http::http1 {

namespace http = boost::beast::http;

RequestParser::RequestParser(HttpRequest& request, HttpHeaders& trailers,
                             std::size_t max_header_bytes, bool is_tls)
    : request_(request), trailers_(trailers), is_tls_(is_tls) {
  // Beast's header limit is 32 bits, so a larger configured size is clamped rather than wrapped.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_header_bytes, UINT32_MAX)));
  body_limit(boost::none);  // bodies stream through; the application decides
  // With eager off, put() returns once the head is complete, so the reader sees is_header_done
  // before any body byte is parsed.
  eager(false);
}

void RequestParser::Refuse(int status, boost::beast::error_code& error) noexcept {
  // Beast only sees the error code; the status is kept for RefusalStatus, which still holds its
  // initial 400 when Beast fails on its own.
  refusal_status_ = status;
  error = http::error::bad_value;
}

void RequestParser::on_request_impl(http::verb /*verb*/, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code& error) {
  if (IsConnectMethod(method)) {
    Refuse(501, error);
    return;
  }
  request_.method.assign(method);
  request_.raw_target.assign(target);
  // Any version other than 10 (HTTP/1.0) is recorded as HTTP/1.1.
  request_.version = version == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
  request_.scheme = is_tls_ ? "https" : "http";
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int,
                                     boost::beast::error_code& error) {
  error = http::error::bad_method;  // never called for a request parser
}

bool RequestParser::AddTransferCodings(std::string_view value) noexcept {
  has_transfer_encoding_ = true;
  // transfer-coding = token *( OWS ";" OWS transfer-parameter ). An empty element is refused
  // too: a list a peer may read differently is a list that can frame a body two ways.
  for (;;) {
    // Each pass takes the element before the next comma. For example, "gzip, chunked" sets
    // other_coding_ and then chunked_ and returns true, leaving the 501 to on_header_impl, while
    // "chunked, gzip" fails at gzip because chunked_ is already set.
    const std::size_t comma = value.find(',');
    const std::string_view element = TrimOws(value.substr(0, comma));
    const std::size_t semicolon = element.find(';');
    const std::string_view name = TrimOws(element.substr(0, semicolon));
    // chunked_ lasts across calls, so a later Transfer-Encoding field after one that ended in
    // chunked is refused as well.
    if (!IsToken(name) || chunked_) return false;  // invalid, or a coding after chunked
    if (EqualsIgnoreCase(name, "chunked")) {
      if (semicolon != std::string_view::npos) return false;  // chunked takes no parameters
      chunked_ = true;
    } else {
      other_coding_ = true;
    }
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

void RequestParser::on_field_impl(http::field field, boost::beast::string_view name,
                                  boost::beast::string_view value,
                                  boost::beast::error_code& error) {
  // on_header_impl sets in_trailers_, so every field Beast reports after the head is a trailer and
  // skips the checks below.
  if (in_trailers_) {
    trailers_.Add(std::string(name), std::string(value));
    return;
  }
  switch (field) {
    case http::field::host:
      ++host_count_;
      // Taken before the Add below, so this is the index the Host field is about to get.
      host_index_ = request_.headers.Size();
      break;
    case http::field::transfer_encoding:
      if (!AddTransferCodings(value)) {
        Refuse(400, error);
        return;
      }
      break;
    case http::field::content_length:
      has_content_length_ = true;
      break;
    case http::field::expect:
      // Only the last Expect field counts.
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
  request_.headers.Add(std::string(name), std::string(value));
}

void RequestParser::on_header_impl(boost::beast::error_code& error) {
  in_trailers_ = true;
  const bool http11 = request_.version == HttpVersion::Http11;
  // HTTP/1.0 may omit Host but may not send two.
  if (host_count_ > 1 || (http11 && host_count_ == 0)) {
    Refuse(400, error);
    return;
  }
  if (has_transfer_encoding_) {
    // Without chunked last the body has no end; with a Content-Length as well, or on HTTP/1.0
    // (whose peers may not know Transfer-Encoding), an intermediary may frame it the other way.
    if (!chunked_ || !chunked() || has_content_length_ || !http11) {
      Refuse(400, error);
      return;
    }
    if (other_coding_) {
      Refuse(501, error);
      return;
    }
  }
  RequestTarget target;
  if (!ParseRequestTarget(request_.raw_target, request_.method, target)) {
    Refuse(400, error);
    return;
  }
  request_.path = std::move(target.path);
  request_.query = std::move(target.query);
  // An absolute-form target carries its own authority, which takes precedence over Host; with
  // neither, authority is left as it was.
  if (target.absolute_form) {
    request_.authority = std::move(target.authority);
  } else if (host_count_ == 1) {
    request_.authority = request_.headers.Fields()[host_index_].second;
  }
  // Expect: 100-continue is ignored on HTTP/1.0.
  if (!http11) expect_continue_ = false;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                      boost::beast::error_code&) {}

std::size_t RequestParser::TakeBody(std::string_view body) noexcept {
  // Copies no more than the output span has left, and the returned count tells Beast how much was
  // used. For example, with 8 bytes of room and a 20-byte piece, 8 are taken and the rest stays
  // unparsed for a later put().
  const std::size_t take = std::min(body.size(), output_.size() - produced_);
  std::memcpy(output_.data() + produced_, body.data(), take);
  produced_ += take;
  return take;
}

// Content-Length bodies land in the same output as chunked ones.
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
