/*
 * Feeds buffered bytes to the request parser one put at a time, pointing its body output at out
 * before each put. It stops at the first body bytes, at the end of the body, or at a framing
 * error.
 */
#include "platform/http/server/http1/chunked_body.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace tallwick::platform::http::http1 {

ChunkedBodyPart ParseChunkedBody(ReadBuffer& buffer, RequestParser& parser, std::span<char> out) {
  ChunkedBodyPart part;
  while (!buffer.Empty()) {
    parser.SetBodyOutput(out);
    boost::beast::error_code error;
    const std::span<const char> data = buffer.Data();
    const std::size_t used = parser.put(boost::asio::const_buffer(data.data(), data.size()), error);
    buffer.Consume(used);
    part.produced = parser.Produced();
    part.done = parser.is_done();
    if (part.produced > 0 || part.done) return part;
    if (error && error != boost::beast::http::error::need_more) {
      part.malformed = true;
      return part;
    }
    // need_more, or a put that used no bytes, means the buffer holds only part of a piece of
    // framing, so the caller must read more.
    if (error || used == 0) break;
  }
  return part;
}

}  // namespace tallwick::platform::http::http1
