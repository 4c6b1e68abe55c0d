/*
 * Implements Beast's parser callbacks so a response's head, body and trailers go straight into the
 * parser's own members and the caller's buffer. The status line is copied in on_response_impl.
 * Each field is checked, allowing only one Transfer-Encoding and only exactly "chunked", and goes
 * to the head fields until on_header_impl marks the head done; later fields are trailers. Plain
 * and chunked body data both pass through TakeBody, which copies into the span given to
 * SetBodyOutput and reports need_buffer when it is full, so Beast stops and the caller can offer
 * more room.
 */
#include "platform/http/client/response_parser.h"

#include <boost/beast/http/error.hpp>
#include <cstring>

#include "platform/http/common/http_chars.h"

namespace tallwick::platform::http::client {

namespace http = boost::beast::http;

void ResponseParser::on_request_impl(http::verb, boost::beast::string_view,
                                     boost::beast::string_view, int,
                                     boost::beast::error_code& error) {
  error = http::error::bad_version;  // never called for a response parser
}

void ResponseParser::on_response_impl(int status, boost::beast::string_view reason, int version,
                                      boost::beast::error_code&) {
  status_ = status;
  version_ = version;
  // Copied, because the view points into the buffer being parsed.
  reason_.assign(reason.data(), reason.size());
}

void ResponseParser::on_field_impl(http::field field, boost::beast::string_view name,
                                   boost::beast::string_view value,
                                   boost::beast::error_code& error) {
  if (field == http::field::transfer_encoding && !in_trailers_) {
    // Only chunked, once: a coding the proxy does not undo (gzip, "gzip, chunked") would reach
    // the client re-framed without it, and "chunked, chunked" frames the body differently for
    // different readers. Beast refuses a second field after a chunked one and a Content-Length
    // next to chunked.
    if (transfer_encoding_seen_ ||
        !EqualsIgnoreCase(TrimOws(std::string_view(value.data(), value.size())), "chunked")) {
      error = http::error::bad_transfer_encoding;
      return;
    }
    transfer_encoding_seen_ = true;
  }
  // Fields arriving after on_header_impl come from the chunked trailer section.
  HttpHeaders& into = in_trailers_ ? trailers_ : fields_;
  into.Add(std::string_view(name.data(), name.size()),
           std::string_view(value.data(), value.size()));
}

void ResponseParser::on_header_impl(boost::beast::error_code&) {
  in_trailers_ = true;
}

void ResponseParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                       boost::beast::error_code&) {}

std::size_t ResponseParser::TakeBody(boost::beast::string_view body,
                                     boost::beast::error_code& error) noexcept {
  // Takes only what fits: with a 16-byte output, 6 already produced and 25 offered, take is 10,
  // produced becomes 16 and need_buffer is set; Beast keeps the other 15 bytes for the next put().
  const std::size_t take = std::min(body.size(), output_.size() - produced_);
  if (take > 0) std::memcpy(output_.data() + produced_, body.data(), take);
  produced_ += take;
  if (take < body.size()) error = http::error::need_buffer;
  return take;
}

std::size_t ResponseParser::on_body_impl(boost::beast::string_view body,
                                         boost::beast::error_code& error) {
  return TakeBody(body, error);
}

void ResponseParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                                          boost::beast::error_code&) {}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                               boost::beast::error_code& error) {
  return TakeBody(body, error);
}

void ResponseParser::on_finish_impl(boost::beast::error_code&) {}

}  // namespace tallwick::platform::http::client
